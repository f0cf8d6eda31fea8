// The installer helper loaded as the installer loads it: the former token
// list in either registry view, values it cannot read, the former filter,
// the removal of services and virtual hub nodes, and the restart without
// the privilege.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/registry/RegistryTesting.h"
#include "platform/service/ServiceManager.h"
#include "platform/setupapi/DeviceSetup.h"
#include "setup/common/ClassFilters.h"
#include "setup/common/Devices.h"
#include "setup/common/TokenList.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace registry = platform::registry;
namespace service = platform::service;

using Export = uint8_t (*)();
using DeleteAllEx = uint8_t (*)(const char*);

// Calls the library through dlopen and dlsym, so an export that is missing or has a mangled name
// fails the test. The machine root is a member: it is set up before SetUp loads the library and
// outlives the dlclose in TearDown.
class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen(RESET_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when library_ may still be null.
    if (library_) dlclose(library_);
  }
  uint8_t Call(const char* name) {
    auto function = reinterpret_cast<Export>(dlsym(library_, name));
    EXPECT_NE(function, nullptr) << name;
    // 0xFF is neither of the two answers, so a missing export also fails the caller's comparison.
    return function ? function() : 0xFF;
  }
  uint8_t CallDeleteAllEx(const char* service_name) {
    auto function = reinterpret_cast<DeleteAllEx>(dlsym(library_, "DeleteAllEx"));
    EXPECT_NE(function, nullptr);
    return function ? function(service_name) : 0xFF;
  }

  velmora::test::ScopedMachineRoot machine_;
  void* library_ = nullptr;
};

TEST_F(ResetTest, TheFormerTokenListCountsInEitherView) {
  struct Case {
    const char* what;
    registry::Access view;  // 0: no value
    bool multi_string;
    std::u16string text;
    uint8_t exist;
  } cases[] = {
      {"no list", 0, false, u"", 0},
      {"written by the 32-bit tool", registry::KEY_WOW64_32KEY, false, u"alpha-nb", 1},
      {"written in the 64-bit view", registry::KEY_WOW64_64KEY, false, u"alpha-nb", 1},
      {"spaces only", registry::KEY_WOW64_32KEY, false, u"   ", 0},
      {"empty text", registry::KEY_WOW64_64KEY, false, u"", 0},
      {"another type: unknown, so kept", registry::KEY_WOW64_32KEY, true, u"alpha-nb", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a machine named after it. On a shared one, the 64-bit list of the third case
    // would still be there in the fourth and turn its expected 0 into 1.
    machine_.UseMachine(c.what);
    if (c.view != 0) {
      registry::Key key;
      ASSERT_EQ(registry::Key::Create(registry::Hive::kLocalMachine, setup::kLegacyTokenKey,
                                      registry::KEY_ALL_ACCESS | c.view, key),
                0);
      // The same text is stored either as a plain string or as a multi-string; the second is a
      // type the list reader refuses, which must count as a list in use.
      ASSERT_EQ(c.multi_string ? key.SetMultiString(setup::kTokenValue, {c.text})
                               : key.SetString(setup::kTokenValue, c.text),
                0);
    }
    EXPECT_EQ(Call("VerifyExistTokens"), c.exist);
  }
}

TEST_F(ResetTest, DeleteAllRemovesTheFormerFilterTheServiceAndTheVirtualHubNodes) {
  registry::test_support::CreateMachineKey(u"SYSTEM\\CurrentControlSet\\Control\\Class\\" +
                                           std::u16string(setup::kUsbClass));
  ASSERT_TRUE(setup::AddClassFilter(setup::kUsbClass, u"QUILLON_USB_HUB_FILTER", true));
  // A second filter in the same list shows that only the former one's entry is taken out.
  ASSERT_TRUE(setup::AddClassFilter(setup::kUsbClass, u"QUsbHubFilter", true));
  // The first two services must go with DeleteAll; the other two must survive it.
  for (const char16_t* name : {u"QUILLON_USB_HUB_FILTER", u"Quarnet", u"Elsewhere", u"nodrak"}) {
    ASSERT_EQ(service::InstallService({name, name, u"x.sys", service::SERVICE_KERNEL_DRIVER}), 0);
  }
  platform::setupapi::DeviceInfoList list;
  size_t index = 0;
  ASSERT_EQ(list.CreateRootDevice(u"System", u"{4D36E97D-E325-11CE-BFC1-08002BE10318}", index), 0u);
  ASSERT_EQ(list.SetHardwareIds(index, {u"NoDrak"}), 0u);
  ASSERT_EQ(list.RegisterDevice(index), 0u);
  EXPECT_EQ(Call("VerifyExistFilter"), 1);

  EXPECT_EQ(Call("DeleteAll"), 1);
  service::ServiceState state;
  // A query that fails, with a status other than 0, stands for a service that is gone.
  EXPECT_NE(service::QueryServiceState(u"QUILLON_USB_HUB_FILTER", state), 0);
  EXPECT_NE(service::QueryServiceState(u"Quarnet", state), 0);
  EXPECT_EQ(service::QueryServiceState(u"Elsewhere", state), 0);
  EXPECT_EQ(service::QueryServiceState(u"nodrak", state), 0) << "the virtual hub's service stays";
  EXPECT_FALSE(setup::HasClassFilter(setup::kUsbClass, u"QUILLON_USB_HUB_FILTER", true));
  EXPECT_TRUE(setup::HasClassFilter(setup::kUsbClass, u"QUsbHubFilter", true));
  // The removal function serves as a probe here: had DeleteAll left a matching node, found would
  // be true.
  EXPECT_FALSE(setup::RemoveDevicesByHardwareId(u"nodrak").found);
  EXPECT_EQ(Call("VerifyExistFilter"), 0);

  // This service outlived DeleteAll, which names only its default, and goes once it is named
  // itself.
  EXPECT_EQ(CallDeleteAllEx("Elsewhere"), 1);
  EXPECT_NE(service::QueryServiceState(u"Elsewhere", state), 0);
  // The answer is 1 whether or not there was anything to delete, for an unknown name as for an
  // empty one.
  EXPECT_EQ(CallDeleteAllEx("not a service"), 1);
  EXPECT_EQ(CallDeleteAllEx(""), 1);
}

TEST_F(ResetTest, ARestartWithoutTheShutdownPrivilegeIsRefused) {
  // An ordinary user lacks the privilege already and can be tested in place. Root has to give it
  // up, which cannot be undone in the same process, hence the child below.
  if (geteuid() != 0) {
    EXPECT_EQ(Call("ForceReboot"), 0);
    EXPECT_EQ(Call("Reset"), 0);
    return;
  }
  // As an ordinary user, in a process of its own.
  const pid_t child = fork();
  if (child == 0) {
    // The exit code carries the result to the parent: 3 when the user could not be changed, 0 when
    // both calls were refused, 1 otherwise. _exit leaves out the exit handlers and buffered output
    // inherited from the parent.
    if (setuid(65534) != 0) _exit(3);
    _exit(Call("ForceReboot") == 0 && Call("Reset") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells an ordinary exit from a child ended by a signal, for which the exit code would mean
  // nothing.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's setuid did not touch this process, which is still root, so the same call is now
  // granted.
  EXPECT_EQ(Call("ForceReboot"), 1) << "with it, and no host to stop";
}

}  // namespace
