// nodrak's host controller, hub stub and control device as plug and play
// finds them, and a virtual device that the service adds and takes away.

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/pemk/testing/NodrakFixture.h"
#include "platform/kernel/DeviceInterfaces.h"

namespace pemk::testing {
namespace {

constexpr Guid kHostControllerInterface = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
constexpr Guid kHubInterface = {
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};

// A filter that stays attached to its PDO through a REMOVE while the PDO
// lives on (as the hub filter's child filter does), and counts the id
// queries it passes down.
struct KeptFilter {
  DeviceObject* lower;
  std::atomic<int>* id_queries;
};

NtStatus KeptFilterDispatch(DeviceObject* device, Irp* irp) {
  auto* filter = static_cast<KeptFilter*>(device->device_extension);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (stack->major_function == MajorFunction::kPnp && stack->minor_function == PnpMinor::kQueryId) {
    ++*filter->id_queries;
  }
  bool remove = stack->major_function == MajorFunction::kPnp &&
                stack->minor_function == PnpMinor::kRemoveDevice;
  DeviceObject* lower = filter->lower;
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus result = io::CallDriver(lower, irp);
  if (remove && lower->internal.deleted) {
    io::DetachDevice(lower);
    io::DeleteDevice(device);
  }
  return result;
}

NtStatus KeptFilterEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &KeptFilterDispatch;
  return status::kSuccess;
}

TEST_F(NodrakTest, HostControllerHubStubAndControlDeviceAppear) {
  std::vector<std::string> log = kernel().pnp().Log();
  EXPECT_THAT(log, Contains("ROOT\\NODRAK\\0000: AddDevice"));
  EXPECT_THAT(log, Contains("UsbQStub\\Devices\\0000: START_DEVICE"));
  EXPECT_THAT(log, Contains("UsbQStub\\Devices\\0004: START_DEVICE"));
  EXPECT_TRUE(Exists(u"\\Device\\VQHCD"));
  // The HCD link appears only with the first virtual device.
  EXPECT_FALSE(Exists(u"\\GLOBAL??\\HCD0"));
  Handle hub = nullptr;
  Handle control = nullptr;
  EXPECT_EQ(service_->Open("\\\\.\\VHubStub", &hub), status::kSuccess);
  EXPECT_EQ(service_->Open("\\\\.\\NodrakControl", &control), status::kSuccess);
  EXPECT_THAT(kernel().interfaces().Enabled(kHostControllerInterface),
              ElementsAre(u"\\??\\ROOT#NODRAK#0000#{3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}"));
  EXPECT_THAT(kernel().interfaces().Enabled(kHubInterface),
              ElementsAre(u"\\??\\UsbQStub#Devices#0000#{F18A0E88-C30C-11D0-8815-00A0C906BED8}"));
  const PnpManager::DevNode* stub = NodeNamed(u"UsbQStub\\Devices");
  ASSERT_NE(stub, nullptr);
  EXPECT_THAT(stub->hardware_ids, ElementsAre(u"UsbQStub"));
  EXPECT_THAT(stub->compatible_ids, ElementsAre(u"*NembrisCompatibleStub"));
  EXPECT_EQ(service_->Close(hub), status::kSuccess);
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

TEST_F(NodrakTest, DeviceNodesHaveTheirEnumAndDriverKeys) {
  const std::u16string kEnum = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
  const std::u16string kSystem = u"{4D36E97D-E325-11CE-BFC1-08002BE10318}";
  EXPECT_EQ(ReadText(kEnum + u"ROOT\\NODRAK\\0000", u"Service"), u"nodrak");
  EXPECT_EQ(ReadText(kEnum + u"ROOT\\NODRAK\\0000", u"ClassGUID"), kSystem);
  EXPECT_EQ(ReadText(kEnum + u"ROOT\\NODRAK\\0000", u"Driver"), kSystem + u"\\0000");
  EXPECT_EQ(ReadText(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" +
                         kSystem + u"\\0000",
                     u"MatchingDeviceId"),
            u"root\\nodrak");
  // The stubs have no driver here: ids and texts only.
  EXPECT_EQ(ReadText(kEnum + u"UsbQStub\\Devices\\0004", u"Service"), u"(none)");

  // The host controller answers its driver key from the property.
  Handle hcd = nullptr;
  ASSERT_EQ(service_->Open("\\Device\\VQHCD", &hcd), status::kSuccess);
  uint8_t answer[128] = {};
  uint64_t information = 0;
  ASSERT_EQ(Control(hcd, IOCTL_GET_HCD_DRIVERKEY_NAME, nullptr, 0, answer, sizeof(answer),
                    &information),
            status::kSuccess);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(answer + 4)), kSystem + u"\\0000");
  EXPECT_EQ(service_->Close(hcd), status::kSuccess);

  // Drivers open a PDO's keys; a device that is no PDO is refused.
  Handle key = nullptr;
  ASSERT_EQ(io::OpenDeviceRegistryKey(root_, DeviceRegistryKey::kDevice, 0xF003F, &key),
            status::kSuccess);
  zw::Close(key);
  ASSERT_EQ(io::OpenDeviceRegistryKey(root_, DeviceRegistryKey::kDriver, 0xF003F, &key),
            status::kSuccess);
  zw::Close(key);
  EXPECT_EQ(io::OpenDeviceRegistryKey(root_->attached_device, DeviceRegistryKey::kDevice, 0xF003F,
                                      &key),
            status::kInvalidDeviceRequest);
  EXPECT_EQ(TakeReports().size(), 1u);
}

TEST_F(NodrakTest, HostControllerAnswersTheRootHubName) {
  Handle hcd = nullptr;
  ASSERT_EQ(service_->Open("\\Device\\VQHCD", &hcd), status::kSuccess);
  struct Case {
    uint32_t output;
    NtStatus status;
    uint64_t information;
  };
  for (const Case& c : {Case{64, status::kSuccess, 24}, Case{6, status::kSuccess, 6},
                        Case{5, status::kInvalidParameter, 0}}) {
    SCOPED_TRACE(c.output);
    uint8_t answer[64] = {};
    uint64_t information = 0;
    EXPECT_EQ(Control(hcd, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, answer, c.output, &information),
              c.status);
    EXPECT_EQ(information, c.information);
    if (c.status != status::kSuccess) continue;
    uint32_t actual;
    memcpy(&actual, answer, 4);
    EXPECT_EQ(actual, 24u);
    if (c.output >= 24) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(answer + 4)), u"VHubStub");
    }
  }
  EXPECT_EQ(Control(hcd, 0x220404, nullptr, 0), status::kInvalidParameter);
  EXPECT_EQ(service_->Close(hcd), status::kSuccess);
}

TEST_F(NodrakTest, VirtualDeviceAddedThroughTheControlDeviceAppearsAndGoes) {
  // User-mode subscribers: one for USB devices, one for every change.
  std::shared_ptr<DeviceNoticeQueue> usb_devices =
      service_->RegisterDeviceNotification(&kUsbDeviceInterface);
  std::shared_ptr<DeviceNoticeQueue> everything = service_->RegisterDeviceNotification(nullptr);
  Handle control = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control), status::kSuccess);
  ASSERT_EQ(Add(control, 7), status::kSuccess);
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-0"));
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\HCD0"));
  DeviceService device(service_, control);
  ASSERT_EQ(device.SetupPools(), status::kSuccess);
  device.StartAnswering();
  const PnpManager::DevNode* node = StartedDevice();
  ASSERT_NE(node, nullptr) << DumpLog();
  EXPECT_THAT(Narrow(node->instance_path), HasSubstr("LOOP0001"));
  EXPECT_THAT(node->hardware_ids,
              ElementsAre(u"USB\\VID_FFF0&PID_0001&REV_0100", u"USB\\VID_FFF0&PID_0001"));
  EXPECT_THAT(node->compatible_ids,
              ElementsAre(u"USB\\Class_FF&SubClass_00&Prot_00", u"USB\\Class_FF"));
  EXPECT_EQ(node->description, kDescription);
  EXPECT_EQ(node->location, kLocation);
  EXPECT_EQ(node->parent->device_id, u"UsbQStub\\Devices");
  std::vector<std::u16string> links = kernel().interfaces().Enabled(kUsbDeviceInterface);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_THAT(Narrow(links[0]), HasSubstr("USB#VID_FFF0&PID_0001#"));
  std::optional<DeviceNotice> arrival = usb_devices->Next(std::chrono::seconds(5));
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(arrival->event, DeviceNotice::kDeviceArrival);
  EXPECT_EQ(arrival->name, links[0]);
  bool tree_changed = false;
  while (std::optional<DeviceNotice> notice = everything->Next(std::chrono::milliseconds(0))) {
    tree_changed |= notice->event == DeviceNotice::kDevNodesChanged;
  }
  EXPECT_TRUE(tree_changed);
  // The ids were fetched from the service before the device was reported;
  // the start and the requests the hub leaves to the device's own driver went
  // there too.
  std::vector<DeviceService::Seen> seen = device.seen();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[0].minor, PnpMinor::kQueryId);
  EXPECT_EQ(seen[5].minor, PnpMinor::kQueryDeviceText);
  bool start_forwarded = false;
  for (const DeviceService::Seen& s : seen) start_forwarded |= s.minor == PnpMinor::kStartDevice;
  EXPECT_TRUE(start_forwarded);

  // A restart keeps the filter attached above the device, which sees the
  // device queried afresh.
  Image* filter_image = LoadDriver("keptfilter", &KeptFilterEntry);
  DeviceObject* pdo = node->pdo;
  DeviceObject* filter = nullptr;
  std::atomic<int> id_queries{0};
  ASSERT_EQ(io::CreateDevice(filter_image->driver(), sizeof(KeptFilter), nullptr,
                             DeviceType::kUnknown, 0, false, &filter),
            status::kSuccess);
  auto* kept = static_cast<KeptFilter*>(filter->device_extension);
  kept->id_queries = &id_queries;
  kept->lower = io::AttachDeviceToDeviceStack(filter, pdo);
  filter->flags &= ~DeviceFlags::kDeviceInitializing;
  kernel().pnp().ClearLog();
  EXPECT_TRUE(kernel().pnp().RestartDevice(pdo));
  EXPECT_EQ(pdo->attached_device, filter);
  EXPECT_GE(id_queries.load(), 4);
  std::vector<std::string> restart_log = kernel().pnp().Log();
  std::string restarted = Narrow(node->instance_path);
  EXPECT_THAT(restart_log, Contains(restarted + ": REMOVE_DEVICE"));
  EXPECT_THAT(restart_log, Contains(restarted + ": START_DEVICE"));
  EXPECT_TRUE(node->started);
  EXPECT_EQ(kernel().interfaces().Enabled(kUsbDeviceInterface).size(), 1u);
  while (usb_devices->Next(std::chrono::milliseconds(0))) {
  }

  // The hub reports one port with the device on it.
  EXPECT_EQ(HubPorts(), 1);

  // Nothing of the removal goes to the service, whose pools go with the
  // bridge once the clock has moved past its 5 s.
  // Read while the node is there: the manager forgets a removed one.
  const std::string path = Narrow(node->instance_path);
  device.StopAnswering();
  ASSERT_EQ(Remove(control, 7), status::kSuccess);
  EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
  std::vector<std::string> log = kernel().pnp().Log();
  EXPECT_THAT(log, Contains(path + ": SURPRISE_REMOVAL"));
  EXPECT_THAT(log, Contains(path + ": REMOVE_DEVICE"));
  EXPECT_THAT(kernel().interfaces().Enabled(kUsbDeviceInterface), IsEmpty());
  std::optional<DeviceNotice> removal = usb_devices->Next(std::chrono::seconds(5));
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->event, DeviceNotice::kDeviceRemoveComplete);
  EXPECT_EQ(removal->name, links[0]);
  // The bridge goes 5 s later (the tear-down moves the clock); the ledger
  // check at unload finds nothing left.
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

}  // namespace
}  // namespace pemk::testing
