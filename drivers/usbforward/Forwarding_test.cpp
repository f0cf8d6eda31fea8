// A virtual device whose URBs are marshalled into request records, run by
// the sharing side on a real (simulated) device, and completed from the
// answers: the loopback script gives the same results through it as on
// the local device.

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/usbforward/testing/VirtualDevice.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/kernel/usb/testing/LoopbackDongle.h"
#include "platform/kernel/usb/testing/LoopbackScript.h"

namespace pemk {
namespace {

using namespace ksim;
using ::testing::ElementsAreArray;

class ForwardingTest : public ksim::testing::KernelFixture,
                       public usbsim::UrbScript::Delegate,
                       public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    dongle_ = usbsim::testing::PlugLoopbackDongle(
        &kernel(), [this](const std::string& name, DriverInitialize entry) {
          return LoadDriver(name, entry);
        });
    virtual_ = LoadDriver("vdev", &testing::VirtualDeviceEntry);
    DeviceObject* real = dongle_.pdo;
    ASSERT_NE(real, nullptr);

    EnterTestImage("sharing-side");
    device_ = std::make_unique<testing::VirtualDevice>(virtual_->driver(), real, GetParam());
    ASSERT_TRUE(device_->Add());
    process_ = NewUserProcess("tool");
    // The real device's own function driver came first.
    ASSERT_EQ(process_->Open("\\Device\\KsimFn1", &handle_), status::kSuccess);
  }

  void TearDown() override {
    if (handle_) process_->Close(handle_);
    kernel().pnp().RemoveAll();
    kernel().Flush();
    device_.reset();
    KernelFixture::TearDown();
  }

  void Inject(usbsim::Fault fault, uint8_t endpoint) override { dongle_.model->Inject(fault, endpoint); }
  // The sharing node loses the device: what runs there fails, later
  // requests are refused.
  void Unplug() override {
    device_->executor().Gone();
    usbsim::Unplug(dongle_.controller, 1);
  }

  Image* virtual_ = nullptr;
  usbsim::testing::LoopbackDongle dongle_;
  std::unique_ptr<testing::VirtualDevice> device_;
  std::shared_ptr<UserProcess> process_;
  Handle handle_ = nullptr;
};

TEST_P(ForwardingTest, TheLoopbackScriptGivesTheLocalResults) {
  std::vector<usbsim::ScriptStep> steps;
  std::string error;
  ASSERT_TRUE(usbsim::UrbScript::Parse(usbsim::kLoopbackScript, &steps, &error)) << error;
  EXPECT_THAT(usbsim::UrbScript(process_, handle_, this).Run(steps),
              ElementsAreArray(usbsim::LoopbackScriptResults()));
  EXPECT_EQ(device_->executor().Running(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Records, ForwardingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sender32" : "Sender64";
                         });

}  // namespace
}  // namespace pemk
