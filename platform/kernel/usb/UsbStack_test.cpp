// The simulated USB stack end to end: a controller and its root hub
// enumerate plugged models, the generic function driver binds them, and a
// user process runs URB scripts through it.

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbBus.h"

namespace ksim {
namespace usbsim {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

class UsbStackTest : public testing::KernelFixture, public UrbScript::Delegate {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    usb_ = LoadDriver("ksimusb", &UsbDriverEntry);
    fn_ = LoadDriver("ksimfn", &FunctionDriverEntry);
    RegisterUsbDriver(&kernel(), usb_->driver());
    for (const char16_t* id : {u"USB\\Class_FF", u"USB\\Class_03"}) {
      kernel().pnp().RegisterDriver(id, fn_->driver());
    }
    controller_ = AddController(usb_->driver(), 4);
    ASSERT_NE(controller_, nullptr);
    kernel().pnp().Flush();
    process_ = NewUserProcess("tool");
  }

  void TearDown() override {
    if (handle_) process_->Close(handle_);
    KernelFixture::TearDown();
  }

  // Plugs `model` into port 1 and opens the function driver's device.
  void PlugAndOpen(std::shared_ptr<DeviceModel> model, const std::string& device = "\\Device\\KsimFn0") {
    model_ = model;
    ASSERT_TRUE(Plug(controller_, 1, std::move(model)));
    kernel().pnp().Flush();
    ASSERT_EQ(process_->Open(device, &handle_), status::kSuccess);
  }

  std::vector<std::string> RunScript(const std::string& text) {
    std::vector<ScriptStep> steps;
    std::string error;
    EXPECT_TRUE(UrbScript::Parse(text, &steps, &error)) << error;
    return UrbScript(process_, handle_, this).Run(steps);
  }

  void Inject(Fault fault, uint8_t endpoint) override { model_->Inject(fault, endpoint); }
  void Unplug() override { usbsim::Unplug(controller_, 1); }

  Image* usb_ = nullptr;
  Image* fn_ = nullptr;
  Controller* controller_ = nullptr;
  std::shared_ptr<UserProcess> process_;
  std::shared_ptr<DeviceModel> model_;
  Handle handle_ = nullptr;
};

TEST_F(UsbStackTest, LoopbackScriptFromDescriptorsToUnplug) {
  PlugAndOpen(std::make_shared<LoopbackModel>(u"LB0001"));
  std::vector<std::string> results = RunScript(R"(
    device-descriptor
    configuration-descriptor
    select-configuration
    vendor-out 0x02 000102030405060708090a0b0c0d0e0f
    vendor-in 0x01 16
    bulk-out 0x01 4096
    bulk-in 0x81 4096
    cancel-in 0x81 64
    fault stall 0x81
    bulk-in 0x81 64
    bulk-in 0x81 64            # still halted
    reset-pipe 0x81
    bulk-out 0x01 100 mdl
    bulk-in 0x81 64 dpc
    bulk-in 0x81 64 mdl        # the short rest
    unplug-in 0x81 64
    bulk-in 0x81 64            # the device is gone
  )");
  EXPECT_THAT(results, ElementsAreArray({
      "device-descriptor: status=0x00000000 usbd=0x00000000 bytes=18 "
      "data=12010002ff00004" "0e0fe010000010102030" "1",
      "configuration-descriptor: status=0x00000000 usbd=0x00000000 bytes=32 data=fnv:7dfe1a92",
      "select-configuration: status=0x00000000 usbd=0x00000000 pipes=01/2,81/2",
      "vendor-out 0x02 000102030405060708090a0b0c0d0e0f: status=0x00000000 usbd=0x00000000 bytes=16",
      "vendor-in 0x01 16: status=0x00000000 usbd=0x00000000 bytes=16 "
      "data=fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0",
      "bulk-out 0x01 4096: status=0x00000000 usbd=0x00000000 bytes=4096",
      // The pattern bulk-out sent, whole and then in a full and a short piece.
      "bulk-in 0x81 4096: status=0x00000000 usbd=0x00000000 bytes=4096 data=fnv:3bb83dc5",
      "cancel-in 0x81 64: status=0xc0000120 usbd=0xc0010000 bytes=0",
      "fault stall 0x81: injected",
      "bulk-in 0x81 64: status=0xc0000001 usbd=0xc0000004 bytes=0",
      "bulk-in 0x81 64: status=0xc0000001 usbd=0xc0000004 bytes=0",
      "reset-pipe 0x81: status=0x00000000 usbd=0x00000000",
      "bulk-out 0x01 100: status=0x00000000 usbd=0x00000000 bytes=100",
      "bulk-in 0x81 64: status=0x00000000 usbd=0x00000000 bytes=64 data=fnv:f4a29bc5",
      "bulk-in 0x81 64: status=0x00000000 usbd=0x00000000 bytes=36 data=fnv:2c5becfd",
      "unplug-in 0x81 64: status=0xc000000e usbd=0xc0007000 bytes=0",
      "bulk-in 0x81 64: status=0xc000000e usbd=0xc0007000 bytes=0",
  }));
}

}  // namespace
}  // namespace usbsim
}  // namespace ksim
