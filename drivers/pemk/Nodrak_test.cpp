// nodrak loaded into the kernel stand-in as a driver image, on a root
// device node: its host controller, hub stub and control device, and a
// virtual device added through the control device by a scripted service
// that answers the device's requests through the shared pools.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/IrpSave.h"
#include "drivers/common/PoolLayout.h"
#include "drivers/common/testing/NodrakParameters.h"
#include "drivers/common/testing/ScriptedPoolService.h"
#include "drivers/pemk/BusInterface.h"
#include "drivers/pemk/ControlCodes.h"
#include "drivers/pemk/PortRequests.h"
#include "drivers/pemk/testing/DeviceService.h"
#include "drivers/pemk/testing/ForwardedDevice.h"
#include "drivers/usbforward/testing/RecordExecutor.h"
#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/FaultInjector.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/testing/RootBus.h"
#include "platform/kernel/testing/StorageStack.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/kernel/usb/testing/LoopbackDongle.h"
#include "platform/kernel/usb/testing/LoopbackScript.h"

namespace {

using namespace ksim;
using namespace pemk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using pemk::testing::DeviceService;
using pemk::testing::kCompatibleIds;
using pemk::testing::kDescription;
using pemk::testing::kDeviceId;
using pemk::testing::kHardwareIds;
using pemk::testing::kInstanceId;
using pemk::testing::kLocation;
using pemk::testing::WideBytes;
using pool_testing::ScriptedService;
namespace layout = pool_layout;

// A Guid holds one 32-bit word, two 16-bit words and eight single bytes, and its text form puts a
// dash after the first two of those bytes: {0x8A, 0x92, 0x1E, ...} here becomes
// "8A92-1E6861E6AF27" in the link names the tests compare. When one of these constants changes,
// the literal link texts have to change with it.
constexpr Guid kHostControllerInterface = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
constexpr Guid kHubInterface = {
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
// Serves two purposes in the tests: as the key for listing enabled interface links and as the
// filter of a user-mode notification subscription. Both therefore speak about the same class, and
// an arrival notice can be compared with the listed link by name.
constexpr Guid kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

std::string Narrow(const std::u16string& text) { return ToUtf8(text); }

// The user SID record of the control device: "S-1-5-21-1-2-3-1001", then
// the same SID as a structure.
std::vector<uint8_t> UserSidRecord() {
  // The record has the fixed length the driver demands, 412 bytes, and starts zeroed. The text
  // takes 19 characters and a terminator, 40 bytes in all, the SID structure the 28 bytes from
  // offset 40 to 67, and everything after that stays zero.
  std::vector<uint8_t> record(412, 0);
  const char16_t kText[] = u"S-1-5-21-1-2-3-1001";
  memcpy(record.data(), kText, sizeof(kText));
  // The binary form of the text above: revision 1, five sub-authorities, the six-byte big-endian
  // authority 5, then the sub-authorities as little-endian words 21, 1, 2, 3 and 0x3E9, which is
  // 1001. That makes 8 + 5 * 4 = 28 bytes. Text and structure must name the same user.
  const uint8_t kSid[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0,
                          2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};
  // sizeof(kText) counts the terminator, so the structure starts right behind it, at byte 40, with
  // no padding between the two.
  memcpy(record.data() + sizeof(kText), kSid, sizeof(kSid));
  return record;
}

// A filter that stays attached to its PDO through a REMOVE while the PDO
// lives on (as the hub filter's child filter does), and counts the id
// queries it passes down.
struct KeptFilter {
  // What the attach call returned, and so the device that requests are passed to. It is read on
  // every dispatch, so it has to be set as soon as the filter is attached.
  DeviceObject* lower;
  // Points at a counter owned by the test, not by the filter. The counter has to outlast the
  // filter's last QUERY_ID, and it is atomic so that the test can read it whatever thread the
  // query came down on.
  std::atomic<int>* id_queries;
};

// The one dispatch routine for all request types. It counts QUERY_ID, passes the request down in
// the same stack location, and takes the filter away only after a REMOVE that really ended the
// device below. On a restart the device below survives, so the filter remains attached and sees
// the next round of id queries.
NtStatus KeptFilterDispatch(DeviceObject* device, Irp* irp) {
  auto* filter = static_cast<KeptFilter*>(device->device_extension);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (stack->major_function == MajorFunction::kPnp && stack->minor_function == PnpMinor::kQueryId) {
    ++*filter->id_queries;
  }
  // Worked out before the request goes down: once the lower driver has it, the request may be
  // completed and freed, and its stack location must not be read any more.
  bool remove = stack->major_function == MajorFunction::kPnp &&
                stack->minor_function == PnpMinor::kRemoveDevice;
  DeviceObject* lower = filter->lower;
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus result = io::CallDriver(lower, irp);
  // Checked after the call, since it is the lower driver's handling of REMOVE that marks its
  // device deleted. Detaching comes before deleting, and DetachDevice takes the device below, not
  // the filter itself.
  if (remove && lower->internal.deleted) {
    io::DetachDevice(lower);
    io::DeleteDevice(device);
  }
  return result;
}

// Fills the whole dispatch table with the same routine, so that a request type the filter does not
// care about still reaches the device below instead of ending in the filter.
NtStatus KeptFilterEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &KeptFilterDispatch;
  return status::kSuccess;
}

// Base of the tests here. It loads the driver afresh for each test, puts it on a root node and
// creates the user process that plays the service. The helpers below fall into two groups: those
// that move the simulated clock while something sleeps on it, and those that send control codes
// from the service process.
class NodrakTest : public ksim::testing::KernelFixture {
 protected:
  // The order matters: settings are written before the image is loaded, the driver is registered
  // for its hardware id before the root bus reports a device with that id, and Flush lets plug and
  // play finish, so that a test body starts with the host controller and the stubs already
  // enumerated.
  void SetUp() override {
    KernelFixture::SetUp();
    // Removals sleep (10 ms, the bridge's 5 s, the unload's second).
    MoveClockDuringTearDown();
    EnterTestImage("nodrak-test");
    // Takes away the pause the driver makes between queued adds and removes, which is a second by
    // default. Without this, a test that queues two of them would have to move the clock in
    // between; QueuedRequestsPauseAfterEachOther puts the default back to measure it.
    SetParameter(u"PauseAddDel", 0);
    // The hook runs after the setting above and before the load. A derived fixture can therefore
    // override PauseAddDel, add values the driver reads while loading, or arm faults that must be
    // in place before the first enumeration.
    SetParameters();
    Image* root_image = LoadDriver("ksimroot", &ksim::testing::RootBus::Entry);
    nodrak_ = LoadImageFile(NODRAK_IMAGE, "nodrak");
    ASSERT_NE(nodrak_, nullptr);
    // Ties the hardware id to the loaded driver. The Add below reports a device with exactly this
    // id, so this has to come first for plug and play to find the driver.
    kernel().pnp().RegisterDriver(u"root\\nodrak", nodrak_->driver());
    root_bus_ = std::make_unique<ksim::testing::RootBus>(&kernel(), root_image);
    root_ = root_bus_->Add(u"NODRAK", u"root\\nodrak");
    ASSERT_NE(root_, nullptr);
    // Adding a device only starts the work. After the flush the log, the device names and the
    // interfaces of the controller can be examined without further waiting.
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
    // The close runs on a thread of its own because it blocks on the simulated clock, and that
    // clock moves only when this thread drives it. Calling Close directly from the test would
    // leave nobody to move the time it is waiting for.
    std::atomic<bool> done{false};
    NtStatus result = status::kUnsuccessful;
    std::thread closer([&] {
      result = process->Close(handle);
      // Set after `result`, so a true value means that the close has returned. The join below is
      // what makes reading the plain `result` variable sound.
      done = true;
    });
    RunClockUntil([&] { return done.load(); });
    closer.join();
    return result;
  }

  // A REG_SZ value by its key's kernel name, or "(none)".
  std::u16string ReadText(const std::u16string& key_name, const char16_t* value_name) {
    // Key and value may each be missing. Either case gives the same text "(none)", so a test that
    // expects "(none)" learns that the value cannot be read, not which of the two is absent.
    UnicodeString name = MakeUnicodeString(key_name.c_str());
    ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &name, 0x240, nullptr, nullptr};
    Handle key = nullptr;
    if (!NtSuccess(zw::OpenKey(&key, 0x20019, &attributes))) return u"(none)";
    UnicodeString value = MakeUnicodeString(value_name);
    // Zeroed so that the text ends at a zero even if the stored value has no terminator of its
    // own. The record header and the value have to fit together into these 512 bytes.
    uint8_t buffer[512] = {};
    uint32_t length = 0;
    NtStatus result = zw::QueryValueKey(key, &value, KeyValueInformationClass::kPartial, buffer,
                                        sizeof(buffer), &length);
    // Closed before the result is looked at, so that the failing and the succeeding path both give
    // the handle back.
    zw::Close(key);
    if (!NtSuccess(result)) return u"(none)";
    // The partial form of a value starts with three 32-bit words, its title index, type and data
    // length, so the text begins at byte 12.
    return std::u16string(reinterpret_cast<const char16_t*>(buffer + 12));
  }

  // Joins the plug and play log into one text. The tests stream it into the assertions that wait
  // for a device to start, where the last logged request shows how far the enumeration came.
  std::string DumpLog() {
    std::string all;
    for (const std::string& line : kernel().pnp().Log()) all += line + "\n";
    return all;
  }

  // The lookup hands out a reference when it finds the name. It is dropped at once, because a
  // reference kept here would hold on to the very object whose disappearance many tests wait for.
  // The answer is therefore only a snapshot.
  bool Exists(const char16_t* name) {
    void* object = kernel().objects().LookupName(name);
    if (object) kernel().objects().Dereference(object);
    return object != nullptr;
  }

  // Sends from the service process without an overlapped structure, for codes that are answered
  // within the call. Adding and removing devices is done by a worker in the driver and goes
  // through Queued instead.
  NtStatus Control(Handle handle, uint32_t code, const void* input, uint32_t input_length,
                   void* output = nullptr, uint32_t output_length = 0,
                   uint64_t* information = nullptr) {
    return service_->DeviceIoControl(handle, code, input, input_length, output, output_length,
                                     information, nullptr);
  }

  // For the codes the driver answers from its worker. It is handed the kernel as well as the
  // process, because finishing such a request can depend on the simulated clock moving.
  NtStatus Queued(Handle handle, uint32_t code, const void* input, uint32_t input_length) {
    return pemk::testing::Queued(kernel(), service_.get(), handle, code, input, input_length);
  }

  // The three 32-bit words of the record make 12 bytes, and the tests tell their devices apart by
  // the last one alone. Add(handle, 7) and Remove(handle, 7) send the same record, so the port
  // given here must be repeated to take the device away.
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
    // Opens and closes the stub on each call, so the count is the one valid now. In the 76-byte
    // answer a 4-byte node type comes first, then the hub descriptor with its length at byte 4,
    // its type at byte 5 and the number of ports at byte 6.
    Handle hub = nullptr;
    if (service_->Open("\\\\.\\VHubStub", &hub) != status::kSuccess) return -1;
    uint8_t information[76] = {};
    NtStatus result =
        Control(hub, IOCTL_USB_GET_NODE_INFORMATION, nullptr, 0, information, sizeof(information));
    service_->Close(hub);
    return result == status::kSuccess ? information[6] : -1;
  }

  // Gives null as long as no such node exists, which lets the tests use it directly as the
  // condition of a clock wait.
  const PnpManager::DevNode* NodeNamed(const std::u16string& device_id) {
    return pemk::testing::NodeNamed(kernel(), nodrak_, device_id);
  }

  Image* nodrak_ = nullptr;
  std::unique_ptr<ksim::testing::RootBus> root_bus_;
  // The device object the root bus made for the controller's node. The driver's own device sits
  // above it and is reached through `attached_device`.
  DeviceObject* root_ = nullptr;
  std::shared_ptr<UserProcess> service_;
};

// Checks what exists before any virtual device is added: the controller's device and interface,
// two stub children of which instance 0000 carries the hub interface, and the control device the
// service opens.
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
  // An interface link is the instance path with its backslashes turned into '#', followed by the
  // class in braces: ROOT\NODRAK\0000 becomes ROOT#NODRAK#0000#{...}. ElementsAre also rules out a
  // second link for the same class.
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
  // The Driver value is a path relative to the Class key: the class GUID and a four-digit index.
  // The next check follows it to "...\Control\Class\{4D36E97D-...}\0000" and finds the hardware id
  // by which the driver was chosen.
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
  // The answer is a 32-bit length followed by the text, hence the offset of 4. It must be the same
  // string as the registry's Driver value above.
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
  // The device attached above the PDO is the driver's own object, not one made by a bus, so the
  // call has to refuse it. The two calls before show that the PDO itself is accepted for either
  // key.
  EXPECT_EQ(io::OpenDeviceRegistryKey(root_->attached_device, DeviceRegistryKey::kDevice, 0xF003F,
                                      &key),
            status::kInvalidDeviceRequest);
  // Exactly one report may have been collected by now, after two good calls and one refused one.
  EXPECT_EQ(TakeReports().size(), 1u);
}

// The name request works in two steps for callers who do not know the length: a buffer that holds
// little more than the length word still succeeds and says how much is needed. The cases go
// through a full buffer, that short form and one byte too few for it.
TEST_F(NodrakTest, HostControllerAnswersTheRootHubName) {
  Handle hcd = nullptr;
  ASSERT_EQ(service_->Open("\\Device\\VQHCD", &hcd), status::kSuccess);
  struct Case {
    uint32_t output;
    NtStatus status;
    uint64_t information;
  };
  // With 64 bytes the whole answer of 24 comes back. With 6 the call still succeeds but fills only
  // those 6: the length word, still saying 24, and the first character. With 5 there is no room
  // for even that, and the request fails with nothing returned.
  for (const Case& c : {Case{64, status::kSuccess, 24}, Case{6, status::kSuccess, 6},
                        Case{5, status::kInvalidParameter, 0}}) {
    SCOPED_TRACE(c.output);
    uint8_t answer[64] = {};
    uint64_t information = 0;
    EXPECT_EQ(Control(hcd, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, answer, c.output, &information),
              c.status);
    EXPECT_EQ(information, c.information);
    // A refused request leaves no length word in the buffer to read.
    if (c.status != status::kSuccess) continue;
    uint32_t actual;
    memcpy(&actual, answer, 4);
    EXPECT_EQ(actual, 24u);
    // The text is compared only when it arrived whole. In the 6-byte case just its first character
    // fits behind the length.
    if (c.output >= 24) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(answer + 4)), u"VHubStub");
    }
  }
  // A code the controller does not know ends as an invalid parameter, not as "not supported".
  EXPECT_EQ(Control(hcd, 0x220404, nullptr, 0), status::kInvalidParameter);
  EXPECT_EQ(service_->Close(hcd), status::kSuccess);
}

// Follows one device through its whole life: added, identified by the service's answers, started,
// restarted under a filter, and removed. The notices of two subscribers and the plug and play log
// are checked along the way.
TEST_F(NodrakTest, VirtualDeviceAddedThroughTheControlDeviceAppearsAndGoes) {
  // User-mode subscribers: one for USB devices, one for every change.
  std::shared_ptr<DeviceNoticeQueue> usb_devices =
      service_->RegisterDeviceNotification(&kUsbDeviceInterface);
  std::shared_ptr<DeviceNoticeQueue> everything = service_->RegisterDeviceNotification(nullptr);
  Handle control = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control), status::kSuccess);
  // The add alone creates the device object and the controller's link. The node gets its ids only
  // when the service has set up the pools and answers the queries, so the checks right after this
  // line see a device that plug and play cannot name yet.
  ASSERT_EQ(Add(control, 7), status::kSuccess);
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-0"));
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\HCD0"));
  // The service's side uses the same control handle the device was added on, because the pools
  // belong to the device of that handle. They have to exist before StartAnswering begins to read
  // from them.
  DeviceService device(service_, control);
  ASSERT_EQ(device.SetupPools(), status::kSuccess);
  device.StartAnswering();
  const PnpManager::DevNode* node = nullptr;
  // The condition also assigns `node`, so after it holds the variable points at the started node
  // and the checks below can use it directly. The lookup gives null until the device id has come
  // back from the service.
  ASSERT_TRUE(RunClockUntil([&] {
    node = NodeNamed(kDeviceId);
    return node && node->started;
  })) << DumpLog();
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
  // The notice may come a little after the node is marked started, so this waits up to five
  // seconds of real time. The drain below uses zero, since it only collects what is already
  // queued.
  std::optional<DeviceNotice> arrival = usb_devices->Next(std::chrono::seconds(5));
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(arrival->event, DeviceNotice::kDeviceArrival);
  EXPECT_EQ(arrival->name, links[0]);
  bool tree_changed = false;
  // Other events may be mixed into this queue, so the loop empties it and remembers whether a tree
  // change was among them, without fixing their number or order.
  while (std::optional<DeviceNotice> notice = everything->Next(std::chrono::milliseconds(0))) {
    tree_changed |= notice->event == DeviceNotice::kDevNodesChanged;
  }
  EXPECT_TRUE(tree_changed);
  // The ids were fetched from the service before the device was reported;
  // the start and the requests the Part leaves to the device went there too.
  std::vector<DeviceService::Seen> seen = device.seen();
  // The first and the sixth request are pinned: the service is asked for ids first, and for a
  // device text at index 5. What comes between is left open, and six entries are needed for index
  // 5 to exist.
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
  // Filled in before the attach below. From the moment of attaching, requests for the device go
  // through KeptFilterDispatch, which increments through this pointer.
  kept->id_queries = &id_queries;
  kept->lower = io::AttachDeviceToDeviceStack(filter, pdo);
  // A device created outside a driver's entry routine must clear this flag itself. While it is
  // set, the device counts as not yet ready to be attached to.
  filter->flags &= ~DeviceFlags::kDeviceInitializing;
  // Empties the log so that the REMOVE and START entries found afterwards can only come from the
  // restart.
  kernel().pnp().ClearLog();
  EXPECT_TRUE(kernel().pnp().RestartDevice(pdo));
  EXPECT_EQ(pdo->attached_device, filter);
  // A full round asks for the device, hardware, compatible and instance ids, which makes four.
  // Fewer would mean that the restart reused what was known before instead of asking the device
  // again.
  EXPECT_GE(id_queries.load(), 4);
  std::vector<std::string> restart_log = kernel().pnp().Log();
  std::string restarted = Narrow(node->instance_path);
  EXPECT_THAT(restart_log, Contains(restarted + ": REMOVE_DEVICE"));
  EXPECT_THAT(restart_log, Contains(restarted + ": START_DEVICE"));
  EXPECT_TRUE(node->started);
  // The restart switched the interface off and on. Exactly one link must be left: none would mean
  // that the second start did not enable it, two that the first was not withdrawn.
  EXPECT_EQ(kernel().interfaces().Enabled(kUsbDeviceInterface).size(), 1u);
  // Throws away the notices the restart produced, so that the next one read from this queue is the
  // one about the final removal.
  while (usb_devices->Next(std::chrono::milliseconds(0))) {
  }

  // The hub reports one port with the device on it.
  EXPECT_EQ(HubPorts(), 1);

  // Nothing of the removal goes to the service, whose pools go with the
  // bridge once the clock has moved past its 5 s.
  device.StopAnswering();
  ASSERT_EQ(Remove(control, 7), status::kSuccess);
  // The remove request has already been answered here, while taking the device out of the tree
  // still needs the clock. Hence the wait for the name to disappear before the log is read.
  EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
  std::vector<std::string> log = kernel().pnp().Log();
  std::string path = Narrow(node->instance_path);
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

// What the stub devices answer to a capabilities query.
class StubDeviceTest : public NodrakTest {
 protected:
  // Bit positions within the flag word of the capabilities record, counted from the lowest bit:
  // the display bit, for example, is 1 << 17 = 0x20000.
  static constexpr uint32_t kRemovable = 1u << 4;
  static constexpr uint32_t kNonDynamic = 1u << 15;
  static constexpr uint32_t kNoDisplayInUi = 1u << 17;

  // Stops the completion at this point by returning kMoreProcessingRequired. The request then
  // still belongs to QueryCapabilities, which reads its status and frees it; with any other result
  // the request could be gone before the status was read.
  static NtStatus Answered(DeviceObject*, Irp*, void* context) {
    ke::SetEvent(static_cast<Event*>(context), 0, false);
    return status::kMoreProcessingRequired;  // the test frees it
  }

  // The hub stub's answer to a capabilities record that came with `flags`.
  DeviceCapabilities QueryCapabilities(uint32_t flags) {
    // Builds the query by hand and sends it straight to the stub's device object. The reference
    // from the lookup is held until the request is finished and freed, and the record lies on this
    // function's stack, so the function must not return before the answer is there.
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
    // Plug and play requests start out as "not supported", and a driver changes that only if it
    // handles them. Success at the end therefore shows that the stub really answered.
    irp->io_status.status = status::kNotSupported;
    Event answered;
    ke::InitializeEvent(&answered, EventType::kNotification, false);
    io::SetCompletionRoutine(irp, &StubDeviceTest::Answered, &answered, true, true, true);
    // Waits only for a pending answer. If the call ended at once, the completion routine has
    // already run and the status can be read directly.
    if (io::CallDriver(stub, irp) == status::kPending) {
      ke::WaitForSingleObject(&answered, 0, 0, false, nullptr);
    }
    EXPECT_EQ(irp->io_status.status, status::kSuccess);
    io::FreeIrp(irp);
    kernel().objects().Dereference(object);
    return capabilities;
  }
};

// Each row gives the flags a query arrives with and says which bits must be set and which clear in
// the answer. Flags named in neither column are not checked, except kNonDynamic, which must be off
// in all rows.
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
    // Nothing deletes the value again, so the rows without a value have to come before those that
    // write 0 and 1. The driver was loaded long before, so the value must be looked up when the
    // query arrives.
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
  // The simulated system calls itself version 5.1, which makes the driver take its path for
  // systems before 6.0. The options are asked for while the fixture sets up the kernel, so they
  // cannot be changed from a test body.
  Kernel::Options KernelOptions() override {
    Kernel::Options options;
    options.os_major = 5;
    options.os_minor = 1;
    return options;
  }
  // The settings hook is used for its timing: it runs just before the image is loaded, so the
  // faults are already armed when the stubs are enumerated.
  void SetParameters() override {
    // Two stubs, each asked for its capabilities twice.
    for (int nth = 1; nth <= 4; ++nth) kernel().faults().Inject(Fault::kPool, nth, MakeTag("kcah"));
  }
};

// Proves the pool tag by failure. The armed faults hit only allocations tagged "kcah"; if the
// entries are missing after the enumeration, the buffer must have carried that tag. Once the
// faults are cleared, the same query writes them.
TEST_F(OldSystemStubDeviceTest, SilentInstallEntriesAreWrittenFromABufferTaggedKcah) {
  // From here on allocations with the tag succeed again. The read below still finds nothing,
  // because the enumeration's attempts are over and no query has been made since.
  kernel().faults().Clear();
  const std::u16string device_key =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\UsbQStub\\Devices\\0000";
  const std::u16string class_key =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
      u"{BA60D326-EE12-4957-B702-7F5EDBE9ECE5}\\0000";
  EXPECT_EQ(ReadText(device_key, u"Mfg"), u"(none)") << "the buffer had another tag";
  // One more capabilities query is enough to write the entries. It goes to the hub stub, which is
  // instance 0000, the same instance both key names end in.
  QueryCapabilities(0);
  EXPECT_EQ(ReadText(device_key, u"Mfg"), u"Nembris, Inc.");
  EXPECT_EQ(ReadText(class_key, u"ProviderName"), u"Nembris, Inc.");
}

}  // namespace

namespace {

// Opens the control device in a second user process too.
class ControlDeviceTest : public NodrakTest {
 protected:
  void SetUp() override {
    NodrakTest::SetUp();
    // Leaves an open handle in `control_`. This class has no tear-down of its own, so a test or a
    // derived fixture has to close it, and with a device on the handle that close must go through
    // CloseMovingClock.
    ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control_), status::kSuccess);
  }

  // Returns an empty list both for an object without a stored access list and for a name that does
  // not exist. A test that expects emptiness should therefore also know that the object is there.
  std::vector<uint8_t> Dacl(const char16_t* name) {
    void* object = kernel().objects().LookupName(name);
    if (!object) return {};
    std::vector<uint8_t> dacl = ob::StoredDacl(object);
    kernel().objects().Dereference(object);
    return dacl;
  }

  Handle control_ = nullptr;
};

// Runs each code on a handle that owns no device. Codes meant for a device must then fail cleanly,
// the version must come back with its exact length, and the two codes of the direct request path
// are answered as not supported.
TEST_F(ControlDeviceTest, AnswersItsCodesAsTabled) {
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t input;
    uint32_t output;
    NtStatus status;
    uint64_t information;
  };
  const Case cases[] = {
      {"version", IOCTL_NODRAK_GET_VERSION, 0, 4, status::kSuccess, 4},
      {"version, short output", IOCTL_NODRAK_GET_VERSION, 0, 3, status::kInvalidParameter, 0},
      {"request to the service", IOCTL_NODRAK_IRP_TO_TCP, 0, 0, status::kNotSupported, 0},
      {"answer from the service", IOCTL_NODRAK_IRP_ANSWER_TCP, 0, 0, status::kNotSupported, 0},
      {"unknown code", 0x220044, 0, 0, status::kInvalidParameter, 0},
      {"prefix without a device", IOCTL_NODRAK_SET_DOS_PREFIX, 412, 0, status::kInvalidParameter, 0},
      {"SID of the wrong length", IOCTL_NODRAK_SET_USER_SID, 411, 0, status::kInvalidParameter, 0},
      {"SID without a device", IOCTL_NODRAK_SET_USER_SID, 412, 0, status::kInvalidParameter, 0},
      {"pool reset without a device", IOCTL_NODRAK_RESET_READ_POOL, 0, 0, status::kInvalidParameter,
       0},
      {"pool set-up without a device", IOCTL_NODRAK_SETUP_WRITE_POOL, 64, 8,
       status::kInvalidParameter, 0},
      {"add of 11 bytes", IOCTL_NODRAK_ADD, 11, 0, status::kInvalidParameter, 0},
      {"remove of an unknown device", IOCTL_NODRAK_REMOVE, 12, 0, status::kInvalidParameter, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> input(c.input, 0);
    uint8_t output[8] = {};
    // A count no row expects, so a successful code that forgets to report its length is noticed.
    uint64_t information = 99;
    // Given to every code, because some rows are answered from the driver's worker and come back
    // as pending. One loop can then serve immediate and queued codes alike.
    Overlapped overlapped;
    NtStatus result =
        service_->DeviceIoControl(control_, c.code, input.data(), c.input, output, c.output,
                                  &information, &overlapped);
    // For a queued request the call itself only says that it is under way. Status and byte count
    // are taken from the overlapped structure once the worker has finished, replacing the values
    // the call left behind.
    if (result == status::kPending) {
      ASSERT_TRUE(RunClockUntil([&] { return overlapped.done(); }));
      result = overlapped.status();
      information = overlapped.information();
    }
    EXPECT_EQ(result, c.status);
    if (NtSuccess(c.status)) {
      EXPECT_EQ(information, c.information);
    }
  }
  uint32_t version = 0;
  ASSERT_EQ(Control(control_, IOCTL_NODRAK_GET_VERSION, nullptr, 0, &version, 4), status::kSuccess);
  EXPECT_EQ(version, kNodrakInterfaceVersion);
  EXPECT_EQ(service_->Close(control_), status::kSuccess);
}

// The rules of ownership: a handle holds at most one device, an identity can be in use only once
// over all handles, and a handle can remove only its own device. Closing a handle takes its device
// along and leaves the others alone.
TEST_F(ControlDeviceTest, EachHandleOwnsOneDeviceWhichGoesWithTheHandle) {
  auto other = NewUserProcess("second");
  Handle second = nullptr;
  ASSERT_EQ(other->Open("\\\\.\\NodrakControl", &second), status::kSuccess);
  ASSERT_EQ(Add(control_, 7), status::kSuccess);
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-0"));
  // Port 8 is free, so what is refused is a second device on this handle and not the identity.
  EXPECT_EQ(Add(control_, 8), status::kInvalidParameter) << "a handle holds one device";
  // Shared by the calls below: the lambda captures it by reference, so changing UsbPort later
  // changes what the next call sends.
  VIRTUAL_DEVICE_ADD record{0, 0, 7};
  // Does for the second process what Queued does for the service process. If the clock runs out
  // before the worker answers, it returns kUnsuccessful, which matches none of the expected values
  // and so fails the check.
  auto queued = [&](Handle handle, uint32_t code) {
    Overlapped overlapped;
    NtStatus result = other->DeviceIoControl(handle, code, &record, sizeof(record), nullptr, 0,
                                             nullptr, &overlapped);
    if (result != status::kPending) return result;
    return RunClockUntil([&] { return overlapped.done(); }) ? overlapped.status()
                                                           : status::kUnsuccessful;
  };
  // Port 7 belongs to the device on the first handle. The remove that follows fails for another
  // reason: the identity exists, but this handle has no device. Afterwards USBPDO-0 must still be
  // there.
  EXPECT_EQ(queued(second, IOCTL_NODRAK_ADD), status::kInvalidParameter) << "identity taken";
  EXPECT_EQ(queued(second, IOCTL_NODRAK_REMOVE), status::kInvalidParameter) << "not its device";
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-0"));
  // With a free identity the same handle succeeds, so the refused attempts before left nothing
  // behind on it. The second device object takes the next number, USBPDO-1.
  record.UsbPort = 9;
  EXPECT_EQ(queued(second, IOCTL_NODRAK_ADD), status::kSuccess);
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-1"));

  // The per-device codes on a handle with a device.
  EXPECT_EQ(Control(control_, IOCTL_NODRAK_RESET_READ_POOL, nullptr, 0), status::kSuccess)
      << "an unmapped pool is left as it is";
  // 206 characters of two bytes fill the 412-byte record to the end and leave no room for a
  // terminator. The code must accept the record all the same.
  std::vector<char16_t> prefix(206, u'P');
  EXPECT_EQ(Control(control_, IOCTL_NODRAK_SET_DOS_PREFIX, prefix.data(), 412), status::kSuccess);
  std::vector<uint8_t> sid_record = UserSidRecord();
  EXPECT_THAT(Dacl(u"\\Device\\USBPDO-0"), IsEmpty());
  EXPECT_EQ(Control(control_, IOCTL_NODRAK_SET_USER_SID, sid_record.data(), 412), status::kSuccess);
  EXPECT_THAT(Dacl(u"\\Device\\USBPDO-0"), Not(IsEmpty())) << "the user's access list is stored";

  // Closing a handle removes its device (never started: at once), only its.
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
  // Checked as a pair: the first device is gone and the second still stands. If closing one handle
  // took the devices of others, the second line would fail.
  EXPECT_FALSE(Exists(u"\\Device\\USBPDO-0"));
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-1"));
  EXPECT_EQ(CloseMovingClock(other.get(), second), status::kSuccess);
  EXPECT_FALSE(Exists(u"\\Device\\USBPDO-1"));
}

// The link \HCDn is chosen by looking for a free number. With 0 and 1 occupied by the test's own
// links, the first add has to end up with HCD2.
TEST_F(ControlDeviceTest, FirstAddTakesTheFirstFreeControllerLink) {
  for (const char16_t* taken : {u"\\DosDevices\\HCD0", u"\\DosDevices\\HCD1"}) {
    UnicodeString link = MakeUnicodeString(taken);
    UnicodeString target = MakeUnicodeString(u"\\Device\\VHubStub");
    ASSERT_EQ(io::CreateSymbolicLink(&link, &target), status::kSuccess);
  }
  ASSERT_EQ(Add(control_, 7), status::kSuccess);
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\HCD2"));
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
  // The two links belong to the test, so it deletes them itself. HCD2 is the driver's and is left
  // to it. The successful deletes also show that the driver did not touch links it had not made.
  for (const char16_t* taken : {u"\\DosDevices\\HCD0", u"\\DosDevices\\HCD1"}) {
    UnicodeString link = MakeUnicodeString(taken);
    EXPECT_EQ(io::DeleteSymbolicLink(&link), status::kSuccess);
  }
}

// Two parties can end a device, plug and play and the service. If plug and play goes first, the
// device object has to survive until the service's remove, which must then finish the job without
// a second removal by plug and play.
TEST_F(ControlDeviceTest, DeviceRemovedByPlugAndPlayGoesWithTheServicesRemove) {
  ASSERT_EQ(Add(control_, 7), status::kSuccess);
  DeviceService device(service_, control_);
  ASSERT_EQ(device.SetupPools(), status::kSuccess);
  device.StartAnswering();
  const PnpManager::DevNode* node = nullptr;
  ASSERT_TRUE(RunClockUntil([&] {
    node = NodeNamed(kDeviceId);
    return node && node->started;
  }));
  // Plug and play removes it on its own (disabled): the device object stays
  // while the service still wants the device.
  ASSERT_TRUE(kernel().pnp().RequestRemoval(node->pdo));
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-0"));
  device.StopAnswering();
  // The service's remove then deletes it; plug and play will not remove it
  // again.
  EXPECT_EQ(Remove(control_, 7), status::kSuccess);
  // Checked right after the remove was answered, with no further wait on the clock. That differs
  // from a device that is still in the tree, where plug and play has to take it out first.
  EXPECT_FALSE(Exists(u"\\Device\\USBPDO-0"));
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
}

// Programs that list the USB tree put their questions to the hub stub. This table covers the
// questions the stub answers from its own knowledge, with exact and too short buffers and with
// port numbers in and out of range.
TEST_F(ControlDeviceTest, HubStubAnswersTheHubRequestsOfTreeWalkers) {
  ASSERT_EQ(Add(control_, 7), status::kSuccess);  // port 1, not reported yet
  Handle hub = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\VHubStub", &hub), status::kSuccess);
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t index;  // first word of the buffer
    uint32_t output;
    NtStatus status;
    uint64_t information;
    uint32_t first_word;  // of the answer
  };
  // One device is added, so there is one port. Index 2 lies beyond it and is refused, while index
  // 0 gets a record of zeros. The sizes come in pairs around the limit: 76 passes and 75 fails for
  // node information, 35 passes and 34 fails for a connection.
  const Case cases[] = {
      {"node information", IOCTL_USB_GET_NODE_INFORMATION, 0, 76, status::kSuccess, 76, 0},
      {"node information, short", IOCTL_USB_GET_NODE_INFORMATION, 0, 75,
       status::kInvalidParameter, 0, 0},
      {"connection of port 0", IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, 0, 35, status::kSuccess,
       35, 0},
      {"connection beyond the ports", IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 2, 35,
       status::kInvalidParameter, 0, 0},
      {"connection, short", IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2, 1, 34,
       status::kInvalidParameter, 0, 0},
      {"hub capabilities", IOCTL_USB_GET_HUB_CAPABILITIES, 0, 4, status::kSuccess, 4, 0},
      {"hub capabilities, extended", IOCTL_USB_GET_HUB_CAPABILITIES_EX, 0, 4, status::kSuccess, 4,
       0x10},
      {"driver key of an empty port", IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, 0, 64,
       status::kInvalidParameter, 0, 0},
      {"unknown request", 0x220500, 0, 8, status::kInvalidParameter, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same buffer carries question and answer. Only its first 4 bytes, the port index, are
    // sent in, and the answer overwrites them, which is why the first word is compared with the
    // expected answer and not with the index.
    uint8_t buffer[128] = {};
    memcpy(buffer, &c.index, 4);
    uint64_t information = 0;
    EXPECT_EQ(service_->DeviceIoControl(hub, c.code, buffer, 4, buffer, c.output, &information,
                                        nullptr),
              c.status);
    if (!NtSuccess(c.status)) continue;
    EXPECT_EQ(information, c.information);
    uint32_t first_word;
    memcpy(&first_word, buffer, 4);
    EXPECT_EQ(first_word, c.first_word);
  }
  // One port since the add; the hub descriptor says so.
  uint8_t node[76] = {};
  ASSERT_EQ(Control(hub, IOCTL_USB_GET_NODE_INFORMATION, nullptr, 0, node, 76), status::kSuccess);
  // Behind the 4-byte node type lies a 71-byte hub descriptor, from byte 4 to byte 74: byte 5 is
  // its type, 0x29 for a USB 2.0 hub, and byte 6 the number of ports. Byte 75, the last, is the
  // flag for a hub powered by the bus.
  EXPECT_EQ(node[5], 0x29);
  EXPECT_EQ(node[6], 1);
  EXPECT_EQ(node[75], 1);
  EXPECT_EQ(service_->Close(hub), status::kSuccess);
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
}

// Adds and removes are handled one after another by a worker that sleeps between them. The test
// measures the sleep exactly: still asleep at 900 ms, awake at 1000 ms.
TEST_F(ControlDeviceTest, QueuedRequestsPauseAfterEachOther) {
  // A value of another type leaves the default second.
  driver_testing::NodrakParameters().SetString(u"PauseAddDel", u"5");
  // A second handle is needed because a handle holds only one device. The ports differ as well, so
  // neither add can be refused as a duplicate.
  Handle second = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &second), status::kSuccess);
  // Both records and both overlapped structures have to live until their requests are finished,
  // since the calls below return while the requests are still queued.
  VIRTUAL_DEVICE_ADD first_record{0, 0, 1};
  VIRTUAL_DEVICE_ADD second_record{0, 0, 2};
  Overlapped first;
  Overlapped next;
  ASSERT_EQ(service_->DeviceIoControl(control_, IOCTL_NODRAK_ADD, &first_record, 12, nullptr, 0,
                                      nullptr, &first),
            status::kPending);
  ASSERT_EQ(service_->DeviceIoControl(second, IOCTL_NODRAK_ADD, &second_record, 12, nullptr, 0,
                                      nullptr, &next),
            status::kPending);
  // The first add needs no clock movement: the pause comes after a request, not before it. A wait
  // in real time is therefore enough.
  ASSERT_TRUE(first.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(first.status(), status::kSuccess);
  // The worker now pauses a second before it takes the next add.
  ASSERT_TRUE(kernel().WaitForTimedWaiters(1, std::chrono::seconds(10)));
  // The wait above makes sure that the worker is already asleep. If the clock moved before that,
  // the sleep would start later and end later, and the two checks around one second would no
  // longer hold.
  Advance(900);
  // Real time for the worker to do the wrong thing: if it had taken the add too early, it would
  // show within these 50 ms.
  EXPECT_FALSE(next.Wait(std::chrono::milliseconds(50)));
  Advance(100);
  ASSERT_TRUE(RunClockUntil([&] { return next.done(); }));
  EXPECT_EQ(next.status(), status::kSuccess);
  EXPECT_EQ(CloseMovingClock(service_.get(), second), status::kSuccess);
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
}

TEST_F(ControlDeviceTest, ControlDeviceCarriesAnAccessListForSystemAndAdministrators) {
  std::vector<uint8_t> dacl = Dacl(u"\\Device\\NodrakControl");
  ASSERT_FALSE(dacl.empty());
  // Administrators: S-1-5-32-544 among the entries.
  const uint8_t kAdministrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  // Access entries contain their SID as raw bytes, so the search finds the group wherever its
  // entry stands, whatever the order and the access masks. The 16 bytes are revision 1, two
  // sub-authorities, authority 5, then 32 and 0x220 = 544.
  EXPECT_NE(std::search(dacl.begin(), dacl.end(), std::begin(kAdministrators),
                        std::end(kAdministrators)),
            dacl.end());
  EXPECT_EQ(service_->Close(control_), status::kSuccess);
}

// A virtual mass-storage device: the storage stack's driver serves it and
// its children; the storage filters follow the tree and the scan moves the
// drive-letter links of its disks under the device's DOS device prefix.
class StorageInsulationTest : public ControlDeviceTest {
 protected:
  using StorageStack = ksim::testing::StorageStack;

  // `device_` is set only once a device has been added and its prefix stored, so a test that never
  // came that far skips the removal. Otherwise answering stops first, then the device is removed,
  // its moved links are checked, and the handle is closed last.
  void TearDown() override {
    if (device_) {
      device_->StopAnswering();
      EXPECT_EQ(Remove(control_, 7), status::kSuccess);
      // The links moved for the device go with it.
      for (char16_t letter : std::u16string(u"EFG")) {
        EXPECT_FALSE(Exists((kPrefix + Drive(letter)).c_str()));
      }
      EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
    }
    device_.reset();
    // The device service is destroyed on the line before, while the process and the kernel it
    // works with still exist. The base tear-down has to come after it.
    NodrakTest::TearDown();
  }

  static std::u16string Drive(char16_t letter) { return u"\\" + std::u16string(1, letter) + u":"; }

  // Adds the device with `children` below it and runs the clock until every
  // device of the tree has started.
  void StartStorageDevice(std::vector<StorageStack::Child> children, const char16_t* prefix) {
    // The storage driver is loaded for the device id first, so that it is found as soon as the
    // virtual device is reported. The prefix is set after the add, because the code needs a device
    // on the handle, and before the service answers, so it is in place before the first disk
    // appears.
    stack_ = std::make_unique<StorageStack>(&kernel(), LoadDriver("ksimdisk", &StorageStack::Entry),
                                            kDeviceId, std::move(children));
    ASSERT_EQ(Add(control_, 7), status::kSuccess);
    SetPrefix(prefix);
    device_ = std::make_unique<DeviceService>(service_, control_);
    ASSERT_EQ(device_->SetupPools(), status::kSuccess);
    device_->StartAnswering();
    // A fatal assertion here ends only this helper, not the test that called it. That is why the
    // tests ask HasFailure() right after the call.
    ASSERT_TRUE(RunClockUntil([&] { return AllStarted(stack_->children()); })) << DumpLog();
  }

  void SetPrefix(const char16_t* prefix) {
    // The code takes a record of fixed size. The text is copied without its terminator and the
    // zeros behind it end it; an empty prefix sends a record that is all zeros, which the tests
    // use for "no prefix".
    uint8_t record[kSidRecordBytes] = {};
    memcpy(record, prefix, std::char_traits<char16_t>::length(prefix) * sizeof(char16_t));
    ASSERT_EQ(Control(control_, IOCTL_NODRAK_SET_DOS_PREFIX, record, sizeof(record)),
              status::kSuccess);
  }

  // Goes down the described tree and asks for each id in the real one. A device that is not there
  // yet counts as not started, and an empty list of children is satisfied at once, which ends the
  // recursion.
  bool AllStarted(const std::vector<StorageStack::Child>& children) {
    for (const StorageStack::Child& child : children) {
      const PnpManager::DevNode* node = Node(child.id);
      if (!node || !node->started || !AllStarted(child.children)) return false;
    }
    return true;
  }

  const PnpManager::DevNode* Node(const std::u16string& device_id) {
    // Lets plug and play finish what is queued first, so that the tree is not read while children
    // are still being added.
    kernel().pnp().Flush();
    for (const PnpManager::DevNode* node : Tree()) {
      if (node->device_id == device_id) return node;
    }
    return nullptr;
  }

  // The virtual device and everything below it, parents before children. Empty while the device is
  // unknown. The count includes the virtual device itself, which the filter check relies on.
  std::vector<const PnpManager::DevNode*> Tree() {
    std::vector<const PnpManager::DevNode*> nodes;
    if (const PnpManager::DevNode* top = NodeNamed(kDeviceId)) Collect(top, &nodes);
    return nodes;
  }

  static void Collect(const PnpManager::DevNode* node, std::vector<const PnpManager::DevNode*>* out) {
    out->push_back(node);
    for (const PnpManager::DevNode* child : node->children) Collect(child, out);
  }

  // Tells where a link leads, or "(none)" when there is no such link, so that a missing link shows
  // up as a readable difference in a comparison.
  std::u16string Target(const std::u16string& link) {
    std::u16string target;
    return kernel().objects().LinkTarget(link, &target) ? target : u"(none)";
  }

  static constexpr char16_t kPrefix[] = u"\\Sessions\\0\\DosDevices\\00000000-0001a2b3";

  std::unique_ptr<StorageStack> stack_;
  std::unique_ptr<DeviceService> device_;
};

struct StorageCase {
  const char* name;
  // The devices below the virtual one, each with its id, the disk it is, if any, and its own
  // children.
  std::vector<ksim::testing::StorageStack::Child> children;
  std::u16string moved;  // drive letters found under the prefix
  std::u16string kept;   // drive letters left in "\GLOBAL??"
};

// Without this, googletest would print a failing parameter as raw bytes. Now it shows the name of
// the row.
void PrintTo(const StorageCase& test, std::ostream* out) { *out << test.name; }

class StorageTreeTest : public StorageInsulationTest,
                        public ::testing::WithParamInterface<StorageCase> {};

using Disk = ksim::testing::StorageStack::Disk;
// The rows vary where a disk sits and whether it can be recognised. A disk counts as the device's
// at any depth, even below a node that is no disk. Disk 2, whose last value is false, does not
// tell its number, so its letter G is expected to stay in the global directory.
const StorageCase kStorageCases[] = {
    {"DiskRightBelow", {{u"USBSTOR\\Disk0", Disk{0, u'E'}, {}}}, u"E", u""},
    {"DiskBelowADeviceThatIsNone",
     {{u"USB\\Composite", std::nullopt, {{u"USBSTOR\\Disk1", Disk{1, u'F'}, {}}}}}, u"F", u""},
    {"TwoDisksAtTwoDepths",
     {{u"USBSTOR\\Disk0", Disk{0, u'E'}, {}},
      {u"USB\\Composite", std::nullopt, {{u"USBSTOR\\Disk1", Disk{1, u'F'}, {}}}}},
     u"EF", u""},
    {"DiskThatDoesNotTellItsNumber", {{u"USBSTOR\\Disk2", Disk{2, u'G', false}, {}}}, u"", u"G"},
};

// The row names become part of the test names, where googletest accepts only letters, digits and
// underscores. A new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(Trees, StorageTreeTest, ::testing::ValuesIn(kStorageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the life of a drive letter for each tree: found in the global directory, moved under the
// prefix, left alone by later scans, and moved once more when it is assigned again.
TEST_P(StorageTreeTest, DriveLettersOfTheDevicesDisksMoveUnderItsPrefix) {
  const StorageCase& test = GetParam();
  {
    StartStorageDevice(test.children, kPrefix);
    ASSERT_FALSE(HasFailure());
    // A filter above each device of the tree and one on top of the device.
    size_t filters = 0;
    while (Exists((u"\\Device\\TESTnd-" + std::u16string(1, u'0' + filters)).c_str())) ++filters;
    // The names TESTnd-0, TESTnd-1 and so on are counted up to the first one missing. For
    // TwoDisksAtTwoDepths the tree holds the virtual device, Disk0, the composite device and
    // Disk1, so four filters are expected.
    EXPECT_EQ(filters, Tree().size());
    // True at once for a row with nothing to move, so the disk that does not tell its number gets
    // no wait here. Its letter is checked at the end, after the later scans had their chance.
    auto moved_all = [&] {
      for (char16_t letter : test.moved) {
        if (Exists((u"\\GLOBAL??" + Drive(letter)).c_str())) return false;
      }
      return true;
    };
    EXPECT_TRUE(RunClockUntil(moved_all));
    // Later scans (every second while disks are found) change nothing.
    for (int second = 0; second < 3; ++second) Advance(1000);
    // Gives the scan started by the last step some real time to finish and go back to sleep, so
    // that the links are read between two scans.
    kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(50));
    for (char16_t letter : test.moved) {
      SCOPED_TRACE(std::string(1, static_cast<char>(letter)));
      EXPECT_FALSE(Exists((u"\\GLOBAL??" + Drive(letter)).c_str()));
      std::u16string volume = Target(kPrefix + Drive(letter));
      EXPECT_THAT(Narrow(volume), HasSubstr("\\Device\\HarddiskVolume"));
      // Links to the volume that are no drive letters stay.
      std::u16string number(1, static_cast<char16_t>(volume.back() - 1));
      // The simulated volumes are numbered from one and their GUID links from zero. A target
      // ending in '1' therefore belongs to \Volume{0}, which is why the last character is lowered
      // by one. That link must still lead to the same volume.
      EXPECT_EQ(Target(u"\\GLOBAL??\\Volume{" + number + u"}"), volume);
    }
    // A drive letter given again (as to a volume mounted anew) moves at the
    // next second's scan.
    for (char16_t letter : test.moved) {
      std::u16string global = u"\\GLOBAL??" + Drive(letter);
      std::u16string volume = Target(kPrefix + Drive(letter));
      UnicodeString link = MakeUnicodeString(global.c_str());
      UnicodeString target = MakeUnicodeString(volume.c_str());
      // Makes the global link anew with the volume it had before, as the system does when a volume
      // is mounted again. The copy under the prefix is still there at that moment, so the scan has
      // to cope with a name that exists already.
      ASSERT_EQ(io::CreateSymbolicLink(&link, &target), status::kSuccess);
      EXPECT_TRUE(RunClockUntil([&] { return !Exists(global.c_str()); }));
      EXPECT_EQ(Target(kPrefix + Drive(letter)), volume);
    }
    for (char16_t letter : test.kept) {
      EXPECT_TRUE(Exists((u"\\GLOBAL??" + Drive(letter)).c_str()));
      EXPECT_FALSE(Exists((kPrefix + Drive(letter)).c_str()));
    }
  }
}

// The user can be set after the tree has been built. The virtual device takes the access list at
// once, while a device below it gets the list only when its relations are queried again.
TEST_F(StorageInsulationTest, UserSetLaterReachesTheTreeAtTheNextRelations) {
  StartStorageDevice({{u"USB\\Composite",
                       std::nullopt,
                       {{u"USBSTOR\\Disk1", StorageStack::Disk{1, u'F'}, {}}}}},
                     u"");
  ASSERT_FALSE(HasFailure());
  // The composite device's stack: its PDO, the storage filter, its driver.
  DeviceObject* composite = Node(u"USB\\Composite")->pdo;
  // Walks up the stack one device at a time. The order found here, PDO, filter, function device,
  // is what lets the filter see the relations query that comes down the stack.
  DeviceObject* filter = composite->attached_device;
  ASSERT_NE(filter, nullptr);
  DeviceObject* function = filter->attached_device;
  ASSERT_NE(function, nullptr);
  EXPECT_THAT(ob::StoredDacl(function), IsEmpty());
  std::vector<uint8_t> sid = UserSidRecord();
  ASSERT_EQ(Control(control_, IOCTL_NODRAK_SET_USER_SID, sid.data(), 412), status::kSuccess);
  EXPECT_THAT(Dacl(u"\\Device\\USBPDO-0"), Not(IsEmpty()));
  EXPECT_THAT(ob::StoredDacl(function), IsEmpty()) << "only at the next relations";
  // Asks plug and play to query the children again. That query passes the filter on the composite
  // device, and it is the event the access list waits for; the flush makes sure it is over before
  // the lists are compared.
  io::InvalidateDeviceRelations(composite, DeviceRelationType::kBusRelations);
  kernel().pnp().Flush();
  EXPECT_EQ(ob::StoredDacl(function), Dacl(u"\\Device\\USBPDO-0"));
}

// The entry of a driver that handles nothing. It exists only to own the named devices the next
// test creates.
NtStatus NoDispatchEntry(DriverObject*, const UnicodeString*) { return status::kSuccess; }

// Tests the path where no filter can be created: the storage tree must still start and work, and
// only the moving of drive letters is lost.
TEST_F(StorageInsulationTest, WithNoFilterNameFreeTheTreeIsNotWatched) {
  // Every filter name is taken.
  Image* names = LoadDriver("names", &NoDispatchEntry);
  std::vector<DeviceObject*> taken;
  // Takes the names from TESTnd-0 to TESTnd-99. One name left free would let a filter come into
  // being and change the result.
  for (int n = 0; n < 100; ++n) {
    std::string digits = std::to_string(n);
    std::u16string name = u"\\Device\\TESTnd-" + std::u16string(digits.begin(), digits.end());
    UnicodeString text = MakeUnicodeString(name.c_str());
    DeviceObject* device = nullptr;
    ASSERT_EQ(io::CreateDevice(names->driver(), 0, &text, DeviceType::kUnknown, 0, false, &device),
              status::kSuccess);
    taken.push_back(device);
  }
  StartStorageDevice({{u"USBSTOR\\Disk0", StorageStack::Disk{0, u'E'}, {}}}, kPrefix);
  ASSERT_FALSE(HasFailure());
  // The disk's driver sits right on its PDO: no filter, so no disk is found.
  DeviceObject* disk = Node(u"USBSTOR\\Disk0")->pdo;
  ASSERT_NE(disk->attached_device, nullptr);
  // The simulated storage driver makes both the PDO of a disk and the function device on it. The
  // same driver object directly above the PDO therefore means that nothing was put between them.
  EXPECT_EQ(disk->attached_device->driver_object, disk->driver_object);
  for (int second = 0; second < 3; ++second) {
    kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(5));
    Advance(1000);
  }
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\E:"));
  // The unattached filters leave nothing behind (the unload's ledger check).
  for (DeviceObject* device : taken) io::DeleteDevice(device);
}

// Insulation switched off in the driver's settings.
class StorageInsulationOffTest : public StorageInsulationTest {
 protected:
  // Goes through the hook because the setting has to be there before the driver is loaded.
  void SetParameters() override { SetParameter(u"EnableInsulation", 0); }
};

// The tree and the prefix are the ones that make drive letter E move when insulation is on. Only
// the setting differs, so a link that stays can be put down to it.
TEST_F(StorageInsulationOffTest, DisksAreNotScanned) {
  StartStorageDevice({{u"USBSTOR\\Disk0", StorageStack::Disk{0, u'E'}, {}}}, kPrefix);
  ASSERT_FALSE(HasFailure());
  for (int second = 0; second < 3; ++second) {
    kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(5));
    // Three seconds of clock would be enough for three scans, had one been started. The short wait
    // before each step lets a sleeping scan thread, if there were one, get to its timer first.
    Advance(1000);
  }
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\E:"));
  EXPECT_FALSE(Exists((std::u16string(kPrefix) + u"\\E:").c_str()));
}

// Without a prefix there is no place to move a letter to. The first part shows that the letter
// stays, the second that setting the prefix afterwards does not wake a scan by itself.
TEST_F(StorageInsulationTest, WithoutPrefixNothingMovesAndNoScanFollows) {
  StartStorageDevice({{u"USBSTOR\\Disk0", StorageStack::Disk{0, u'E'}, {}}}, u"");
  ASSERT_FALSE(HasFailure());
  for (int second = 0; second < 3; ++second) Advance(1000);
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\E:"));
  // A prefix set later waits for the next disk: no re-scan was armed.
  SetPrefix(kPrefix);
  for (int second = 0; second < 3; ++second) {
    kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(5));
    Advance(1000);
  }
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\E:"));
  EXPECT_FALSE(Exists((std::u16string(kPrefix) + u"\\E:").c_str()));
}

// A started virtual device, for the rebalance and power requests of plug
// and play.
class DevicePowerTest : public ControlDeviceTest {
 protected:
  // Brings the device to the started state, since stop, restart and power requests mean something
  // only for a running device. `node_` is assigned inside the wait and stays valid for the test
  // body.
  void SetUp() override {
    ControlDeviceTest::SetUp();
    ASSERT_EQ(Add(control_, 7), status::kSuccess);
    device_ = std::make_unique<DeviceService>(service_, control_);
    ASSERT_EQ(device_->SetupPools(), status::kSuccess);
    device_->StartAnswering();
    ASSERT_TRUE(RunClockUntil([&] {
      node_ = NodeNamed(kDeviceId);
      return node_ && node_->started;
    }));
  }

  // Runs the removal only if the device came into being. The service stops answering before the
  // remove, the handle is closed after it, and the service object goes before the base fixture
  // takes the process and the kernel away.
  void TearDown() override {
    if (device_) {
      device_->StopAnswering();
      EXPECT_EQ(Remove(control_, 7), status::kSuccess);
      EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
    }
    device_.reset();
    ControlDeviceTest::TearDown();
  }

  // Runs `request` on a thread while the clock moves.
  template <typename Request>
  auto MovingClock(Request request) {
    // The launch policy matters: without it the request might be deferred until get(), and the
    // loop below would move the clock for something that never starts. A real thread can sleep on
    // the clock while this one moves it.
    auto result = std::async(std::launch::async, request);
    EXPECT_TRUE(RunClockUntil([&] {
      return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    // Hands back whatever the request returned. It also works for requests that return nothing,
    // such as the system power calls.
    return result.get();
  }

  std::unique_ptr<DeviceService> device_;
  const PnpManager::DevNode* node_ = nullptr;
};

// A rebalance takes the device from started through query-stop and stop back to started. The
// virtual device has to pass these steps on to the service, which owns the real one.
TEST_F(DevicePowerTest, RebalanceStopsAndStartsTheDeviceThroughTheService) {
  kernel().pnp().ClearLog();
  EXPECT_TRUE(MovingClock([&] { return kernel().pnp().Rebalance(node_->pdo); }));
  std::string path = Narrow(node_->instance_path);
  // The complete sequence, with nothing else in between. In particular no REMOVE may occur, since
  // a rebalance keeps the device in the tree.
  EXPECT_THAT(kernel().pnp().Log(), ElementsAre(path + ": QUERY_STOP_DEVICE",
                                                path + ": STOP_DEVICE", path + ": START_DEVICE"));
  std::vector<uint8_t> minors;
  for (const DeviceService::Seen& seen : device_->seen()) {
    if (seen.major == MajorFunction::kPnp) minors.push_back(seen.minor);
  }
  EXPECT_THAT(minors, Contains(PnpMinor::kQueryStopDevice));
  EXPECT_THAT(minors, Contains(PnpMinor::kStopDevice));
  // The service's list was not cleared along with the log. One start comes from the fixture's
  // set-up and the second from the rebalance, so two are expected.
  EXPECT_EQ(std::count(minors.begin(), minors.end(), PnpMinor::kStartDevice), 2);
  EXPECT_TRUE(node_->started);
  EXPECT_EQ(kernel().interfaces().Enabled(kUsbDeviceInterface).size(), 1u);
}

TEST_F(DevicePowerTest, HostControllerRebalanceKeepsItsDevices) {
  kernel().pnp().ClearLog();
  // Here the controller itself is stopped and started, not the virtual device below it. The log
  // must contain only the controller's own path, so its child is not stopped along with it and is
  // still on its port afterwards.
  EXPECT_TRUE(MovingClock([&] { return kernel().pnp().Rebalance(root_); }));
  std::string path = Narrow(kernel().pnp().InstancePathOf(root_));
  EXPECT_THAT(kernel().pnp().Log(), ElementsAre(path + ": QUERY_STOP_DEVICE",
                                                path + ": STOP_DEVICE", path + ": START_DEVICE"));
  EXPECT_TRUE(NodeNamed(kDeviceId)->started);
  EXPECT_EQ(HubPorts(), 1);
}

// Asking whether the system may sleep is enough to end the use of the device: the sleeping state
// itself is never set here, and the return to the working state does not revive the device.
TEST_F(DevicePowerTest, AfterASleepQueryUrbsEndAsDeviceGoneEvenOnceAwake) {
  constexpr uint32_t kWorking = 1;
  constexpr uint32_t kSleeping = 4;
  kernel().pnp().ClearLog();
  // Both power calls go through MovingClock because the requests they send to the devices may need
  // the clock to move before they return.
  MovingClock([&] { kernel().pnp().SystemPower(PowerMinor::kQueryPower, kSleeping); });
  MovingClock([&] { kernel().pnp().SystemPower(PowerMinor::kSetPower, kWorking); });
  std::string path = Narrow(node_->instance_path);
  EXPECT_THAT(kernel().pnp().Log(), Contains(path + ": QUERY_POWER"));
  EXPECT_THAT(kernel().pnp().Log(), Contains(path + ": SET_POWER"));
  // A vendor request (function 0x17) with 8 bytes to move.
  uint8_t urb[136] = {};
  const uint16_t kLength = sizeof(urb);
  const uint16_t kVendorDevice = 0x17;
  const uint32_t kBytes = 8;
  // The request is built from bytes at fixed offsets: length at 0, function at 2, the URB's own
  // status at 4 and the number of bytes to move at 36. Written by memcpy, so no alignment of the
  // array is assumed.
  memcpy(urb, &kLength, 2);
  memcpy(urb + 2, &kVendorDevice, 2);
  memcpy(urb + 36, &kBytes, 4);
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock io_status{};
  // Sends to the top of the stack as a client would, so the request passes whatever is attached
  // above the PDO. The reference taken here is given back after the call, on line with the last
  // use of `top`.
  DeviceObject* top = io::GetAttachedDeviceReference(node_->pdo);
  Irp* irp = io::BuildDeviceIoControlRequest(0x220003, top, nullptr, 0, nullptr, 0, true, &done,
                                             &io_status);
  ASSERT_NE(irp, nullptr);
  // An URB does not travel as the input buffer. Its address goes into the first argument of the
  // next stack location, which the build call leaves for the sender to fill.
  io::GetNextIrpStackLocation(irp)->parameters.others.argument1 = urb;
  if (io::CallDriver(top, irp) == status::kPending) {
    ke::WaitForSingleObject(&done, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
  }
  ob::DereferenceObject(top);
  EXPECT_EQ(io_status.status, status::kNoSuchDevice);
  uint32_t urb_status = 0;
  uint32_t moved = 0;
  // The result is reported twice, in the request and inside the URB, and a driver may look at
  // either. The byte count must fall from the requested 8 to 0, so that nothing seems to have been
  // moved.
  memcpy(&urb_status, urb + 4, 4);
  memcpy(&moved, urb + 36, 4);
  EXPECT_EQ(urb_status, 0x80000300u);
  EXPECT_EQ(moved, 0u);
}

}  // namespace

namespace {

// A virtual device of nodrak whose URBs the service runs on a simulated
// loopback dongle: the loopback script gives the results it gives locally.
class NodrakUrbTest : public NodrakTest, public usbsim::UrbScript::Delegate {
 protected:
  // Plugs the simulated dongle into its own bus first and then hands its device object to the
  // forwarding helper. The lambda lends the helper the fixture's way of loading drivers, so those
  // drivers belong to the fixture as well.
  void SetUp() override {
    NodrakTest::SetUp();
    dongle_ = usbsim::testing::PlugLoopbackDongle(
        &kernel(), [this](const std::string& name, DriverInitialize entry) {
          return LoadDriver(name, entry);
        });
    DeviceObject* real = dongle_.pdo;
    ASSERT_NE(real, nullptr);
    device_ = std::make_unique<pemk::testing::ForwardedDevice>(&kernel(), nodrak_, service_, real);
  }

  // The forwarded device uses the dongle, the service process and the kernel, so it has to go
  // before the base fixture takes them down.
  void TearDown() override {
    device_.reset();
    NodrakTest::TearDown();
  }

  // The script's fault steps arrive here. The fault is set in the model of the dongle, at the far
  // end, so its effect has to travel back through the bridge like any other result.
  void Inject(usbsim::Fault fault, uint8_t endpoint) override { dongle_.model->Inject(fault, endpoint); }
  void Unplug() override {
    // The executor is told that the device is gone before the dongle leaves its port, so that it
    // does not start work on a device that is just being taken away.
    device_->executor().Gone();
    usbsim::Unplug(dongle_.controller, 1);
  }

  usbsim::testing::LoopbackDongle dongle_;
  std::unique_ptr<pemk::testing::ForwardedDevice> device_;

  // Runs the loopback script on a virtual device whose pools have blocks
  // of `block_size` bytes.
  void RunLoopbackScript(uint32_t block_size) {
    // Add brings the virtual device up with pools of the given block size. An assertion that fails
    // here leaves the helper before the script is run.
    ASSERT_TRUE(device_->Add(7, block_size)) << DumpLog();

    // The dongle's own function driver came first.
    std::shared_ptr<UserProcess> tool = NewUserProcess("tool");
    Handle handle = nullptr;
    // The tool opens function device number 1, the one made for the virtual device. The number
    // depends on the order of loading: the dongle was plugged in during SetUp and its function
    // driver took the first one.
    ASSERT_EQ(tool->Open("\\Device\\KsimFn1", &handle), status::kSuccess);
    std::vector<usbsim::ScriptStep> steps;
    std::string error;
    ASSERT_TRUE(usbsim::UrbScript::Parse(usbsim::kLoopbackScript, &steps, &error)) << error;
    // The steps and the expected results are those used for the dongle when it is driven directly.
    // Any difference, even in the order of the results, was therefore brought in by the
    // forwarding.
    EXPECT_THAT(usbsim::UrbScript(tool, handle, this).Run(steps),
                ElementsAreArray(usbsim::LoopbackScriptResults()));
    // No URB may still be running on the dongle's side when the script is over. One left here
    // would have lost its answer or its cancellation on the way.
    EXPECT_EQ(device_->executor().Running(), 0u);
    EXPECT_EQ(tool->Close(handle), status::kSuccess);
    EXPECT_TRUE(device_->Remove());
  }
};

// Blocks big enough for the script's largest record.
TEST_F(NodrakUrbTest, TheLoopbackScriptGivesTheLocalResultsThroughTheBridge) {
  RunLoopbackScript(8192);
}

// Records and answers longer than a block travel cut into several.
TEST_F(NodrakUrbTest, TheLoopbackScriptGivesTheLocalResultsInSmallBlocks) {
  RunLoopbackScript(512);
}

}  // namespace

namespace {

// Port requests of a virtual device travel to the service with their few
// bytes and come back with the service's status and bytes.
class NodrakPortTest : public NodrakTest {};

// One row describes a round trip: what the caller passes, how much of it the service must receive,
// what the service answers, and what the caller's buffer must hold afterwards. `after` covers the
// whole buffer, so bytes the driver should have left alone are checked too.
struct PortCase {
  const char* what;
  uint32_t code;
  std::vector<uint8_t> caller;  // the caller's buffer at Argument1, as given
  uint32_t sent;                // bytes of it the record carries
  uint32_t answer_status;
  std::vector<uint8_t> answer;  // the service's bytes
  std::vector<uint8_t> after;   // the caller's buffer once completed
};

// A port request has a fixed number of bytes to carry. A caller's buffer of 8 still sends only 4
// for a port status; of an answer of 8 bytes only the first 4 are written back, and an answer of 1
// byte changes just that one.
TEST_F(NodrakPortTest, PortRequestsTravelToTheServiceAndBack) {
  std::vector<uint8_t> topology(32);
  // The bytes run from 1 to 32, all different, so a shifted or shortened copy of the topology
  // record cannot go unnoticed.
  for (size_t i = 0; i < topology.size(); ++i) topology[i] = static_cast<uint8_t>(i + 1);
  const std::vector<PortCase> cases = {
      {"status", IOCTL_INTERNAL_USB_GET_PORT_STATUS, {0xAA, 0xAA, 0xAA, 0xAA}, 4, 0,
       {0x03, 0, 0, 0}, {0x03, 0, 0, 0}},
      {"status, a longer answer fills 4 bytes", IOCTL_INTERNAL_USB_GET_PORT_STATUS,
       std::vector<uint8_t>(8, 0xAA), 4, 0, {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 3, 4, 0xAA, 0xAA, 0xAA, 0xAA}},
      {"status, a shorter answer", IOCTL_INTERNAL_USB_GET_PORT_STATUS, {0xAA, 0xAA, 0xAA, 0xAA},
       4, 0, {0x01}, {0x01, 0xAA, 0xAA, 0xAA}},
      {"topology address", IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, std::vector<uint8_t>(32, 0), 32,
       0, topology, topology},
      {"reset fails as the service says", IOCTL_INTERNAL_USB_RESET_PORT, {}, 0, 0xC0000001, {}, {}},
      {"enable", IOCTL_INTERNAL_USB_ENABLE_PORT, {}, 0, 0, {}, {}},
      {"cycle", IOCTL_INTERNAL_USB_CYCLE_PORT, {}, 0, 0, {}, {}},
  };

  Handle control = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control), status::kSuccess);
  ASSERT_EQ(Add(control, 7), status::kSuccess);
  std::mutex mutex;
  // Written by the test and read by the service's callback, which runs on another thread. Both
  // sides take the mutex, and the row is set before the request is sent.
  const PortCase* current = nullptr;
  std::vector<uint8_t> seen;  // the last request record
  // Declared before it is filled, because the callback passed to the constructor replies through
  // this same variable.
  std::unique_ptr<DeviceService> service_side;
  service_side = std::make_unique<DeviceService>(
      service_, control, 512, [&](const std::vector<uint8_t>& request) {
        const PortCase* row = nullptr;
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen = request;
          row = current;
        }
        // The answer starts as a copy of the request's header. That keeps the request's number in
        // place, by which the driver finds the request the answer belongs to.
        std::vector<uint8_t> answer(request.begin(), request.begin() + layout::kRecordHeaderBytes);
        answer.insert(answer.end(), row->answer.begin(), row->answer.end());
        auto length = static_cast<uint32_t>(answer.size());
        auto data_length = static_cast<uint32_t>(row->answer.size());
        // Four fields are changed in the copied header: the two lengths, which count header and
        // data together, the status at byte 24 and the length of the data alone at byte 88. A
        // one-byte answer thus has 97 in the lengths and 1 at byte 88.
        memcpy(answer.data() + layout::kTotalLengthOffset, &length, 4);
        memcpy(answer.data() + layout::kLengthOffset, &length, 4);
        memcpy(answer.data() + 24, &row->answer_status, 4);
        memcpy(answer.data() + 88, &data_length, 4);
        service_side->Reply(std::move(answer));
      });
  ASSERT_EQ(service_side->SetupPools(), status::kSuccess);
  service_side->StartAnswering();
  const PnpManager::DevNode* node = nullptr;
  // It is enough that the node exists. The requests below go straight to the PDO, which takes them
  // whether the device has been started or not.
  ASSERT_TRUE(RunClockUntil([&] { return (node = NodeNamed(kDeviceId)) != nullptr; }));

  for (const PortCase& row : cases) {
    SCOPED_TRACE(row.what);
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = &row;
      // Cleared for each row, so that the checks after the call cannot be met by the record of the
      // row before.
      seen.clear();
    }
    std::vector<uint8_t> buffer = row.caller;
    Event done;
    ke::InitializeEvent(&done, EventType::kNotification, false);
    IoStatusBlock iosb{};
    Irp* irp = io::BuildDeviceIoControlRequest(row.code, node->pdo, nullptr, 0, nullptr, 0, true,
                                               &done, &iosb);
    ASSERT_NE(irp, nullptr);
    // Requests without a buffer pass a null pointer. An empty vector's data() would not be certain
    // to be null.
    io::GetNextIrpStackLocation(irp)->parameters.others.argument1 =
        buffer.empty() ? nullptr : buffer.data();
    NtStatus sent = io::CallDriver(node->pdo, irp);
    // The event, the status block and the buffer are local to this loop body. The wait makes sure
    // that the driver has finished with them before the iteration ends.
    if (sent == status::kPending) ke::WaitForSingleObject(&done, 0, 0, false, nullptr);
    EXPECT_EQ(ToU32(iosb.status), row.answer_status);
    EXPECT_EQ(buffer, row.after);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(seen.size(), layout::kRecordHeaderBytes);
    EXPECT_EQ(seen[48], MajorFunction::kInternalDeviceControl);
    EXPECT_EQ(seen[8], 0) << "a device's own request is no hub request";
    uint32_t code;
    uint32_t data_length;
    // The stack location's parameters start at byte 56 of the record, and the control code stands
    // 16 bytes into them, behind the two buffer lengths. Byte 88 holds the number of data bytes
    // that follow the header.
    memcpy(&code, seen.data() + 56 + 16, 4);
    memcpy(&data_length, seen.data() + 88, 4);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(data_length, row.sent);
    // The data behind the header must be exactly the first `sent` bytes of the caller's buffer as
    // it was before the call: 4 of the 8 in the row with the long answer, and none for reset,
    // enable and cycle.
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + layout::kRecordHeaderBytes, seen.end()),
              std::vector<uint8_t>(row.caller.begin(), row.caller.begin() + row.sent));
  }

  service_side->StopAnswering();
  ASSERT_EQ(Remove(control, 7), status::kSuccess);
  EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

}  // namespace

namespace {

// A function driver's query for the USB bus interface of a virtual device
// goes to the service; the table it gets back carries nodrak's functions,
// which answer locally or call the service with a bus call record.
class NodrakBusInterfaceTest : public NodrakTest {
 protected:
  // The interceptor is installed before the pools exist, so no request can slip past it. The wait
  // is for the named node only, since the interface can be queried as soon as the device object
  // answers.
  void SetUp() override {
    NodrakTest::SetUp();
    ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control_), status::kSuccess);
    ASSERT_EQ(Add(control_, 7), status::kSuccess);
    service_side_ = std::make_unique<DeviceService>(service_, control_);
    service_side_->Intercept([this](const std::vector<uint8_t>& request) { return Answer(request); });
    ASSERT_EQ(service_side_->SetupPools(), status::kSuccess);
    service_side_->StartAnswering();
    ASSERT_TRUE(RunClockUntil([&] { return (node_ = NodeNamed(kDeviceId)) != nullptr; }));
  }

  // If SetUp failed before the service object was made, there is nothing to remove in this order.
  // Otherwise answering stops first, so the interceptor no longer runs while the fixture is being
  // taken apart.
  void TearDown() override {
    if (service_side_) {
      service_side_->StopAnswering();
      EXPECT_EQ(Remove(control_, 7), status::kSuccess);
      EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
      EXPECT_EQ(service_->Close(control_), status::kSuccess);
    }
    NodrakTest::TearDown();
  }

  // The service's side: a version 2 table for the query, results per call.
  bool Answer(const std::vector<uint8_t>& request) {
    // Plays the service for two kinds of record: the interface query, answered with a table, and
    // the bus call, answered with results. It returns false for all others, which leaves them to
    // the fixed answers of DeviceService. Bytes 48 and 49 of a record are the major and minor
    // codes.
    uint8_t major = request[48];
    uint8_t minor = request[49];
    std::vector<uint8_t> data;
    // The GUID of the queried interface is the first thing behind the header. The length is
    // checked first, because other records may be shorter and reading a GUID from them would run
    // past their end.
    bool camera = request.size() >= layout::kRecordHeaderBytes + sizeof(Guid) &&
                  memcmp(request.data() + layout::kRecordHeaderBytes,
                         &pemk::kUsbCamdInterfaceGuid, sizeof(Guid)) == 0;
    if (major == MajorFunction::kPnp && minor == PnpMinor::kQueryInterface && camera) {
      // A camera table without CancelBulkReadWrite.
      std::vector<uint8_t> bytes(72, 0);
      uint16_t size_and_version[2] = {72, pemk::kUsbCamdVersion200};
      memcpy(bytes.data(), size_and_version, 4);
      // Marks the pointers at offsets 16, 24, 32, 40, 48 and 56 as present. The last slot of the
      // 72-byte table, at 64, stays zero; that one is CancelBulkReadWrite, which the driver must
      // then leave out of its own table.
      for (size_t offset = 16; offset < 64; offset += 8) bytes[offset] = 1;
      data = bytes;
    } else if (major == MajorFunction::kPnp && minor == PnpMinor::kQueryInterface) {
      pemk::UsbBusInterface table{};
      table.Size = 80;
      table.Version = 2;
      // The service's pointers only say which functions exist.
      std::vector<uint8_t> bytes(80, 0);
      // Takes only size and version from the structure. The loop then marks the eight functions at
      // offsets 16 to 72; a version 2 table ends at 80, so QueryBusTimeEx and QueryControllerType
      // have no place in it.
      memcpy(bytes.data(), &table, 8);
      for (size_t offset = 16; offset < 80; offset += 8) bytes[offset] = 1;
      data = bytes;
    } else if (major == pemk::kBusInterfaceCall) {
      // Everything behind the header: the fixed call block and, for some calls, the caller's bytes
      // after it. Byte 0 of the block is the call's code.
      std::vector<uint8_t> block(request.begin() + layout::kRecordHeaderBytes, request.end());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The call is noted before it is answered, so once a function has returned to the test,
        // its code is already in the list.
        calls_.push_back(block[0]);
        blocks_.push_back(block);
      }
      // Cuts the copy back to the fixed block, so the answer carries no caller bytes. The full
      // block, with those bytes, has been stored above for the test to examine.
      block.resize(pemk::kBusCallBlockBytes);
      auto put = [&block](uint32_t offset, uint32_t value) { memcpy(&block[offset], &value, 4); };
      // Results go into the block at offsets that depend on the call. Code 3 gets two versions and
      // the capabilities, code 8 a status at 20 that depends on the first argument, and codes 13
      // to 17 a status made from the code itself, so 13 returns 0xC000000D and shows which call
      // was answered.
      switch (block[0]) {
        case 3: put(4, 0x600); put(8, 0x200); put(12, 1); break;
        case 7: put(4, 1); break;
        case 8: put(20, block[4] == 0x11 ? 0 : 0xC0000001); break;
        case 13: case 14: case 15: case 16: case 17: put(4, 0xC0000000u + block[0]); break;
        case 10:
          put(4, 0x11);
          // Two 16-bit values share this word: vendor 0x8086 in the low half and device 0x1234 in
          // the high half. The next word packs four bytes, from the lowest: class 0x06, subclass
          // 0x03, revision 0x05 and programming interface 0x20.
          put(8, 0x12348086);
          put(12, 0x20050306);
          put(16, 0);
          break;
        default: break;
      }
      data = block;
    } else {
      return false;
    }
    // The answer keeps the request's header and with it the request number. Lengths, status and
    // data length are then set for the new contents, as for any other reply.
    std::vector<uint8_t> answer(request.begin(), request.begin() + layout::kRecordHeaderBytes);
    answer.insert(answer.end(), data.begin(), data.end());
    auto length = static_cast<uint32_t>(answer.size());
    auto data_length = static_cast<uint32_t>(data.size());
    uint32_t success = 0;
    memcpy(answer.data() + layout::kTotalLengthOffset, &length, 4);
    memcpy(answer.data() + layout::kLengthOffset, &length, 4);
    memcpy(answer.data() + 24, &success, 4);
    memcpy(answer.data() + 88, &data_length, 4);
    service_side_->Reply(std::move(answer));
    return true;
  }

  // Sends IRP_MN_QUERY_INTERFACE to the virtual device as a function driver does.
  NtStatus Query(const Guid& type, uint16_t size, uint16_t version, void* interface) {
    // Uses the device control builder because it ties the event and the status block to the
    // request, then turns the stack location into a plug and play query. The request is freed by
    // its completion, so the result is read from the status block only.
    Event done;
    ke::InitializeEvent(&done, EventType::kNotification, false);
    IoStatusBlock iosb{};
    Irp* irp = io::BuildDeviceIoControlRequest(0, node_->pdo, nullptr, 0, nullptr, 0, false,
                                               &done, &iosb);
    if (!irp) return status::kInsufficientResources;
    IoStackLocation* stack = io::GetNextIrpStackLocation(irp);
    stack->major_function = MajorFunction::kPnp;
    stack->minor_function = PnpMinor::kQueryInterface;
    stack->parameters.query_interface.interface_type = &type;
    stack->parameters.query_interface.size = size;
    stack->parameters.query_interface.version = version;
    stack->parameters.query_interface.interface = interface;
    // The status a query carries until somebody answers it. A type nobody knows must come back
    // with exactly this value, and a test below relies on that.
    irp->io_status.status = status::kNotSupported;
    if (io::CallDriver(node_->pdo, irp) == status::kPending) {
      ke::WaitForSingleObject(&done, 0, 0, false, nullptr);
    }
    return iosb.status;
  }

  // Takes the lock itself and returns a copy. A test that already holds `mutex_` must not call it,
  // since the mutex cannot be taken twice by the same thread.
  std::vector<uint8_t> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  Handle control_ = nullptr;
  std::unique_ptr<DeviceService> service_side_;
  const PnpManager::DevNode* node_ = nullptr;
  // Guards the two lists below, which are filled by the thread that answers for the service and
  // read by the test.
  std::mutex mutex_;
  std::vector<uint8_t> calls_;  // call codes the service received
  std::vector<std::vector<uint8_t>> blocks_;  // their blocks and the bytes after them
};

// The caller asks for version 3 while the service knows only version 2. The driver fills the
// larger table with its own functions, leaves out what the service lacks, and answers part of the
// calls itself. The list of calls that reached the service tells the two kinds apart.
TEST_F(NodrakBusInterfaceTest, AVersion3CallerOfAVersion2ServiceGetsTheDriversFunctions) {
  pemk::UsbBusInterface bus{};
  ASSERT_EQ(Query(pemk::kUsbBusInterfaceGuid, sizeof(bus), 3, &bus), status::kSuccess);
  EXPECT_EQ(bus.Version, 3);
  EXPECT_EQ(bus.Size, 96);
  // The context is the virtual device's own PDO, and every function of the table expects it back
  // as its first argument.
  EXPECT_EQ(bus.BusContext, node_->pdo);
  // The service's table had no QueryBusTimeEx; QueryControllerType comes
  // with version 3 whatever the service had.
  EXPECT_EQ(bus.QueryBusTimeEx, nullptr);
  ASSERT_NE(bus.QueryControllerType, nullptr);
  bus.InterfaceReference(bus.BusContext);

  uint32_t frame = 0;
  EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), status::kSuccess);
  // The driver's own frame counter starts at 2000 with its first reading, so the value does not
  // depend on the service or on how long the test has been running.
  EXPECT_EQ(frame, 2000u);
  EXPECT_EQ(bus.SubmitIsoOutUrb(bus.BusContext, nullptr), status::kNotSupported);
  EXPECT_EQ(bus.QueryBusInformation(bus.BusContext, 0, nullptr, nullptr, nullptr),
            status::kNotSupported);
  EXPECT_THAT(Calls(), IsEmpty());  // none of those left the machine

  pemk::UsbdVersionInformation version{};
  uint32_t capabilities = 0;
  bus.GetUSBDIVersion(bus.BusContext, &version, &capabilities);
  EXPECT_EQ(version.UsbdiVersion, 0x600u);
  EXPECT_EQ(version.SupportedUsbVersion, 0x200u);
  EXPECT_EQ(capabilities, 1u);
  EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
  // The first argument decides the scripted result: 0x11 gives success and 0x12 a failure. Two
  // different results show that the service's status is returned and not a fixed one.
  EXPECT_EQ(bus.EnumLogEntry(bus.BusContext, 0x11, 2, 3, 4), status::kSuccess);
  EXPECT_EQ(ToU32(bus.EnumLogEntry(bus.BusContext, 0x12, 2, 3, 4)), 0xC0000001u);
  uint32_t options = 0;
  uint16_t vendor = 0, device = 0;
  uint8_t class_code = 0, subclass = 0, revision = 0, prog_if = 0;
  EXPECT_EQ(bus.QueryControllerType(bus.BusContext, &options, &vendor, &device, &class_code,
                                    &subclass, &revision, &prog_if),
            status::kSuccess);
  EXPECT_EQ(options, 0x11u);
  EXPECT_EQ(vendor, 0x8086);
  EXPECT_EQ(device, 0x1234);
  EXPECT_EQ(class_code, 0x06);
  EXPECT_EQ(subclass, 0x03);
  EXPECT_EQ(revision, 0x05);
  EXPECT_EQ(prog_if, 0x20);
  // A caller may leave out any of the results. The question is still sent, which accounts for the
  // second 10 in the list of calls below.
  EXPECT_EQ(bus.QueryControllerType(bus.BusContext, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
            status::kSuccess);

  // Above PASSIVE_LEVEL nothing is sent.
  Irql old = 0;
  // A call to the service has to wait for its answer, which is not allowed at this level. The
  // functions must notice that and fall back on a local answer: "no" for the speed and "not
  // supported" for the controller type.
  ke::RaiseIrql(kDispatchLevel, &old);
  bool high_speed = bus.IsDeviceHighSpeed(bus.BusContext);
  NtStatus controller = bus.QueryControllerType(bus.BusContext, &options, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
  // Lowered before the checks, so that the assertions do not run at the raised level.
  ke::LowerIrql(old);
  EXPECT_FALSE(high_speed);
  EXPECT_EQ(controller, status::kNotSupported);
  // Six calls for the whole test: version, speed, two log entries and two controller queries made
  // at the low level. The two made at the raised level are missing, which shows that nothing was
  // sent for them.
  EXPECT_THAT(Calls(), ElementsAre(3, 7, 8, 8, 10, 10));
}

// Unlike the bus interface above, this one passes even reference and dereference on to the
// service. The test calls each function once and then examines the stored blocks to see how the
// arguments were packed.
TEST_F(NodrakBusInterfaceTest, TheCameraInterfaceCarriesTheDriversFunctionsWhichCallTheService) {
  pemk::UsbCamdInterface camera{};
  ASSERT_EQ(Query(pemk::kUsbCamdInterfaceGuid, sizeof(camera), 0x200, &camera), status::kSuccess);
  EXPECT_EQ(camera.Version, pemk::kUsbCamdVersion200);
  EXPECT_EQ(camera.Size, 72);
  EXPECT_EQ(camera.Context, node_->pdo);
  EXPECT_EQ(camera.CancelBulkReadWrite, nullptr) << "the service's table had none";
  ASSERT_NE(camera.SetIsoPipeState, nullptr);

  camera.InterfaceReference(camera.Context);
  camera.InterfaceDereference(camera.Context);
  uint8_t event[6] = {1, 2, 3, 4, 5, 6};
  int complete = 0;
  int context = 0;
  // The last argument is 7 on purpose. It is a yes-or-no value for the receiver, and the block
  // must carry it as 1, which is checked at offset 20 below.
  EXPECT_EQ(ToU32(camera.WaitOnDeviceEvent(camera.Context, 2, event, sizeof(event), &complete,
                                           &context, 7)),
            0xC000000Du);
  uint8_t bulk[4] = {9, 8, 7, 6};
  EXPECT_EQ(ToU32(camera.BulkReadWrite(camera.Context, 3, bulk, sizeof(bulk), nullptr, nullptr)),
            0xC000000Eu);
  // The first word of a stream request is its own length in bytes. It says 12, so all three words
  // must travel behind the call block.
  uint32_t stream_request[3] = {12, 0xAABBCCDD, 0x11223344};
  EXPECT_EQ(ToU32(camera.SetVideoFormat(camera.Context, stream_request)), 0xC0000011u);
  EXPECT_EQ(ToU32(camera.SetIsoPipeState(camera.Context, 1)), 0xC000000Fu);
  // The codes in the order of the calls above: 11 and 12 for the reference pair, then 13, 14, 17
  // for SetVideoFormat and 15 for SetIsoPipeState. The indexes used with `blocks_` below follow
  // this order.
  EXPECT_THAT(Calls(), ElementsAre(11, 12, 13, 14, 17, 15));

  auto word = [](const std::vector<uint8_t>& block, size_t offset) {
    uint64_t value = 0;
    memcpy(&value, block.data() + offset, 4);
    return value;
  };
  // The caller's bytes that follow the fixed part of a call. Empty when the call had none.
  auto tail = [](const std::vector<uint8_t>& block) {
    return std::vector<uint8_t>(block.begin() + pemk::kBusCallBlockBytes, block.end());
  };
  // Taken only now, after the last use of Calls(), which locks the same mutex. It is held while
  // the references into `blocks_` are in use.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<uint8_t>& wait = blocks_[2];
  EXPECT_EQ(word(wait, 4), 2u);
  EXPECT_EQ(word(wait, 8), sizeof(event));
  EXPECT_EQ(word(wait, 20), 1u) << "loop-back travels as 0 or 1";
  uint64_t pointers[2];
  // Two 8-byte pointers at offsets 24 and 32. They are passed as plain numbers for the service to
  // hand back, so the addresses must arrive unchanged.
  memcpy(pointers, wait.data() + 24, 16);
  EXPECT_EQ(pointers[0], reinterpret_cast<uintptr_t>(&complete));
  EXPECT_EQ(pointers[1], reinterpret_cast<uintptr_t>(&context));
  EXPECT_EQ(tail(wait), std::vector<uint8_t>(event, event + sizeof(event)));
  EXPECT_EQ(word(blocks_[3], 4), 3u);
  EXPECT_EQ(tail(blocks_[3]), std::vector<uint8_t>(bulk, bulk + sizeof(bulk)));
  EXPECT_EQ(word(blocks_[4], 4), 12u);
  EXPECT_EQ(tail(blocks_[4]).size(), 12u);
  EXPECT_EQ(word(blocks_[5], 4), 1u);
}

TEST_F(NodrakBusInterfaceTest, TheCameraInterfaceIsNeverWrittenPastTheCallersSize) {
  pemk::UsbCamdInterface camera{};
  // The fill pattern makes any write visible, including zeros written where the table would go on.
  memset(&camera, 0xEE, sizeof(camera));
  // The caller offers 56 of the 72 bytes, which is enough up to and including SetVideoFormat. The
  // two pointers behind it, 16 bytes, must keep their 0xEE, while the functions that did fit have
  // to work.
  ASSERT_EQ(Query(pemk::kUsbCamdInterfaceGuid, 56, 0x200, &camera), status::kSuccess);
  EXPECT_EQ(camera.Context, node_->pdo);
  ASSERT_NE(camera.SetVideoFormat, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&camera);
  EXPECT_EQ(std::vector<uint8_t>(bytes + 56, bytes + 72), std::vector<uint8_t>(16, 0xEE));
  uint32_t stream_request[1] = {4};
  EXPECT_EQ(ToU32(camera.SetVideoFormat(camera.Context, stream_request)), 0xC0000011u);
}

// Three kinds of query that must not reach the service: the location interface, which the driver
// fills itself, the same with too small a table, and a type nobody here knows.
TEST_F(NodrakBusInterfaceTest, TheLocationInterfaceIsAnsweredHereAndOtherTypesKeepTheirStatus) {
  pemk::PnpLocationInterface location{};
  ASSERT_EQ(Query(pemk::kLocationInterfaceGuid, sizeof(location), 1, &location), status::kSuccess);
  EXPECT_EQ(location.Size, 40);
  EXPECT_EQ(location.Context, node_->pdo);
  Wchar* strings = nullptr;
  ASSERT_EQ(location.GetLocationString(location.Context, &strings), status::kSuccess);
  ASSERT_NE(strings, nullptr);
  // The result is a list of strings: "USB(1)" with its terminator and one more zero to end the
  // list, 8 characters in all. Both sides are built with an explicit length, because a plain
  // conversion would stop at the first zero.
  EXPECT_EQ(std::u16string(strings, 8), std::u16string(u"USB(1)\0\0", 8));
  // The string was allocated for the caller, who has to free it.
  ex::FreePool(strings);

  pemk::PnpLocationInterface small{};
  // 32 bytes are fewer than the 40 the table needs. The query keeps the status it started with,
  // and the caller's table is not touched, as the null pointer after it shows.
  EXPECT_EQ(Query(pemk::kLocationInterfaceGuid, 32, 1, &small), status::kNotSupported);
  EXPECT_EQ(small.GetLocationString, nullptr);
  const Guid other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  uint8_t table[64] = {};
  EXPECT_EQ(Query(other, sizeof(table), 1, table), status::kNotSupported);
  for (const DeviceService::Seen& seen : service_side_->seen()) {
    EXPECT_NE(seen.minor, PnpMinor::kQueryInterface);
  }
}

}  // namespace

namespace {

// The virtual device's URB forwarding rules, seen from a function driver:
// the test sends URBs straight to the virtual device and plays the service,
// answering each record when the case says.
class NodrakRulesTest : public NodrakUrbTest {
 protected:
  // Pipes of the device's interfaces (interface 0 of class `klass`, and a
  // printer interface 1).
  static constexpr uint64_t kBulkIn = 0xB1BE000000000181;
  // The low byte of a handle repeats the endpoint address it stands for, which makes a record easy
  // to read: 0x02 here is an OUT pipe of endpoint 2. No IN pipe has the number 2, and the bulk OUT
  // rule depends on that.
  static constexpr uint64_t kBulkOut = 0xB1BE000000000202;
  static constexpr uint64_t kInterruptIn = 0xB1BE000000000383;
  // Endpoints 0x04 and 0x84 share the number 4 and differ only in direction. An OUT transfer on
  // such a pair follows another waiting rule than one on kBulkOut.
  static constexpr uint64_t kPairedOut = 0xB1BE000000000404;
  static constexpr uint64_t kPairedIn = 0xB1BE000000000484;
  static constexpr uint64_t kPrinterOut = 0xB1BE000000000506;
  // Never announced in an interface, so the driver finds no pipe for it and has to use its rule
  // for unknown pipes.
  static constexpr uint64_t kUnknownPipe = 0xB1BE0000000009FF;

  // One URB sent to the virtual device and what became of it.
  struct Sent {
    // Large enough for any URB at first; NewUrb cuts it down to the length the URB declares. The
    // request holds the address of these bytes, so they must not be reallocated once it has been
    // prepared.
    std::vector<uint8_t> urb_bytes = std::vector<uint8_t>(sizeof(usb::Urb));
    std::vector<uint8_t> buffer;
    Irp* irp = nullptr;
    std::thread sender;
    // `returned` means that the call into the driver is over, `completed` that the request is.
    // Most rules are about the order of these two: a pending request returns first and completes
    // later.
    std::atomic<bool> returned{false};
    std::atomic<bool> completed{false};
    NtStatus result = status::kUnsuccessful;     // what the call returned
    NtStatus completion = status::kUnsuccessful;  // what the request completed with
    bool pending_returned = false;
    usb::Urb* urb() { return reinterpret_cast<usb::Urb*>(urb_bytes.data()); }
  };

  void TearDown() override {
    // Sender threads are joined before anything is taken away, since they use the device and the
    // entries of `sent_`. A request that never completed still belongs to the driver, so only
    // completed ones are freed.
    for (auto& sent : sent_) {
      if (sent->sender.joinable()) sent->sender.join();
      if (sent->irp && sent->completed) io::FreeIrp(sent->irp);
    }
    // A test that removed the device itself sets the handle to null, and this part is then
    // skipped. The service side may be missing as well, in tests that never set up the pools.
    if (control_) {
      if (service_side_) service_side_->StopAnswering();
      EXPECT_EQ(Remove(control_, 7), status::kSuccess);
      EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
      EXPECT_EQ(service_->Close(control_), status::kSuccess);
    }
    NodrakUrbTest::TearDown();
  }

  // Adds the device with the driver's "Parameters" as they stand; its
  // device object takes requests at once, before the service has set the
  // pools up.
  void AddDevice() {
    // Settings that the driver reads for a device must be written before this runs. A test that
    // needs other values calls SetParameter first and StartDevice afterwards.
    ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control_), status::kSuccess);
    ASSERT_EQ(Add(control_, 7), status::kSuccess);
    void* pdo = kernel().objects().LookupName(u"\\Device\\USBPDO-0");
    ASSERT_NE(pdo, nullptr);
    // The reference is given back at once, so `pdo_` does not keep the device alive. It can be
    // used until the device is removed.
    kernel().objects().Dereference(pdo);
    pdo_ = static_cast<DeviceObject*>(pdo);
    // Remembers which image the test thread runs as. The sender threads take on the same identity
    // before they call into the driver.
    image_ = thread::CurrentImage();
  }

  // Sets the pools up; the scripted service answers plug and play from its
  // table and keeps every other record for the test to answer.
  // `intercept` sees every request first and answers those it returns
  // true for.
  void ServeDevice(std::function<bool(const std::vector<uint8_t>&)> intercept = nullptr) {
    // Records that neither the interceptor nor the plug and play table answers are kept in arrival
    // order. The callback runs on the service's thread, hence the lock.
    service_side_ = std::make_unique<DeviceService>(
        service_, control_, 8192, [this](const std::vector<uint8_t>& record) {
          std::lock_guard<std::mutex> lock(records_mutex_);
          records_.push_back(record);
        });
    // Has to happen before the pools are set up: the very first id query follows soon after, and
    // tests that shape the ids depend on seeing it.
    if (intercept) service_side_->Intercept(std::move(intercept));
    ASSERT_EQ(service_side_->SetupPools(), status::kSuccess);
    service_side_->StartAnswering();
    ASSERT_TRUE(RunClockUntil([&] {
      const PnpManager::DevNode* node = NodeNamed(kDeviceId);
      return node && node->started;
    })) << DumpLog();
    EXPECT_EQ(pdo_, NodeNamed(kDeviceId)->pdo);
  }

  // The service's answer to `request`: its header, `data` and `status`.
  static std::vector<uint8_t> AnswerOf(const std::vector<uint8_t>& request,
                                       const std::vector<uint8_t>& data, uint32_t status_code = 0) {
    // Example with 10 data bytes: the answer is the 96-byte header and the data, both length
    // fields say 106 and the field at byte 88 says 10. The number in the copied header leads the
    // driver to the waiting request.
    std::vector<uint8_t> answer(request.begin(), request.begin() + layout::kRecordHeaderBytes);
    answer.insert(answer.end(), data.begin(), data.end());
    auto length = static_cast<uint32_t>(answer.size());
    auto data_length = static_cast<uint32_t>(data.size());
    memcpy(answer.data() + layout::kTotalLengthOffset, &length, 4);
    memcpy(answer.data() + layout::kLengthOffset, &length, 4);
    memcpy(answer.data() + 24, &status_code, 4);
    memcpy(answer.data() + 88, &data_length, 4);
    return answer;
  }

  // Adds the device and serves it, its interfaces selected.
  void StartDevice() {
    // The rules depend on the type and class of a pipe, and the driver learns both only from the
    // answers to interface selections. Without the two selections below, all pipes would count as
    // unknown.
    AddDevice();
    ServeDevice();
    // The interfaces the rules look pipes up in.
    SelectInterface(0, 0xFF,
                    {{0x81, usb::PipeType::kBulk, kBulkIn},
                     {0x02, usb::PipeType::kBulk, kBulkOut},
                     {0x83, usb::PipeType::kInterrupt, kInterruptIn},
                     {0x04, usb::PipeType::kBulk, kPairedOut},
                     {0x84, usb::PipeType::kBulk, kPairedIn}});
    SelectInterface(1, 0x07, {{0x06, usb::PipeType::kBulk, kPrinterOut}});
  }

  struct Pipe {
    uint8_t endpoint;
    uint32_t type;
    uint64_t handle;
  };

  void SelectInterface(uint8_t number, uint8_t klass, const std::vector<Pipe>& pipes) {
    Sent* select = NewUrb(usb::UrbFunction::kSelectInterface, 0, 0);
    // A selection consists of 32 bytes of request, 24 of interface data and 24 per pipe. Five
    // pipes give 176 bytes, of which 144 belong to the interface part that starts at offset 32.
    auto length = static_cast<uint16_t>(32 + 24 + 24 * pipes.size());
    // Replaces the storage NewUrb made, which is allowed only because the request has not been
    // prepared yet. Everything after this goes through urb() again to get the new address.
    select->urb_bytes.assign(length, 0);
    select->urb()->hdr.length = length;
    select->urb()->hdr.function = usb::UrbFunction::kSelectInterface;
    usb::InterfaceInformation& info = select->urb()->select_interface.interface;
    info.length = static_cast<uint16_t>(length - 32);
    info.interface_number = number;
    Send(select);
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    std::vector<uint8_t> urb(record.begin() + 96, record.begin() + 96 + length);
    // The answer is the request's own URB with the results filled in, as a real host controller
    // would do it. The interface part starts 32 bytes into it and has room for as many pipes as
    // the length allowed.
    auto* answered = reinterpret_cast<usb::InterfaceInformation*>(urb.data() + 32);
    answered->klass = klass;
    answered->number_of_pipes = static_cast<uint32_t>(pipes.size());
    for (size_t i = 0; i < pipes.size(); ++i) {
      answered->pipes[i].endpoint_address = pipes[i].endpoint;
      answered->pipes[i].pipe_type = pipes[i].type;
      answered->pipes[i].pipe_handle = pipes[i].handle;
    }
    Reply(record, urb);
    // The driver notes the pipes while it handles this answer. Returning earlier would let the
    // next URB be judged before its pipe is known.
    ASSERT_TRUE(Until([&] { return select->completed.load(); }));
    EXPECT_EQ(select->completion, status::kSuccess);
  }

  // A transfer URB of `function`; IN when `flags` has the direction bit.
  Sent* NewUrb(uint16_t function, uint32_t flags, uint32_t length, uint64_t pipe = 0) {
    // Held by pointer, because the completion routine and the sender thread keep the address of
    // the entry while the vector may grow and move its elements.
    sent_.push_back(std::make_unique<Sent>());
    Sent* sent = sent_.back().get();
    // The fill byte shows later which part of the buffer was written by an answer.
    sent->buffer.assign(length, 0x5A);
    usb::Urb* urb = sent->urb();
    bool bulk = function == usb::UrbFunction::kBulkOrInterruptTransfer;
    bool frame = function == usb::UrbFunction::kGetCurrentFrameNumber;
    bool isochronous = function == usb::UrbFunction::kIsochTransfer;
    // Without a descriptor: the device is unconfigured.
    bool configuration = function == usb::UrbFunction::kSelectConfiguration;
    // The structure, and with it the length, depends on the function. Whatever is not bulk,
    // isochronous, frame number or configuration uses the layout of a control request for a vendor
    // or class.
    urb->hdr.length = static_cast<uint16_t>(
        bulk            ? sizeof(usb::UrbBulkOrInterruptTransfer)
        : isochronous   ? sizeof(usb::UrbIsochTransfer)
        : frame         ? sizeof(usb::UrbGetCurrentFrameNumber)
        : configuration ? sizeof(usb::UrbSelectConfiguration)
                        : sizeof(usb::UrbControlVendorOrClassRequest));
    urb->hdr.function = function;
    // A frame number request and a configuration request have no transfer fields at these places,
    // so writing them would damage other data or run past the end.
    if (!frame && !configuration) {
      urb->transfer.transfer_flags = flags;
      urb->transfer.transfer_buffer_length = length;
      urb->transfer.transfer_buffer = length ? sent->buffer.data() : nullptr;
    }
    if (bulk) urb->bulk.pipe_handle = pipe;
    if (isochronous) {
      urb->isoch.number_of_packets = 1;
      urb->isoch.iso_packet[0].length = length;
    }
    // Exactly as long as the URB says, so a read past it is caught.
    sent->urb_bytes = std::vector<uint8_t>(sent->urb_bytes.begin(),
                                           sent->urb_bytes.begin() + urb->hdr.length);
    // The assignment above moved the bytes to new storage, so the local `urb` is no longer valid.
    // Callers get the current address from sent->urb().
    return sent;
  }

  // The results are stored first and `completed` last, so a test thread that sees the flag may
  // read the other members. The return value keeps the request from being freed, which TearDown
  // does later.
  static NtStatus Completed(DeviceObject*, Irp* irp, void* context) {
    auto* sent = static_cast<Sent*>(context);
    sent->completion = irp->io_status.status;
    sent->pending_returned = irp->pending_returned;
    sent->completed = true;
    return status::kMoreProcessingRequired;  // the test frees it
  }

  void Prepare(Sent* sent) {
    sent->irp = io::AllocateIrp(static_cast<int8_t>(pdo_->stack_size + 1), false);
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->major_function = MajorFunction::kInternalDeviceControl;
    next->parameters.device_io_control.io_control_code = usb::kIoctlInternalSubmitUrb;
    // From here on the request contains the URB's address. The bytes may still be changed in
    // place, but not replaced by a new vector.
    next->parameters.others.argument1 = sent->urb();
    io::SetCompletionRoutine(sent->irp, &NodrakRulesTest::Completed, sent, true, true, true);
  }

  // A request of the device's own that is not an URB: internal control
  // `code` with `argument` as its first argument.
  Sent* NewInternalRequest(uint32_t code, void* argument) {
    // The request is already prepared when this returns, so it has to be sent with Start or
    // directly. Send would prepare it a second time and lose the first request.
    sent_.push_back(std::make_unique<Sent>());
    Sent* sent = sent_.back().get();
    Prepare(sent);
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    // Clears what Prepare wrote for an URB, so that no old field can be taken for an argument of
    // the new request.
    next->parameters = {};
    next->parameters.device_io_control.io_control_code = code;
    next->parameters.others.argument1 = argument;
    return sent;
  }

  // A plug and play request that came down with `carried` as its status.
  Sent* NewPnpRequest(uint8_t minor, NtStatus carried) {
    // As with the internal requests, the result is ready for Start. The status is set after the
    // preparation, since that is the value under test when a driver leaves the request's status
    // alone.
    sent_.push_back(std::make_unique<Sent>());
    Sent* sent = sent_.back().get();
    Prepare(sent);
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->major_function = MajorFunction::kPnp;
    next->minor_function = minor;
    next->parameters = {};
    sent->irp->io_status.status = carried;
    return sent;
  }

  // Sends from a thread of its own (the call may wait for the answer).
  void Send(Sent* sent) {
    Prepare(sent);
    Start(sent);
  }

  // Sends a request already made from a thread of its own.
  void Start(Sent* sent) {
    sent->sender = std::thread([this, sent] {
      // The identity belongs to a thread, so each new sender has to set it before it enters the
      // driver.
      thread::SetImage(image_);
      sent->result = io::CallDriver(pdo_, sent->irp);
      // Set after `result`. A test waits for this flag before it compares what the call returned.
      sent->returned = true;
    });
  }

  // Sends at DISPATCH_LEVEL from the test thread (the call never waits).
  void SendAtDispatch(Sent* sent) {
    Prepare(sent);
    Irql old = 0;
    // The level applies to the calling thread, which is why this variant sends from the test's own
    // thread. If the driver waited here, the test would hang or be reported, since nobody else
    // could send the answer.
    ke::RaiseIrql(kDispatchLevel, &old);
    sent->result = io::CallDriver(pdo_, sent->irp);
    ke::LowerIrql(old);
    sent->returned = true;
  }

  // Real-time bound for what the driver's threads do; the kernel clock
  // stands still meanwhile.
  static bool Until(const std::function<bool()>& done) {
    // The condition is tried before the time is checked, so something already true succeeds at
    // once. False after ten seconds means that the driver did not get there without the simulated
    // clock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // True when the call is still under way a little after its record came.
  static bool StillWaiting(Sent* sent) {
    // Gives a wrong early return 20 ms of real time to show itself. The flag is read after the
    // pause, so a call that returned meanwhile is seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !sent->returned;
  }

  // Takes the oldest kept record and removes it, waiting for one if need be. An empty result means
  // that none came within the time limit, so tests check for it before they read fixed offsets.
  std::vector<uint8_t> NextRecord() {
    std::vector<uint8_t> record;
    Until([&] {
      std::lock_guard<std::mutex> lock(records_mutex_);
      if (records_.empty()) return false;
      record = records_.front();
      records_.erase(records_.begin());
      return true;
    });
    return record;
  }

  // Used at the end of a test to show that nothing was sent beyond what was expected. It does not
  // wait, so tests pause first when a stray record could still be on its way.
  size_t RecordsWaiting() {
    std::lock_guard<std::mutex> lock(records_mutex_);
    return records_.size();
  }

  static uint32_t Field(const std::vector<uint8_t>& record, uint32_t offset) {
    uint32_t value = 0;
    memcpy(&value, record.data() + offset, 4);
    return value;
  }
  // The number the driver gave the request. An answer or a cancel notice carries the same one.
  static uint32_t Number(const std::vector<uint8_t>& record) { return Field(record, 20); }
  static uint8_t Flags(const std::vector<uint8_t>& record) { return record[16]; }

  // Answers `record` with `urb` (its own URB when empty) and `bytes` after
  // it; a transfer URB reports their count.
  void Reply(const std::vector<uint8_t>& record, std::vector<uint8_t> urb,
             const std::vector<uint8_t>& bytes = {}, uint32_t status_code = 0) {
    if (urb.empty()) {
      // The URB starts at byte 96 with its own length in two bytes, low byte first. Taking the
      // length from there cuts the URB off exactly, without the data that may follow it.
      uint16_t length = static_cast<uint16_t>(record[96] | record[97] << 8);
      urb.assign(record.begin() + 96, record.begin() + 96 + length);
      auto* answered = reinterpret_cast<usb::Urb*>(urb.data());
      // In a transfer URB the length field tells how much was moved, so it is set to the size of
      // the answer's bytes. A selection has other data at that place, and short URBs do not reach
      // that far.
      if (answered->hdr.function != usb::UrbFunction::kSelectInterface &&
          length >= sizeof(usb::UrbBulkOrInterruptTransfer)) {
        answered->transfer.transfer_buffer_length = static_cast<uint32_t>(bytes.size());
      }
    }
    std::vector<uint8_t> answer(record.begin(), record.begin() + 96);
    std::vector<uint8_t> data = urb;
    data.insert(data.end(), bytes.begin(), bytes.end());
    // The data part is the URB followed by the transferred bytes. With an URB of 128 bytes and 3
    // bytes of data the lengths would be 227 and the data length 131.
    auto length = static_cast<uint32_t>(96 + data.size());
    auto data_length = static_cast<uint32_t>(data.size());
    memcpy(answer.data() + layout::kTotalLengthOffset, &length, 4);
    memcpy(answer.data() + layout::kLengthOffset, &length, 4);
    memcpy(answer.data() + 24, &status_code, 4);
    memcpy(answer.data() + 88, &data_length, 4);
    answer.insert(answer.end(), data.begin(), data.end());
    service_side_->Reply(answer);
  }

  Handle control_ = nullptr;
  std::unique_ptr<DeviceService> service_side_;
  DeviceObject* pdo_ = nullptr;
  Image* image_ = nullptr;
  std::vector<std::unique_ptr<Sent>> sent_;
  std::mutex records_mutex_;
  std::vector<std::vector<uint8_t>> records_;
};

// What the sender sees of one URB, by the rules of its kind and pipe.
enum class Seen {
  kPendsAtOnce,    // STATUS_PENDING before the service answers
  kWaits,          // returns the answer's status once it comes
  kManualPending,  // waits, then STATUS_PENDING once a worker completed it
  kLocal,          // STATUS_SUCCESS at once; the service gets a copy to run
};

struct RuleRow {
  // The text is what a failing row is reported under; function, flags and pipe go unchanged into
  // NewUrb.
  const char* what;
  uint16_t function;
  uint32_t flags;
  uint64_t pipe;
  Seen seen;
};

constexpr uint32_t kIn = usb::TransferFlags::kDirectionIn;
constexpr uint32_t kShortOk = usb::TransferFlags::kShortTransferOk;

// With every tuning value at its default.
TEST_F(NodrakRulesTest, EachUrbWaitsPendsOrCompletesHereByItsRule) {
  // Sends one URB per rule and watches the order of events: what the service gets, whether the
  // call is back before the answer, and what the call and the request finally report.
  StartDevice();
  using F = usb::UrbFunction;
  // The rows come in pairs that differ in one thing. Bulk OUT waits plainly on the printer's pipe
  // and ends as pending on an ordinary one, and the flag that allows short transfers turns a
  // vendor IN from pending at once into waiting first.
  const RuleRow rows[] = {
      {"bulk OUT, USB 2.0, no paired IN", F::kBulkOrInterruptTransfer, 0, kBulkOut,
       Seen::kManualPending},
      {"bulk IN", F::kBulkOrInterruptTransfer, kIn, kBulkIn, Seen::kPendsAtOnce},
      {"interrupt IN", F::kBulkOrInterruptTransfer, kIn, kInterruptIn, Seen::kPendsAtOnce},
      {"printer bulk OUT", F::kBulkOrInterruptTransfer, 0, kPrinterOut, Seen::kWaits},
      {"bulk on an unknown pipe", F::kBulkOrInterruptTransfer, 0, kUnknownPipe, Seen::kWaits},
      {"vendor OUT", F::kVendorDevice, 0, 0, Seen::kLocal},
      {"vendor IN", F::kVendorDevice, kIn, 0, Seen::kPendsAtOnce},
      {"vendor IN, short transfer ok", F::kVendorInterface, kIn | kShortOk, 0,
       Seen::kManualPending},
      {"class IN", F::kClassInterface, kIn, 0, Seen::kPendsAtOnce},
      {"control IN", F::kControlTransfer, kIn, 0, Seen::kPendsAtOnce},
      {"control OUT", F::kControlTransfer, 0, 0, Seen::kManualPending},
      {"descriptor", F::kGetDescriptorFromDevice, kIn, 0, Seen::kWaits},
      {"frame number at PASSIVE_LEVEL", F::kGetCurrentFrameNumber, 0, 0, Seen::kWaits},
  };
  for (const RuleRow& row : rows) {
    SCOPED_TRACE(row.what);
    Sent* sent = NewUrb(row.function, row.flags, 8, row.pipe);
    Send(sent);
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    // Byte 2 of the URB is the low byte of its function code, which is enough to tell the
    // functions used here apart.
    EXPECT_EQ(record[96 + 2], row.function);
    if (row.seen == Seen::kLocal) {
      ASSERT_TRUE(Until([&] { return sent->completed.load(); }));
      sent->sender.join();
      EXPECT_EQ(sent->result, status::kSuccess);
      EXPECT_FALSE(sent->pending_returned);
      // The copy is marked as needing no answer. The request is already finished, so the loop
      // sends none and goes on with the next row.
      EXPECT_EQ(Flags(record), IRP_SAVE_X64 | IRP_SAVE_NO_ANSWER);
      continue;
    }
    EXPECT_EQ(Flags(record), IRP_SAVE_X64);
    if (row.seen == Seen::kPendsAtOnce) {
      // The service has the record but has not answered. A call that returns now did not wait, and
      // the request must still be open.
      ASSERT_TRUE(Until([&] { return sent->returned.load(); }));
      EXPECT_EQ(sent->result, status::kPending);
      EXPECT_FALSE(sent->completed);
    } else {
      EXPECT_TRUE(StillWaiting(sent));
    }
    std::vector<uint8_t> bytes = row.flags & kIn ? std::vector<uint8_t>{1, 2, 3} : std::vector<uint8_t>{};
    // IN requests asked for 8 bytes and get 3, so the check on the length field below shows that
    // the count comes from the answer.
    Reply(record, {}, bytes);
    ASSERT_TRUE(Until([&] { return sent->completed.load() && sent->returned.load(); }));
    sent->sender.join();
    EXPECT_EQ(sent->completion, status::kSuccess);
    bool pends = row.seen != Seen::kWaits;
    // This is where the two waiting kinds differ. Both wait for the answer, but one returns its
    // status directly while the other reports pending, and then the request must also carry the
    // pending mark.
    EXPECT_EQ(sent->result, pends ? status::kPending : status::kSuccess);
    EXPECT_EQ(sent->pending_returned, pends);
    if (row.flags & kIn) {
      EXPECT_EQ(sent->buffer[0], 1);
      if (row.function != F::kGetCurrentFrameNumber) {
        EXPECT_EQ(sent->urb()->transfer.transfer_buffer_length, 3u);
      }
    }
  }
  // At DISPATCH_LEVEL the sender never waits, whatever the rule says.
  Sent* raised = NewUrb(usb::UrbFunction::kGetDescriptorFromDevice, kIn, 8);
  SendAtDispatch(raised);
  // The same function waited when it was sent at the low level. At this level it has to come back
  // as pending and complete when the answer arrives.
  EXPECT_EQ(raised->result, status::kPending);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_FALSE(record.empty());
  Reply(record, {}, {4});
  ASSERT_TRUE(Until([&] { return raised->completed.load(); }));
  EXPECT_EQ(raised->completion, status::kSuccess);
  EXPECT_EQ(RecordsWaiting(), 0u);
}

// Waits that count down in 8 ms ticks of the kernel clock, then pend; the
// answer still completes the request afterwards.
TEST_F(NodrakRulesTest, WaitsCountDownInTicksAndThenPend) {
  // Both values are written before the device is added. Together they let a bulk IN wait, but only
  // for 25 ticks.
  SetParameter(u"BulkInNotPending", 1);
  SetParameter(u"BulkInDeferredPending", 25);
  StartDevice();
  struct Row {
    const char* what;
    uint16_t function;
    uint32_t flags;
    uint64_t pipe;
    int ticks;
  };
  using F = usb::UrbFunction;
  const Row rows[] = {
      {"bulk OUT beside an IN pipe of its endpoint number", F::kBulkOrInterruptTransfer, 0,
       kPairedOut, 10},
      {"bulk IN under BulkInNotPending with BulkInDeferredPending 25", F::kBulkOrInterruptTransfer,
       kIn, kBulkIn, 25},
      {"configuration selected", F::kSelectConfiguration, 0, 0, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sent* sent = NewUrb(row.function, row.flags, 16, row.pipe);
    Send(sent);
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    EXPECT_TRUE(StillWaiting(sent));
    // Stops one tick before the limit, where the call must still wait; the next 8 ms end the wait.
    // For 10 ticks that is 72 ms and then 80, for 25 ticks 192 and 200, and for 100 ticks 792 and
    // 800.
    Advance(8 * (row.ticks - 1));
    EXPECT_TRUE(StillWaiting(sent));
    Advance(8);
    ASSERT_TRUE(Until([&] { return sent->returned.load(); }));
    EXPECT_EQ(sent->result, status::kPending);
    EXPECT_FALSE(sent->completed);
    // The end of the wait only lets the caller go. The request stays open, and the late answer
    // must still complete it normally.
    Reply(record, {}, row.flags & kIn ? std::vector<uint8_t>(16, 7) : std::vector<uint8_t>{});
    ASSERT_TRUE(Until([&] { return sent->completed.load(); }));
    EXPECT_EQ(sent->completion, status::kSuccess);
    EXPECT_TRUE(sent->pending_returned);
  }
}

// Tuned completion here: bulk OUT transfers end at once (on an unknown pipe
// too) while their copies go to the service; the frame number is answered
// here at DISPATCH_LEVEL.
TEST_F(NodrakRulesTest, TunedTransfersCompleteHereWhileTheirCopiesGoOn) {
  // Written before the device is added. It concerns bulk OUT transfers; the frame number at the
  // raised level is answered here without any setting.
  SetParameter(u"BulkOutAutoComplete", 1);
  StartDevice();
  struct Row {
    const char* what;
    uint16_t function;
    uint32_t flags;
    uint64_t pipe;
    bool at_dispatch;
  };
  using F = usb::UrbFunction;
  const Row rows[] = {
      {"bulk OUT", F::kBulkOrInterruptTransfer, 0, kBulkOut, false},
      {"bulk OUT on an unknown pipe", F::kBulkOrInterruptTransfer, 0, kUnknownPipe, false},
      {"bulk OUT at DISPATCH_LEVEL", F::kBulkOrInterruptTransfer, 0, kBulkOut, true},
      {"frame number at DISPATCH_LEVEL", F::kGetCurrentFrameNumber, 0, 0, true},
  };
  // Moves the kernel clock well away from its start, so that the frame number of 2000 cannot be a
  // result of the clock's own value.
  Advance(5000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sent* sent = NewUrb(row.function, row.flags, 8, row.pipe);
    sent->buffer.assign(8, 0x33);
    if (row.at_dispatch) {
      SendAtDispatch(sent);
    } else {
      Send(sent);
      ASSERT_TRUE(Until([&] { return sent->returned.load(); }));
      sent->sender.join();
    }
    EXPECT_EQ(sent->result, status::kSuccess);
    // Checked without waiting: the request must be completed by the time the call has returned,
    // with success in the URB and no pending mark.
    EXPECT_TRUE(sent->completed);
    EXPECT_FALSE(sent->pending_returned);
    EXPECT_EQ(sent->urb()->hdr.status, 0u);
    if (row.function == F::kGetCurrentFrameNumber) {
      // The device's own frame clock: 2000 at its first reading.
      EXPECT_EQ(sent->urb()->get_current_frame_number.frame_number, 2000u);
    }
    // The copy the service runs: flagged to need no answer, with the data.
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(Flags(record), IRP_SAVE_X64 | IRP_SAVE_NO_ANSWER);
    if (row.function == F::kBulkOrInterruptTransfer) {
      // The copy has to contain the data itself, because the caller may reuse its buffer as soon
      // as the request is finished. The record is the header, the URB and the 8 bytes of 0x33.
      ASSERT_EQ(record.size(), 96 + sizeof(usb::UrbBulkOrInterruptTransfer) + 8);
      EXPECT_EQ(record.back(), 0x33);
    }
  }
  // It moves one frame a millisecond of the kernel's clock.
  Advance(7);
  // The kernel clock has stood still since the first reading, so 7 ms later the number is 2007.
  Sent* frame = NewUrb(F::kGetCurrentFrameNumber, 0, 8, 0);
  SendAtDispatch(frame);
  EXPECT_EQ(frame->urb()->get_current_frame_number.frame_number, 2007u);
  // This request sends a copy to the service as well. Taking it out here keeps it from being
  // mistaken for the record of the next transfer.
  EXPECT_FALSE(NextRecord().empty());
  // A bulk IN is left to the ordinary rules: it pends.
  Sent* in = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 8, kBulkIn);
  Send(in);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_TRUE(Until([&] { return in->returned.load(); }));
  EXPECT_EQ(in->result, status::kPending);
  Reply(record, {}, {9});
  ASSERT_TRUE(Until([&] { return in->completed.load(); }));
}

// A waited request that is cancelled ends at once and the service hears of
// it; one cancelled before it is sent never reaches the service.
TEST_F(NodrakRulesTest, CancelledRequestsEndWhetherWaitedOrNotYetSent) {
  StartDevice();
  // The printer's pipe is used because its transfers wait in the call. The cancellation therefore
  // has to wake a thread that sits inside the driver.
  Sent* waited = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, 0, 8, kPrinterOut);
  Send(waited);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_FALSE(record.empty());
  EXPECT_TRUE(StillWaiting(waited));
  io::CancelIrp(waited->irp);
  ASSERT_TRUE(Until([&] { return waited->returned.load(); }));
  EXPECT_EQ(waited->result, status::kCancelled);
  EXPECT_EQ(waited->completion, status::kCancelled);
  EXPECT_EQ(waited->urb()->hdr.status, usb::UsbdStatus::kCanceled);
  std::vector<uint8_t> notice = NextRecord();
  // A cancel notice is a bare header: it has the number of the request it cancels and a 1 at byte
  // 40, which is how the tests tell it from an ordinary request.
  ASSERT_EQ(notice.size(), 96u);
  EXPECT_EQ(Field(notice, 40), 1u);
  EXPECT_EQ(Number(notice), Number(record));
  // A late answer for it finds nothing to complete.
  Reply(record, {}, {});

  for (uint32_t flags : {0u, kIn}) {
    Sent* early = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, flags, 8, kBulkOut);
    Prepare(early);
    // The request is marked as cancelled before the driver sees it and is sent from the test's own
    // thread. Had it waited for an answer, the test would never get past the next line, as the
    // service stays silent here.
    early->irp->cancel = true;
    early->result = io::CallDriver(pdo_, early->irp);
    EXPECT_TRUE(early->completed);
    EXPECT_EQ(early->completion, status::kCancelled);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Nothing may have arrived, neither for the two early requests nor in response to the late
  // answer above.
  EXPECT_EQ(RecordsWaiting(), 0u);
}

// Port requests, idle requests and hub requests carry no URB: one that
// arrives already cancelled is ended as cancelled all the same.
TEST_F(NodrakRulesTest, ARequestWithoutAnUrbArrivingCancelledEndsAsCancelled) {
  StartDevice();
  uint32_t port_status = 0xAAAAAAAA;
  Sent* request = NewInternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port_status);
  // The value given to the driver is filled with a pattern, so a cancelled request that still
  // wrote a port status would be noticed.
  request->irp->cancel = true;
  request->result = io::CallDriver(pdo_, request->irp);
  EXPECT_TRUE(request->completed);
  EXPECT_EQ(request->completion, status::kCancelled);
  EXPECT_EQ(port_status, 0xAAAAAAAAu);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(RecordsWaiting(), 0u);
}

// The service never had a request still waiting for the pools: cancelled,
// it ends at once and the service hears nothing of it.
TEST_F(NodrakRulesTest, ARequestCancelledBeforeThePoolsExistSendsTheServiceNothing) {
  // Only adds the device, so there are no pools yet. The request can do nothing but wait inside
  // the driver, and the caller must get pending at once.
  AddDevice();
  Sent* early = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 8);
  Send(early);
  ASSERT_TRUE(Until([&] { return early->returned.load(); }));
  EXPECT_EQ(early->result, status::kPending);
  // The call returns true when it found a cancel routine to run, so a request waiting for the
  // pools must have one set.
  EXPECT_TRUE(io::CancelIrp(early->irp));
  ASSERT_TRUE(Until([&] { return early->completed.load(); }));
  EXPECT_EQ(early->completion, status::kCancelled);
  EXPECT_EQ(early->urb()->hdr.status, usb::UsbdStatus::kCanceled);
  // Setting up the pools now would send whatever is still waiting. The request has been cancelled,
  // so neither it nor a notice about it may show up.
  ServeDevice();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(RecordsWaiting(), 0u) << "a cancel notice or the request reached the service";
}

// When the device goes, a request the service was not given yet fails
// with USBD_STATUS_CANCELED, one it was given and has not answered with
// USBD_STATUS_STALL_PID; both with STATUS_UNSUCCESSFUL.
TEST_F(NodrakRulesTest, RequestsOfADeviceThatGoesFailAsNotSentOrNotAnswered) {
  struct Case {
    const char* what;
    bool served;
    uint32_t usbd_status;
  } cases[] = {
      {"not yet given to the service", false, usb::UsbdStatus::kCanceled},
      {"given to the service, unanswered", true, usb::UsbdStatus::kStallPid},
  };
  // Each round adds and removes a device of its own, so the second starts from a clean state. In
  // the first round the service side is never created.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.served) {
      StartDevice();
    } else {
      AddDevice();
    }
    Sent* request = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 8);
    Send(request);
    ASSERT_TRUE(Until([&] { return request->returned.load(); }));
    if (c.served) {
      // Taking the record out proves that the service was given the request. Without that, the
      // removal might find it still unsent and report the other status.
      ASSERT_FALSE(NextRecord().empty());
    }
    if (service_side_) service_side_->StopAnswering();
    EXPECT_EQ(Remove(control_, 7), status::kSuccess);
    ASSERT_TRUE(Until([&] { return request->completed.load(); }));
    // The request's status is the same in both cases; only the status inside the URB tells a
    // sender whether the device may already have seen the transfer.
    EXPECT_EQ(request->completion, status::kUnsuccessful);
    EXPECT_EQ(request->urb()->hdr.status, c.usbd_status);
    EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
    EXPECT_EQ(service_->Close(control_), status::kSuccess);
    // The test has done the removal itself. With the handle set to null TearDown does not repeat
    // it, and the next round can fill both members again.
    control_ = nullptr;
    service_side_.reset();
  }
}

// A plug and play request the service answers takes one request number,
// as an URB does: the numbers the service sees have no gaps.
TEST_F(NodrakRulesTest, AForwardedPlugAndPlayRequestTakesOneNumber) {
  std::mutex mutex;
  std::vector<uint32_t> numbers;
  AddDevice();
  // Only listens: it notes the number of each record and returns false, so that the records are
  // answered or kept as usual.
  ServeDevice([&](const std::vector<uint8_t>& request) {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.push_back(Number(request));
    return false;
  });
  kernel().pnp().Flush();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Forgets the numbers used while the device was being started. The flush before makes sure
    // that no request of that phase is still to come.
    numbers.clear();
  }
  Sent* before = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 8);
  Send(before);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_FALSE(record.empty());
  Reply(record, {});
  Sent* state = NewPnpRequest(PnpMinor::kQueryPnpDeviceState, status::kSuccess);
  // This request is answered from the table of the scripted service and never shows up in
  // NextRecord. Only the interceptor sees its number, between those of the two URBs.
  Start(state);
  ASSERT_TRUE(Until([&] { return state->completed.load(); }));
  Sent* after = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 8);
  Send(after);
  record = NextRecord();
  ASSERT_FALSE(record.empty());
  Reply(record, {});
  ASSERT_TRUE(Until([&] { return after->completed.load(); }));
  std::lock_guard<std::mutex> lock(mutex);
  // Three requests were made, so three numbers must have been seen, each one higher than the last.
  // A second number taken for the plug and play request would leave a gap before the third.
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  EXPECT_EQ(numbers[2], numbers[1] + 1);
}

// The device needs no resources: the question is answered here with the
// status it came with, and never reaches the service.
TEST_F(NodrakRulesTest, ResourceRequirementsKeepTheirStatusAndStayHere) {
  StartDevice();
  // A copy of the list from before, whose size is compared afterwards. An entry more would mean
  // that the query went to the service.
  std::vector<DeviceService::Seen> before = service_side_->seen();
  Sent* query = NewPnpRequest(PnpMinor::kQueryResourceRequirements, status::kNotSupported);
  Start(query);
  ASSERT_TRUE(Until([&] { return query->completed.load(); }));
  EXPECT_EQ(query->completion, status::kNotSupported);
  EXPECT_EQ(service_side_->seen().size(), before.size());
}

// The service may send its strings without a terminator: the device's ids
// and texts still end where the service's bytes end.
TEST_F(NodrakRulesTest, IdsAndTextsWithoutTerminatorsEndWithTheServicesBytes) {
  AddDevice();
  // Two bytes per character and nothing behind them, so the end of the string can be known only
  // from the length in the record.
  auto unterminated = [](const std::u16string& text) {
    std::vector<uint8_t> bytes(text.size() * 2);
    memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
  };
  ServeDevice([&](const std::vector<uint8_t>& request) {
    if (request[48] != MajorFunction::kPnp) return false;
    uint64_t type;
    // The first parameter of the stack location, at byte 56, says which id or text is wanted. All
    // queries not handled below return false and get the normal, terminated answers.
    memcpy(&type, request.data() + 56, 8);
    std::vector<uint8_t> data;
    if (request[49] == PnpMinor::kQueryId && type == BusQueryId::kDeviceId) {
      data = unterminated(kDeviceId);
    } else if (request[49] == PnpMinor::kQueryId && type == BusQueryId::kHardwareIds) {
      // One string and no end of the list.
      data = unterminated(u"USB\\VID_FFF0&PID_0001&REV_0100");
    } else if (request[49] == PnpMinor::kQueryDeviceText &&
               type == DeviceTextType::kDescription) {
      data = unterminated(kDescription);
      data.push_back('!');  // and an odd byte
    } else {
      return false;
    }
    service_side_->Reply(AnswerOf(request, data));
    return true;
  });
  const PnpManager::DevNode* node = NodeNamed(kDeviceId);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->device_id, kDeviceId);
  EXPECT_THAT(node->hardware_ids, ElementsAre(u"USB\\VID_FFF0&PID_0001&REV_0100"));
  // The odd byte is the low half of a character whose high half is missing. It has to be completed
  // with zero, so that '!' (0x21) appears as a whole character at the end and no foreign byte is
  // read.
  EXPECT_EQ(node->description, std::u16string(kDescription) + u"!");
}

// A tree walker's question that the hub stub forwarded and then cancelled:
// the notice, like the question, says it is a hub request.
TEST_F(NodrakRulesTest, AHubRequestsCancelNoticeSaysItIsAHubRequest) {
  StartDevice();
  Handle hub = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\VHubStub", &hub), status::kSuccess);
  // Port 1 is the first word of the question. The first 12 bytes are sent in, and the whole array
  // is available for the answer.
  uint8_t buffer[64] = {1};
  Overlapped overlapped;
  // Sent from a second thread, so that this one is free to take the forwarded record and cancel
  // the request while it is under way.
  std::thread caller([&] {
    service_->DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, buffer, 12, buffer,
                              sizeof(buffer), nullptr, &overlapped);
  });
  std::vector<uint8_t> request = NextRecord();
  ASSERT_GE(request.size(), layout::kRecordHeaderBytes);
  EXPECT_EQ(request[8], 1) << "the question is a hub request";
  EXPECT_TRUE(service_->CancelIoEx(hub, &overlapped));
  caller.join();
  ASSERT_TRUE(overlapped.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(overlapped.status(), status::kCancelled);
  std::vector<uint8_t> notice = NextRecord();
  // The same form as the cancel notice of an URB: a bare header with a 1 at byte 40 and the number
  // of the cancelled request. What is special is byte 8, which marks hub requests and must be set
  // in the notice too.
  ASSERT_EQ(notice.size(), 96u);
  EXPECT_EQ(Field(notice, 40), 1u);
  EXPECT_EQ(Number(notice), Number(request));
  EXPECT_EQ(notice[8], 1) << "the notice is no hub request";
  EXPECT_EQ(service_->Close(hub), status::kSuccess);
}

// Bulk-in read-ahead: the first bulk IN goes out with the auto-repeat flag
// and its copies; later ones are served from the answers that come for
// nobody, in arrival order, without a new request to the service.
TEST_F(NodrakRulesTest, BulkInReadAheadServesLaterRequestsFromKeptAnswers) {
  // Both settings have to be there before the device is added. A count of 3 means that the first
  // transfer is sent three times under one number, so that the service always has a further read
  // to work on.
  SetParameter(u"BulkInAutoRepeat", 1);
  SetParameter(u"BulkAutoInRepeatCount", 3);
  StartDevice();
  Sent* first = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 64, kBulkIn);
  Send(first);
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(NextRecord());
    ASSERT_FALSE(records.back().empty()) << "record " << i;
  }
  for (const auto& record : records) {
    // The copies are not separate requests: they all have the number of the first, and the flag
    // tells the service to go on reading.
    EXPECT_EQ(Number(record), Number(records[0]));
    EXPECT_EQ(Flags(record), IRP_SAVE_X64 | IRP_SAVE_AUTO_REPEAT);
  }
  ASSERT_TRUE(Until([&] { return first->returned.load(); }));
  EXPECT_EQ(first->result, status::kPending);

  // The sharing side keeps reading: 40, 40, 40 and 20 bytes.
  std::vector<uint8_t> stream(140);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i);
  // The first piece answers the open request. The other three, 40 + 40 + 20 = 100 bytes, find
  // nobody waiting and are kept for the requests that follow.
  const size_t pieces[][2] = {{0, 40}, {40, 40}, {80, 40}, {120, 20}};
  for (const auto& piece : pieces) {
    Reply(records[0], {}, std::vector<uint8_t>(stream.begin() + piece[0],
                                               stream.begin() + piece[0] + piece[1]));
  }
  ASSERT_TRUE(Until([&] { return first->completed.load(); }));
  EXPECT_EQ(first->urb()->transfer.transfer_buffer_length, 40u);
  EXPECT_TRUE(std::equal(first->buffer.begin(), first->buffer.begin() + 40, stream.begin()));
  // Let the other answers arrive before the next requests look.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  struct Row {
    uint32_t asked;
    uint32_t got;
    size_t from;
  };
  // The kept bytes form one stream from 40 to 139. The first request takes 64 of them, the whole
  // second piece and 24 bytes of the third; the next starts at 104 and gets the remaining 16 and
  // 20, so 36 of the 64 it asked for.
  const Row rows[] = {{64, 64, 40}, {64, 36, 104}};
  for (const Row& row : rows) {
    Sent* later = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, row.asked, kBulkIn);
    Send(later);
    // Served here: it completes only once the clock has moved 100 us.
    ASSERT_TRUE(Until([&] { return later->returned.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(later->completed);
    // The clock is moved only while the request is still open, one millisecond at a time, so it
    // does not run further than needed.
    ASSERT_TRUE(Until([&] {
      if (!later->completed) Advance(1);
      return later->completed.load();
    }));
    EXPECT_EQ(later->result, status::kPending);
    EXPECT_EQ(later->completion, status::kSuccess);
    EXPECT_EQ(later->urb()->transfer.transfer_buffer_length, row.got);
    EXPECT_TRUE(std::equal(later->buffer.begin(), later->buffer.begin() + row.got,
                           stream.begin() + row.from));
  }
  // Nothing kept: the next one waits for the next answer, sending nothing.
  Sent* waiting = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 64, kBulkIn);
  // Nothing is kept any more, so this request has to stay open. It also sends no record of its
  // own, since the reading begun by the first one is still going on, and the next answer under
  // that old number completes it.
  Send(waiting);
  ASSERT_TRUE(Until([&] { return waiting->returned.load(); }));
  EXPECT_EQ(waiting->result, status::kPending);
  EXPECT_FALSE(waiting->completed);
  EXPECT_EQ(RecordsWaiting(), 0u);
  Reply(records[0], {}, {0xEE, 0xEF});
  ASSERT_TRUE(Until([&] { return waiting->completed.load(); }));
  EXPECT_EQ(waiting->urb()->transfer.transfer_buffer_length, 2u);
  EXPECT_EQ(waiting->buffer[1], 0xEF);

  // A cancelled one tells the service to stop, and the pipe starts afresh.
  Sent* cancelled = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 64, kBulkIn);
  Send(cancelled);
  ASSERT_TRUE(Until([&] { return cancelled->returned.load(); }));
  // Cancelling any request of the pipe ends the reading as a whole. The notice therefore carries
  // the number of the first request, under which the service knows it.
  io::CancelIrp(cancelled->irp);
  ASSERT_TRUE(Until([&] { return cancelled->completed.load(); }));
  EXPECT_EQ(cancelled->completion, status::kCancelled);
  std::vector<uint8_t> notice = NextRecord();
  EXPECT_EQ(Field(notice, 40), 1u);
  EXPECT_EQ(Number(notice), Number(records[0]));
  Sent* fresh = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 64, kBulkIn);
  Send(fresh);
  std::vector<uint8_t> again = NextRecord();
  ASSERT_FALSE(again.empty());
  // After the stop a new number is used, so that answers still on their way under the old one
  // cannot be mixed up with the new reading.
  EXPECT_NE(Number(again), Number(records[0]));
  EXPECT_EQ(Flags(again), IRP_SAVE_X64 | IRP_SAVE_AUTO_REPEAT);
  for (int i = 0; i < 2; ++i) NextRecord();  // its copies
  Reply(again, {}, {1});
  ASSERT_TRUE(Until([&] { return fresh->completed.load(); }));
}

// Interrupt transfers of one pipe complete in the order they were sent,
// whatever the order of their answers; bulk pipes are left alone.
TEST_F(NodrakRulesTest, InterruptTransfersCompleteInTheOrderTheyWereSent) {
  SetParameter(u"InterruptStictOrder", 1);
  StartDevice();
  // All six orders in which three answers can arrive. With {2, 0, 1}, answer 2 is held, answer 0
  // completes its request at once, and answer 1 completes its own and then releases the one held.
  const std::vector<std::vector<int>> answer_orders = {{0, 1, 2}, {2, 0, 1}, {2, 1, 0},
                                                       {1, 0, 2}, {1, 2, 0}, {0, 2, 1}};
  std::mutex order_mutex;
  for (const std::vector<int>& answer_order : answer_orders) {
    SCOPED_TRACE(::testing::PrintToString(answer_order));
    std::vector<Sent*> sent;
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 3; ++i) {
      // Each request's record is awaited before the next request is sent. Three sender threads
      // running at once could otherwise reach the driver in any order, and "the order they were
      // sent" would mean nothing.
      sent.push_back(NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 4, kInterruptIn));
      Send(sent.back());
      records.push_back(NextRecord());
      ASSERT_FALSE(records.back().empty());
    }
    std::vector<int> completed;
    for (int index : answer_order) {
      // The single data byte is the index of the request, so the check at the end shows that each
      // request got its own answer and not only its turn.
      Reply(records[index], {}, {static_cast<uint8_t>(index)});
      // Each answer has arrived (and, when out of turn, is held) before
      // the next is sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Notes after each answer which requests have been completed so far. An answer that
      // completes its request out of turn puts its index into the list too early.
      for (int i = 0; i < 3; ++i) {
        if (sent[i]->completed &&
            std::find(completed.begin(), completed.end(), i) == completed.end()) {
          completed.push_back(i);
        }
      }
    }
    ASSERT_TRUE(Until([&] { return sent[0]->completed && sent[1]->completed && sent[2]->completed; }));
    for (int i = 0; i < 3; ++i) {
      // Catches completions that came after the last look into the flags, so that the list is
      // complete before it is compared.
      if (std::find(completed.begin(), completed.end(), i) == completed.end()) completed.push_back(i);
      EXPECT_EQ(sent[i]->buffer[0], i);
    }
    EXPECT_THAT(completed, ElementsAre(0, 1, 2));
  }
}

}  // namespace

namespace {

// The hub stub hands a tree walker's question about a port to the service
// of the device on that port, with the question's bytes; the record says it
// is a hub request, and the answer's bytes are what the walker reads.
class NodrakHubForwardTest : public NodrakTest {};

TEST_F(NodrakHubForwardTest, HubRequestsForAPortTravelAsHubRequests) {
  // The device is added and served as in the port test, but the question arrives at the hub stub
  // and not at the device. The stub has to find the device on port 1 and use its path to the
  // service.
  Handle control = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control), status::kSuccess);
  ASSERT_EQ(Add(control, 7), status::kSuccess);
  std::mutex mutex;
  std::vector<uint8_t> seen;
  // A name record of 12 bytes: port 1, a length of 0x1C, and the first two characters. The length
  // is larger than what follows, and the driver must pass it on as the service gave it.
  const std::vector<uint8_t> reply = {1, 0, 0, 0, 0x1C, 0, 0, 0, 'V', 0, 'M', 0};
  std::unique_ptr<DeviceService> service_side;
  service_side = std::make_unique<DeviceService>(
      service_, control, 512, [&](const std::vector<uint8_t>& request) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen = request;
        }
        std::vector<uint8_t> answer(request.begin(), request.begin() + layout::kRecordHeaderBytes);
        answer.insert(answer.end(), reply.begin(), reply.end());
        auto length = static_cast<uint32_t>(answer.size());
        auto data_length = static_cast<uint32_t>(reply.size());
        uint64_t information = reply.size();
        memcpy(answer.data() + layout::kTotalLengthOffset, &length, 4);
        memcpy(answer.data() + layout::kLengthOffset, &length, 4);
        memset(answer.data() + 24, 0, 4);
        // The 64-bit field at byte 32 is the number of bytes the caller is told it received. An
        // answer to a device control request needs it in addition to the data length at byte 88.
        memcpy(answer.data() + 32, &information, 8);
        memcpy(answer.data() + 88, &data_length, 4);
        service_side->Reply(std::move(answer));
      });
  ASSERT_EQ(service_side->SetupPools(), status::kSuccess);
  service_side->StartAnswering();
  ASSERT_TRUE(RunClockUntil([&] { return NodeNamed(kDeviceId) != nullptr; }));

  Handle hub = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\VHubStub", &hub), status::kSuccess);
  // The 0xEE at byte 10 lies beyond the port number but within the 12 bytes sent. Finding it in
  // the record shows that the whole input travels and not only the port.
  uint8_t buffer[64] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE};
  uint64_t information = 0;
  EXPECT_EQ(service_->DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, buffer, 12, buffer,
                                      sizeof(buffer), &information, nullptr),
            status::kSuccess);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(seen.size(), layout::kRecordHeaderBytes);
    uint64_t device_state;
    memcpy(&device_state, seen.data() + 8, 8);
    // Read as a 64-bit value from byte 8. It is 1 for a request that came through the hub and 0
    // for one of the device's own, as the port test checks.
    EXPECT_EQ(device_state, 1u);
    // The walker's question is an ordinary device control, while requests from a function driver
    // arrive as internal device control.
    EXPECT_EQ(seen[48], MajorFunction::kDeviceControl);
    // The question (its input bytes) travels with the record.
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + layout::kRecordHeaderBytes, seen.end()),
              std::vector<uint8_t>({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0}));
  }
  // The service's answer is what the caller reads.
  EXPECT_EQ(information, reply.size());
  // The first 12 bytes of the shared buffer must now be the service's answer, with the question
  // overwritten.
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + reply.size()), reply);
  EXPECT_EQ(service_->Close(hub), status::kSuccess);

  service_side->StopAnswering();
  ASSERT_EQ(Remove(control, 7), status::kSuccess);
  EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

}  // namespace

namespace {

// Isochronous transfers pend; once an OUT transfer is answered, the OUT
// transfers still waiting complete one per interval of the kernel's clock
// without their answers, and the service's notice sets the interval.
// A function driver's idle request pends at the service; the callback it
// carries is the one the service's idle notice calls, the latest request's.
TEST_F(NodrakRulesTest, TheServicesIdleNoticeCallsTheLastIdleRequestsCallback) {
  StartDevice();
  // A message the service sends without being asked. Its number is 0xFFFFFFFF, which belongs to no
  // request, its major code says bus call, and the single data word 19 is the code of the idle
  // notice. Header and word make 100 bytes.
  auto idle_notice = [&] {
    std::vector<uint8_t> notice(100, 0);
    uint32_t all = 0xFFFFFFFF;
    uint32_t length = 100;
    uint32_t data_length = 4;
    uint32_t idle = 19;
    memcpy(notice.data() + layout::kTotalLengthOffset, &length, 4);
    memcpy(notice.data() + layout::kLengthOffset, &length, 4);
    memcpy(notice.data() + 20, &all, 4);
    notice[48] = kBusInterfaceCall;
    memcpy(notice.data() + 88, &data_length, 4);
    memcpy(notice.data() + 96, &idle, 4);
    service_side_->Reply(notice);
  };
  struct Calls {
    std::atomic<int> first{0};
  } calls;
  // Static because a callback has to be a plain function pointer, so the lambda cannot capture
  // anything, and this one is given no context to find a counter through.
  static std::atomic<int> calls_of_second;
  auto first = [](void* context) { ++static_cast<Calls*>(context)->first; };
  auto second = [](void* context) {
    // The second caller gave no context: its buffer held the callback only.
    EXPECT_EQ(context, nullptr);
    ++calls_of_second;
  };
  // A static counter outlives the test, so it is set back for runs that repeat the test in one
  // process.
  calls_of_second = 0;
  // Builds the request itself, because an idle request passes its callback as an input buffer with
  // a length and not in the first argument. It is sent from the test's own thread, so it must pend
  // without waiting.
  auto send_idle = [&](UsbIdleCallbackInfo* info, uint32_t length) {
    sent_.push_back(std::make_unique<Sent>());
    Sent* sent = sent_.back().get();
    Prepare(sent);
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->parameters = {};
    next->parameters.device_io_control.io_control_code = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->parameters.device_io_control.type3_input_buffer = info;
    next->parameters.device_io_control.input_buffer_length = length;
    sent->result = io::CallDriver(pdo_, sent->irp);
    sent->returned = true;
    return sent;
  };

  // No callback yet: the notice changes nothing (the selection's answer,
  // read after it, shows it was read).
  idle_notice();
  // Serves as a marker: the driver reads the service's messages in order, so once this selection
  // has been answered, the notice before it has been dealt with.
  SelectInterface(2, 0xFF, {});
  UsbIdleCallbackInfo info{first, &calls};
  Sent* request = send_idle(&info, sizeof(info));
  EXPECT_EQ(request->result, status::kPending);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_EQ(record.size(), 96u) << "the request travels as its header alone";
  EXPECT_EQ(record[48], MajorFunction::kInternalDeviceControl);
  EXPECT_EQ(Field(record, 56 + 16), IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION);
  idle_notice();
  // The callback runs on a thread of the driver, so the test waits for the counter. The value of 1
  // also shows that the earlier notice was not saved up and delivered later.
  ASSERT_TRUE(Until([&] { return calls.first == 1; }));
  EXPECT_FALSE(request->completed) << "the notice does not answer the request";

  // The service's answer ends it with its status.
  std::vector<uint8_t> answer(record.begin(), record.end());
  uint32_t cancelled = 0xC0000120;
  // Writes the cancelled status into byte 24 of the request's own record and sends it back. This
  // answer ends the request; the notice did not.
  memcpy(answer.data() + 24, &cancelled, 4);
  service_side_->Reply(answer);
  ASSERT_TRUE(Until([&] { return request->completed.load(); }));
  EXPECT_EQ(request->completion, status::kCancelled);

  // A later request's callback takes the place of the first.
  UsbIdleCallbackInfo shorter{second, &calls};
  // Says that its buffer has only 8 bytes, enough for the callback pointer but not for the
  // context. The structure does contain a context, and the callback's check for null shows that
  // the driver did not read past the length it was given.
  Sent* again = send_idle(&shorter, 8);
  std::vector<uint8_t> again_record = NextRecord();
  idle_notice();
  ASSERT_TRUE(Until([&] { return calls_of_second == 1; }));
  // The first counter stands still, so the notice called only the callback of the latest request.
  EXPECT_EQ(calls.first, 1);
  service_side_->Reply(again_record);
  ASSERT_TRUE(Until([&] { return again->completed.load(); }));
}

// Follows the clock through the three states of the pacing: none before an answer, one transfer
// every 5 ms after it, and the interval the service asks for once its notice has come.
TEST_F(NodrakRulesTest, IsochronousOutTransfersCompleteAtTheServicesPace) {
  StartDevice();
  using F = usb::UrbFunction;
  auto send_out = [&] {
    Sent* sent = NewUrb(F::kIsochTransfer, 0, 16);
    Send(sent);
    EXPECT_TRUE(Until([&] { return sent->returned.load(); }));
    EXPECT_EQ(sent->result, status::kPending);
    return sent;
  };
  Sent* out[3];
  std::vector<uint8_t> records[3];
  for (int i = 0; i < 3; ++i) {
    out[i] = send_out();
    records[i] = NextRecord();
    // An OUT transfer carries its data along: the 96-byte header, the URB and the 16 bytes to
    // send.
    ASSERT_EQ(records[i].size(), 96 + sizeof(usb::UrbIsochTransfer) + 16) << i;
  }
  // No pace before the first answer.
  Advance(20);
  for (Sent* sent : out) EXPECT_FALSE(sent->completed);

  // The first answer starts the pace. 4 ms later nothing more has been completed, at 5 ms the
  // second transfer ends, and the third only after another 5 ms, so one step releases one
  // transfer.
  Reply(records[0], {});
  ASSERT_TRUE(Until([&] { return out[0]->completed.load(); }));
  EXPECT_EQ(out[0]->completion, status::kSuccess);
  Advance(4);
  EXPECT_FALSE(out[1]->completed);
  Advance(1);
  ASSERT_TRUE(Until([&] { return out[1]->completed.load(); }));
  EXPECT_EQ(out[1]->completion, status::kSuccess);
  EXPECT_EQ(out[1]->urb()->hdr.status, 0u);
  EXPECT_FALSE(out[2]->completed);
  Advance(5);
  ASSERT_TRUE(Until([&] { return out[2]->completed.load(); }));
  // Their answers come too late and change nothing.
  Reply(records[1], {}, {}, 0xC0000001);
  // Both answers report a failure on purpose. The transfers have already ended with success, and
  // the late status must neither change them nor hit another request.
  Reply(records[2], {}, {}, 0xC0000001);
  Advance(10);

  // The service asks for one transfer a millisecond.
  std::vector<uint8_t> notice(96, 0);
  uint32_t all = 0xFFFFFFFF;
  uint32_t length = 96;
  // The notice is a bare header addressed to no request. The interval in milliseconds is the
  // 64-bit value at byte 32, the field that holds the byte count in an ordinary answer.
  uint64_t interval = 1;
  memcpy(notice.data() + layout::kTotalLengthOffset, &length, 4);
  memcpy(notice.data() + layout::kLengthOffset, &length, 4);
  memcpy(notice.data() + 20, &all, 4);
  memcpy(notice.data() + 32, &interval, 8);
  service_side_->Reply(notice);
  Sent* next[2];
  std::vector<uint8_t> next_records[2];
  for (int i = 0; i < 2; ++i) {
    next[i] = send_out();
    next_records[i] = NextRecord();
  }
  // With the new interval the second transfer follows after 1 ms, where it took 5 before.
  Reply(next_records[0], {});
  ASSERT_TRUE(Until([&] { return next[0]->completed.load(); }));
  EXPECT_FALSE(next[1]->completed);
  Advance(1);
  ASSERT_TRUE(Until([&] { return next[1]->completed.load(); }));

  // An IN transfer waits for its answer and gets its bytes.
  Sent* in = NewUrb(F::kIsochTransfer, 1, 4);
  Send(in);
  std::vector<uint8_t> in_record = NextRecord();
  // An IN transfer has nothing to send, so the record ends with the URB even though the request
  // has a buffer of 4 bytes.
  ASSERT_EQ(in_record.size(), 96 + sizeof(usb::UrbIsochTransfer));
  // Ten milliseconds would be enough for ten steps of the current pace. An IN transfer must not be
  // completed by it, since its caller needs the bytes that only the answer brings.
  Advance(10);
  EXPECT_FALSE(in->completed);
  Reply(in_record, {}, {1, 2, 3, 4});
  ASSERT_TRUE(Until([&] { return in->completed.load(); }));
  EXPECT_EQ(in->buffer, std::vector<uint8_t>({1, 2, 3, 4}));
}

}  // namespace
