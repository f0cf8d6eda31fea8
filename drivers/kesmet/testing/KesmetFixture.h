#pragma once

// kesmet's tests: the simulated USB stack (bus driver, function driver, the
// stub driver "qustub") with kesmet registered as the upper filter of the
// USB class, loaded as its image file; a controller with four root ports;
// and a user process that plays the service on the control device.

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/kesmet/KesmetControl.h"
#include "drivers/kesmet/testing/KesmetStack.h"
#include "platform/kernel/DeviceKeys.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/StubDriver.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbBus.h"

namespace kesmet::testing {

using namespace ksim;

inline USB_DEV_SHARE Share(const std::u16string& name, uint32_t port) {
  USB_DEV_SHARE share{};
  memcpy(share.Name, name.data(), std::min<size_t>(name.size(), 199) * sizeof(char16_t));
  share.DeviceAddress = port;
  return share;
}

class KesmetTest : public ksim::testing::KernelFixture, public usbsim::UrbScript::Delegate {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    // An unshared record is deleted after 5 s; unload waits for the rest.
    MoveClockDuringTearDown();
    EnterTestImage("kesmet-test");
    const KesmetStack stack = LoadKesmetStack(
        &kernel(), [this](const std::string& name, DriverInitialize entry) { return LoadDriver(name, entry); },
        [this](const char* path, const std::string& name) { return LoadImageFile(path, name); }, KESMET_IMAGE, 4);
    ASSERT_NE(stack.controller, nullptr);
    usb_ = stack.usb;
    fn_ = stack.fn;
    stub_ = stack.stub;
    kesmet_ = stack.kesmet;
    controller_ = stack.controller;
    service_ = NewUserProcess("service");
  }

  void TearDown() override {
    if (tool_handle_) tool_->Close(tool_handle_);
    KernelFixture::TearDown();
  }


  // A loopback dongle (vendor, product and revision as every other) with
  // its own serial number, plugged at `location`; its PDO once enumerated.
  DeviceObject* PlugDongle(const std::vector<int>& location, const std::u16string& serial) {
    models_.push_back(std::make_shared<usbsim::LoopbackModel>(serial));
    EXPECT_TRUE(usbsim::Plug(controller_, location, models_.back()));
    kernel().pnp().Flush();
    return usbsim::PortPdo(controller_, location);
  }

  DeviceObject* PlugHub(const std::vector<int>& location, int ports) {
    EXPECT_TRUE(usbsim::Plug(controller_, location, std::make_shared<usbsim::HubModel>(ports)));
    kernel().pnp().Flush();
    return usbsim::PortPdo(controller_, location);
  }

  // The device object of `driver` in `pdo`'s stack (null when none).
  // The hub a device PDO sits on: the PDO of its parent node.
  DeviceObject* HubPdoOf(DeviceObject* pdo) {
    const PnpManager::DevNode* node = kernel().pnp().Find(pdo);
    return node && node->parent ? node->parent->pdo : nullptr;
  }

  // The driver key name of a hub, as the service names hubs.
  std::u16string HubName(DeviceObject* hub_pdo) {
    const PnpManager::DevNode* node = kernel().pnp().Find(hub_pdo);
    return node ? node->driver_key : u"";
  }

  NtStatus OpenControl(UserProcess* process, Handle* handle) {
    return process->Open(kControlUserPath, handle);
  }

  NtStatus Request(UserProcess* process, Handle handle, uint32_t code, const void* input,
                   uint32_t input_length, void* output = nullptr, uint32_t output_length = 0,
                   uint64_t* information = nullptr) {
    return process->DeviceIoControl(handle, code, input, input_length, output, output_length,
                                    information, nullptr);
  }

  NtStatus ShareRequest(UserProcess* process, Handle handle, uint32_t code, const USB_DEV_SHARE& share,
                        USB_DEV_SHARE* answer = nullptr, uint64_t* information = nullptr) {
    USB_DEV_SHARE out{};
    return Request(process, handle, code, &share, sizeof(share), answer ? answer : &out,
                   sizeof(USB_DEV_SHARE), information);
  }

  // Runs `request` on a thread of its own while the clock moves, so that
  // waits of the driver on the manual clock end.
  NtStatus MovingClock(const std::function<NtStatus()>& request) {
    std::atomic<bool> done{false};
    NtStatus result = status::kUnsuccessful;
    std::thread runner([&] {
      result = request();
      done = true;
    });
    for (int i = 0; i < 2000 && !done; ++i) {
      kernel().pnp().Settle();
      if (kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(5))) Advance(50);
    }
    runner.join();
    return result;
  }

  // The port's current PDO once PnP has settled after a cycle (the port
  // comes back 100 ms after it left).
  DeviceObject* AfterCycle(const std::vector<int>& location) {
    kernel().pnp().Flush();
    Advance(100);
    kernel().pnp().Flush();
    return usbsim::PortPdo(controller_, location);
  }

  // Steps of a URB script through the function driver's device above `pdo`.
  std::vector<std::string> RunScript(DeviceObject* pdo, const std::string& text) {
    DeviceObject* fdo = DeviceOf(pdo, fn_);
    if (!fdo) return {"no function driver"};
    if (!tool_) tool_ = NewUserProcess("tool");
    EXPECT_EQ(tool_->Open(ToUtf8(ToU16(&fdo->internal.name)), &tool_handle_), status::kSuccess);
    std::vector<usbsim::ScriptStep> steps;
    std::string error;
    EXPECT_TRUE(usbsim::UrbScript::Parse(text, &steps, &error)) << error;
    std::vector<std::string> results = usbsim::UrbScript(tool_, tool_handle_, this).Run(steps);
    tool_->Close(tool_handle_);
    tool_handle_ = nullptr;
    return results;
  }
  void Inject(usbsim::Fault, uint8_t) override {}
  void Unplug() override {}

  Image* usb_ = nullptr;
  Image* fn_ = nullptr;
  Image* stub_ = nullptr;
  Image* kesmet_ = nullptr;
  usbsim::Controller* controller_ = nullptr;
  std::vector<std::shared_ptr<usbsim::LoopbackModel>> models_;
  std::shared_ptr<UserProcess> service_;
  std::shared_ptr<UserProcess> tool_;
  Handle tool_handle_ = nullptr;
};

}  // namespace kesmet::testing
