#pragma once

// The fixtures of nodrak's tests: the driver image loaded into the kernel
// stand-in on a root device node, with a user process that plays the
// service (NodrakTest), and that service's handle on the control device
// (ControlDeviceTest).

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/PoolLayout.h"
#include "drivers/common/testing/NodrakParameters.h"
#include "drivers/common/testing/ScriptedPoolService.h"
#include "drivers/pemk/ControlCodes.h"
#include "drivers/pemk/testing/DeviceService.h"
#include "drivers/pemk/testing/ForwardedDevice.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/testing/RootBus.h"

namespace pemk::testing {

using namespace ksim;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using pool_testing::ScriptedService;
namespace layout = pool_layout;

inline constexpr Guid kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

inline std::string Narrow(const std::u16string& text) { return ToUtf8(text); }

// The user SID record of the control device: "S-1-5-21-1-2-3-1001", then
// the same SID as a structure.
inline std::vector<uint8_t> UserSidRecord() {
  std::vector<uint8_t> record(412, 0);
  const char16_t kText[] = u"S-1-5-21-1-2-3-1001";
  memcpy(record.data(), kText, sizeof(kText));
  const uint8_t kSid[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0,
                          2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};
  memcpy(record.data() + sizeof(kText), kSid, sizeof(kSid));
  return record;
}

class NodrakTest : public ksim::testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    // Removals sleep (10 ms, the bridge's 5 s, the unload's second).
    MoveClockDuringTearDown();
    EnterTestImage("nodrak-test");
    SetParameter(u"PauseAddDel", 0);
    SetParameters();
    Image* root_image = LoadDriver("ksimroot", &ksim::testing::RootBus::Entry);
    nodrak_ = LoadImageFile(NODRAK_IMAGE, "nodrak");
    ASSERT_NE(nodrak_, nullptr);
    kernel().pnp().RegisterDriver(u"root\\nodrak", nodrak_->driver());
    root_bus_ = std::make_unique<ksim::testing::RootBus>(&kernel(), root_image);
    root_ = root_bus_->Add(u"NODRAK", u"root\\nodrak");
    ASSERT_NE(root_, nullptr);
    kernel().pnp().Flush();
    service_ = NewUserProcess("service");
  }

  // More settings of the driver, written before it is loaded.
  virtual void SetParameters() {}

  // Writes a DWORD under the driver's "\Parameters" key.
  void SetParameter(const char16_t* name, uint32_t value) {
    driver_testing::NodrakParameters().SetDword(name, value);
  }

  bool RunClockUntil(const std::function<bool()>& done) {
    return pemk::testing::RunClockUntil(kernel(), done);
  }

  // Closing a handle with a device removes it, which sleeps on the clock.
  NtStatus CloseMovingClock(UserProcess* process, Handle handle) {
    std::atomic<bool> done{false};
    NtStatus result = status::kUnsuccessful;
    std::thread closer([&] {
      result = process->Close(handle);
      done = true;
    });
    RunClockUntil([&] { return done.load(); });
    closer.join();
    return result;
  }

  std::u16string ReadText(const std::u16string& key_name, const char16_t* value_name) {
    return ReadRegistryText(key_name, value_name);
  }

  std::string DumpLog() {
    std::string all;
    for (const std::string& line : kernel().pnp().Log()) all += line + "\n";
    return all;
  }

  bool Exists(const char16_t* name) {
    void* object = kernel().objects().LookupName(name);
    if (object) kernel().objects().Dereference(object);
    return object != nullptr;
  }

  NtStatus Control(Handle handle, uint32_t code, const void* input, uint32_t input_length,
                   void* output = nullptr, uint32_t output_length = 0,
                   uint64_t* information = nullptr) {
    return service_->DeviceIoControl(handle, code, input, input_length, output, output_length,
                                     information, nullptr);
  }

  NtStatus Queued(Handle handle, uint32_t code, const void* input, uint32_t input_length) {
    return pemk::testing::Queued(kernel(), service_.get(), handle, code, input, input_length);
  }

  NtStatus Add(Handle handle, uint32_t usb_port) {
    VIRTUAL_DEVICE_ADD record{0, 0, usb_port};
    return Queued(handle, IOCTL_NODRAK_ADD, &record, sizeof(record));
  }

  NtStatus Remove(Handle handle, uint32_t usb_port) {
    VIRTUAL_DEVICE_ADD record{0, 0, usb_port};
    return Queued(handle, IOCTL_NODRAK_REMOVE, &record, sizeof(record));
  }

  // The port count the hub stub reports (-1 when it does not answer).
  int HubPorts() {
    Handle hub = nullptr;
    if (service_->Open("\\\\.\\VHubStub", &hub) != status::kSuccess) return -1;
    uint8_t information[76] = {};
    NtStatus result =
        Control(hub, IOCTL_USB_GET_NODE_INFORMATION, nullptr, 0, information, sizeof(information));
    service_->Close(hub);
    return result == status::kSuccess ? information[6] : -1;
  }

  const PnpManager::DevNode* NodeNamed(const std::u16string& device_id) {
    return pemk::testing::NodeNamed(kernel(), nodrak_, device_id);
  }

  // The virtual device with the service's ids once plug and play has
  // started it; null when it is not started within the clock's bound.
  const PnpManager::DevNode* StartedDevice() {
    const PnpManager::DevNode* node = nullptr;
    RunClockUntil([&] {
      node = NodeNamed(kDeviceId);
      return node && node->started;
    });
    return node && node->started ? node : nullptr;
  }

  Image* nodrak_ = nullptr;
  std::unique_ptr<ksim::testing::RootBus> root_bus_;
  DeviceObject* root_ = nullptr;
  std::shared_ptr<UserProcess> service_;
};

// Opens the control device in a second user process too.
class ControlDeviceTest : public NodrakTest {
 protected:
  void SetUp() override {
    NodrakTest::SetUp();
    ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control_), status::kSuccess);
  }

  // Opens `second`, a second handle, and sends an add on each: returns once
  // the first is done and the worker pauses (the default second) before it
  // takes the second one, which `next` ends.
  void QueueTwoAdds(Handle* second, Overlapped& first, Overlapped& next) {
    // A value of another type leaves the default pause.
    driver_testing::NodrakParameters().SetString(u"PauseAddDel", u"5");
    ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", second), status::kSuccess);
    // Buffered: the records are copied as the requests go.
    VIRTUAL_DEVICE_ADD first_record{0, 0, 1};
    VIRTUAL_DEVICE_ADD second_record{0, 0, 2};
    ASSERT_EQ(service_->DeviceIoControl(control_, IOCTL_NODRAK_ADD, &first_record, 12, nullptr, 0, nullptr,
                                        &first),
              status::kPending);
    ASSERT_EQ(service_->DeviceIoControl(*second, IOCTL_NODRAK_ADD, &second_record, 12, nullptr, 0, nullptr,
                                        &next),
              status::kPending);
    ASSERT_TRUE(first.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(first.status(), status::kSuccess);
    ASSERT_TRUE(kernel().WaitForTimedWaiters(1, std::chrono::seconds(10)));
  }

  std::vector<uint8_t> Dacl(const char16_t* name) {
    void* object = kernel().objects().LookupName(name);
    if (!object) return {};
    std::vector<uint8_t> dacl = ob::StoredDacl(object);
    kernel().objects().Dereference(object);
    return dacl;
  }

  Handle control_ = nullptr;
};

}  // namespace pemk::testing
