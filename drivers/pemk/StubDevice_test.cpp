// What the stub devices answer to plug and play: their capabilities, with
// and without the settings, and the entries of an old system.

#include <gmock/gmock.h>

#include <string>

#include "drivers/pemk/testing/NodrakFixture.h"
#include "platform/kernel/FaultInjector.h"
#include "platform/kernel/Pool.h"

namespace pemk::testing {
namespace {

// What the stub devices answer to a capabilities query.
class StubDeviceTest : public NodrakTest {
 protected:
  static constexpr uint32_t kRemovable = 1u << 4;
  static constexpr uint32_t kNonDynamic = 1u << 15;
  static constexpr uint32_t kNoDisplayInUi = 1u << 17;

  static NtStatus Answered(DeviceObject*, Irp*, void* context) {
    ke::SetEvent(static_cast<Event*>(context), 0, false);
    return status::kMoreProcessingRequired;  // the test frees it
  }

  // The hub stub's answer to a capabilities record that came with `flags`.
  DeviceCapabilities QueryCapabilities(uint32_t flags) {
    void* object = kernel().objects().LookupName(u"\\Device\\VHubStub");
    EXPECT_NE(object, nullptr);
    auto* stub = static_cast<DeviceObject*>(object);
    DeviceCapabilities capabilities{};
    capabilities.size = sizeof(capabilities);
    capabilities.version = 1;
    capabilities.flags = flags;
    Irp* irp = io::AllocateIrp(stub->stack_size, false);
    IoStackLocation* next = io::GetNextIrpStackLocation(irp);
    next->major_function = MajorFunction::kPnp;
    next->minor_function = PnpMinor::kQueryCapabilities;
    next->parameters.device_capabilities.capabilities = &capabilities;
    irp->io_status.status = status::kNotSupported;
    Event answered;
    ke::InitializeEvent(&answered, EventType::kNotification, false);
    io::SetCompletionRoutine(irp, &StubDeviceTest::Answered, &answered, true, true, true);
    if (io::CallDriver(stub, irp) == status::kPending) {
      ke::WaitForSingleObject(&answered, 0, 0, false, nullptr);
    }
    EXPECT_EQ(irp->io_status.status, status::kSuccess);
    io::FreeIrp(irp);
    kernel().objects().Dereference(object);
    return capabilities;
  }
};

TEST_F(StubDeviceTest, HideDeviceDecidesTheDisplayBitAndTakesRemovableAway) {
  struct Case {
    const char* what;
    int32_t hide;  // -1: no value
    uint32_t came;
    uint32_t set;
    uint32_t clear;
  } cases[] = {
      {"no value: the display bit as it came", -1, kNoDisplayInUi, kRemovable | kNoDisplayInUi, 0},
      {"no value, nothing came", -1, 0, kRemovable, kNoDisplayInUi},
      {"shown", 0, kNoDisplayInUi, 0, kRemovable | kNoDisplayInUi},
      {"hidden", 1, 0, kNoDisplayInUi, kRemovable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.hide >= 0) SetParameter(u"HideDevice", static_cast<uint32_t>(c.hide));
    uint32_t flags = QueryCapabilities(c.came).flags;
    EXPECT_EQ(flags & c.set, c.set);
    EXPECT_EQ(flags & c.clear, 0u);
    EXPECT_EQ(flags & kNonDynamic, 0u);
  }
}

// A system before 6.0: the stubs' silent-install entries are written with
// a buffer of the pool tag "kcah", which the enumeration here cannot have.
class OldSystemStubDeviceTest : public StubDeviceTest {
 protected:
  Kernel::Options KernelOptions() override { return OptionsOfVersion(5, 1); }
  void SetParameters() override {
    // Two stubs, each asked for its capabilities twice.
    for (int nth = 1; nth <= 4; ++nth) kernel().faults().Inject(Fault::kPool, nth, MakeTag("kcah"));
  }
};

TEST_F(OldSystemStubDeviceTest, SilentInstallEntriesAreWrittenFromABufferTaggedKcah) {
  kernel().faults().Clear();
  const std::u16string device_key =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\UsbQStub\\Devices\\0000";
  const std::u16string class_key =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
      u"{BA60D326-EE12-4957-B702-7F5EDBE9ECE5}\\0000";
  EXPECT_EQ(ReadText(device_key, u"Mfg"), u"(none)") << "the buffer had another tag";
  QueryCapabilities(0);
  EXPECT_EQ(ReadText(device_key, u"Mfg"), u"Nembris, Inc.");
  EXPECT_EQ(ReadText(class_key, u"ProviderName"), u"Nembris, Inc.");
}

}  // namespace
}  // namespace pemk::testing
