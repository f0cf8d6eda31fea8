// The hub filter's attach requests on the machine's USB tree: the tool asks
// every hub, children before their parent, and only a root hub under which
// no request was taken (the filter missing, or every request refused)
// needs a restart. The filter here is a stand-in control device that takes
// the requests for the hubs a test names.

#include "setup/driver-setup/HubFilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/testing/ServiceKernelFixture.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UsbBus.h"
#include "setup/driver-setup/HubFilterControl.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/usbtree/CUsbDevInfo.h"

namespace {

namespace usbsim = ksim::usbsim;

// What the stand-in filter takes and what it was asked.
std::mutex g_mutex;
// Set by the test and read in Dispatch, under g_mutex on both sides.
std::set<std::u16string> g_taken;
// Kept in order of arrival, with refused requests included, so that a test can check the order of
// the walk.
std::vector<std::u16string> g_asked;

// The status is returned from the parameter because the request must not be touched once it is
// completed.
ksim::NtStatus Complete(ksim::Irp* irp, ksim::NtStatus status) {
  irp->io_status.status = status;
  irp->io_status.information = 0;
  ksim::io::CompleteRequest(irp, ksim::kIoNoIncrement);
  return status;
}

// Serves every major function. Opening and closing the device must succeed for the tool to get its
// request through, so whatever is not a device control completes with success.
ksim::NtStatus Dispatch(ksim::DeviceObject*, ksim::Irp* irp) {
  ksim::IoStackLocation* stack = ksim::io::GetCurrentIrpStackLocation(irp);
  if (stack->major_function != ksim::MajorFunction::kDeviceControl) return Complete(irp, ksim::status::kSuccess);
  const auto& parameters = stack->parameters.device_io_control;
  // The exact length is required, so the copy below fills the whole record from the buffer.
  if (parameters.io_control_code != rigwell::IOCTL_USBHUB_ATTACH_TO_HUB ||
      parameters.input_buffer_length != sizeof(rigwell::USB_DEV_SHARE)) {
    return Complete(irp, ksim::status::kInvalidParameter);
  }
  rigwell::USB_DEV_SHARE record;
  std::memcpy(&record, irp->system_buffer, sizeof record);
  // Stops at the first NUL. The sender zeroes its record and refuses a name that would fill the
  // array, so there is one.
  const std::u16string name(record.Name);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_asked.push_back(name);
  // A refusal makes the tool's DeviceIoControl call fail, which it counts as a hub that was not
  // attached.
  return Complete(irp, g_taken.count(name) ? ksim::status::kSuccess : ksim::status::kUnsuccessful);
}

// Creates the control device and the link through which the tool opens it as \\.\KesmetControl.
ksim::NtStatus FilterEntry(ksim::DriverObject* driver, const ksim::UnicodeString*) {
  ksim::UnicodeString name = ksim::MakeUnicodeString(u"\\Device\\KesmetControl");
  ksim::UnicodeString link = ksim::MakeUnicodeString(u"\\DosDevices\\KesmetControl");
  ksim::DeviceObject* device = nullptr;
  ksim::NtStatus status = ksim::io::CreateDevice(driver, 0, &name, ksim::DeviceType::kUnknown, 0, false, &device);
  if (!ksim::NtSuccess(status)) return status;
  status = ksim::io::CreateSymbolicLink(&link, &name);
  if (!ksim::NtSuccess(status)) {
    // The unload routine does not run for a driver whose entry failed, so the device has to be
    // deleted here.
    ksim::io::DeleteDevice(device);
    return status;
  }
  for (auto& dispatch : driver->major_function) dispatch = &Dispatch;
  driver->driver_unload = [](ksim::DriverObject* unloaded) {
    ksim::UnicodeString gone = ksim::MakeUnicodeString(u"\\DosDevices\\KesmetControl");
    ksim::io::DeleteSymbolicLink(&gone);
    ksim::io::DeleteDevice(unloaded->device_object);
  };
  device->flags |= ksim::DeviceFlags::kBufferedIo;
  device->flags &= ~ksim::DeviceFlags::kDeviceInitializing;
  return ksim::status::kSuccess;
}

// A controller with a 4-port root hub and an external hub on its port 2.
class HubAttachTest : public ksim::testing::ServiceKernelFixture {
 protected:
  // The external hub must be part of the tree before SetUp enumerates it, hence the flush after
  // plugging it in.
  void LoadDrivers() override {
    ksim::Image* usb = LoadDriver("ksimusb", &usbsim::UsbDriverEntry);
    ASSERT_NE(usb, nullptr);
    usbsim::RegisterUsbDriver(&kernel(), usb->driver());
    usbsim::Controller* controller = usbsim::AddController(usb->driver(), 4);
    ASSERT_TRUE(usbsim::Plug(controller, {2}, std::make_shared<usbsim::HubModel>(4)));
    kernel().pnp().Flush();
  }

  // Takes both driver keys from the same enumeration that the tool walks, so the names compared
  // later are the ones it sends. The globals outlive a test and are emptied for the next one.
  void SetUp() override {
    ServiceKernelFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    CUsbDevInfo root;
    tarvo::DeviceMap devices;
    root.Enumerate(devices);
    ASSERT_EQ(root.children().size(), 1u);
    root_hub_ = root.children()[0]->driver_key();
    for (const auto& port : root.children()[0]->children()) {
      if (port->is_hub()) external_hub_ = port->driver_key();
    }
    ASSERT_FALSE(root_hub_.empty());
    ASSERT_FALSE(external_hub_.empty());
    std::lock_guard<std::mutex> lock(g_mutex);
    g_taken.clear();
    g_asked.clear();
  }

  std::vector<std::u16string> Asked() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_asked;
  }

  std::u16string root_hub_;
  std::u16string external_hub_;
};

// The result is the need for a restart, not success. When the external hub alone takes the
// request, the root hub's own refusal does not matter, because one attached hub in its tree is
// enough. Both hubs are asked in every case: a success below does not end the walk.
TEST_F(HubAttachTest, OnlyARootHubUnderWhichNothingWasTakenNeedsARestart) {
  ASSERT_NE(LoadDriver("kesmet", &FilterEntry), nullptr);
  struct Case {
    const char* what;
    std::set<std::u16string> taken;
    bool restart;
  } cases[] = {
      {"every hub takes it", {root_hub_, external_hub_}, false},
      {"the external hub alone", {external_hub_}, false},
      {"the root hub alone", {root_hub_}, false},
      {"none", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_taken = c.taken;
      g_asked.clear();
    }
    EXPECT_EQ(rigwell::AttachFilterToHubs(), c.restart);
    EXPECT_EQ(Asked(), (std::vector<std::u16string>{external_hub_, root_hub_})) << "children first";
  }
  // The last case left two entries in the list, so a count that is still two shows that this name
  // never reached the filter.
  EXPECT_FALSE(rigwell::AttachFilterToHub(std::u16string(200, u'x'))) << "no room for its NUL";
  EXPECT_EQ(Asked().size(), 2u) << "not sent";
}

// With no control device to open, each attach fails before a request is sent, and the one root hub
// is enough to ask for a restart.
TEST_F(HubAttachTest, WithoutTheFilterEveryRootHubNeedsARestart) {
  EXPECT_TRUE(rigwell::AttachFilterToHubs());
  EXPECT_TRUE(Asked().empty());
}

}  // namespace
