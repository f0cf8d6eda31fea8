// The control device's requests as a table of statuses, the service's wait
// for its device, and who may open the device.

#include "drivers/kesmet/testing/KesmetFixture.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/testing/RootBus.h"

namespace kesmet::testing {
namespace {

// Exercises the control device through user-mode handles. The fixture plugs a dongle into port 1
// of a hub and opens two handles: bound_ shares that port, unbound_ shares nothing, so a request
// can be tried with and without a record behind it. The tests cover the status and byte count of
// the requests, the instance id, the ways a pending wait ends, the end of a share on close,
// attaching to a hub at run time, and access to the device. Each test closes both handles itself.
constexpr uint32_t kUnknownCode = 0x220100;

// SetUp uses ASSERT for each step, because without the dongle, the handles or the share the later
// expectations would fail for unrelated reasons.
class ControlDeviceTest : public KesmetTest {
 protected:
  void SetUp() override {
    KesmetTest::SetUp();
    dongle_ = PlugDongle({1}, u"KESMETCONTROLDEVICE0001");
    ASSERT_NE(dongle_, nullptr);
    hub_name_ = HubName(HubPdoOf(dongle_));
    ASSERT_EQ(OpenControl(service_.get(), &bound_), status::kSuccess);
    ASSERT_EQ(OpenControl(service_.get(), &unbound_), status::kSuccess);
    ASSERT_EQ(ShareRequest(service_.get(), bound_, IOCTL_USBHUB_ADD_DEV, Share(hub_name_, 1)),
              status::kSuccess);
  }

  DeviceObject* dongle_ = nullptr;
  std::u16string hub_name_;
  Handle bound_ = nullptr;
  Handle unbound_ = nullptr;
};

// The rows run in order on the same two handles and see each other's effects. The first relations
// request for the shared port uses up the pending flag set by the share, which is why the next one
// is refused. The refused shares must leave port 3 unshared, or the row that detects it would find
// a record.
TEST_F(ControlDeviceTest, RequestsAnswerTheirStatuses) {
  const USB_DEV_SHARE shared = Share(hub_name_, 1);
  // Port 3 of the same hub has neither a device nor a share, so just the port differs from the
  // shared record.
  const USB_DEV_SHARE empty_port = Share(hub_name_, 3);
  // Keeps port 1, so a refusal comes from the hub name alone.
  const USB_DEV_SHARE no_hub = Share(u"{00000000-0000-0000-0000-000000000000}\\9999", 1);
  // One byte more than a record. The driver compares the length for equality, so 413 bytes are
  // refused just as 411 are.
  std::vector<uint8_t> long_record(sizeof(USB_DEV_SHARE) + 1);
  memcpy(long_record.data(), &shared, sizeof(shared));
  // The field information is the byte count the request must report, which is 0 for the refused
  // rows.
  struct Case {
    const char* what;
    bool bound;
    uint32_t code;
    const void* input;
    uint32_t input_length;
    uint32_t output_length;
    NtStatus expected;
    uint64_t information;
  };
  // A share record is 412 bytes, and the lengths sit on the edges of the checks: 411 and 413
  // around the record, 3 below the 4-byte version, 52 below the 53-byte pool header and 7 below
  // the 8-byte pool output. Where a row is refused for its handle, its lengths are otherwise
  // acceptable or not looked at, so the missing record is what it tests.
  const Case cases[] = {
      {"version", false, IOCTL_USBHUB_GET_VERSION, nullptr, 0, 4, status::kSuccess, 4},
      {"version, 3-byte output", false, IOCTL_USBHUB_GET_VERSION, nullptr, 0, 3, status::kInvalidParameter, 0},
      {"share, 411 bytes", false, IOCTL_USBHUB_ADD_DEV, &empty_port, 411, 412, status::kInvalidParameter, 0},
      {"share, port shared on another handle", false, IOCTL_USBHUB_ADD_DEV, &shared, 412, 412, status::kUnsuccessful, 0},
      {"share, second on one handle", true, IOCTL_USBHUB_ADD_DEV, &empty_port, 412, 412, status::kInvalidParameter, 0},
      {"unshare, another handle's port", false, IOCTL_USBHUB_REMOVE_DEV, &shared, 412, 0, status::kInvalidParameter, 0},
      {"unshare, 413 bytes", true, IOCTL_USBHUB_REMOVE_DEV, long_record.data(), 413, 0, status::kInvalidParameter, 0},
      {"wait, unbound", false, IOCTL_USBHUB_WAIT_INSERT_DEV, nullptr, 0, 0, status::kInvalidParameter, 0},
      {"wait, present", true, IOCTL_USBHUB_WAIT_INSERT_DEV, nullptr, 0, 0, status::kSuccess, 0},
      {"present, unbound", false, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0, 0, status::kInvalidParameter, 0},
      {"present", true, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0, 0, status::kSuccess, 0},
      {"ring 0", true, IOCTL_USBHUB_IRP_TO_0_RING, nullptr, 0, 0, status::kNotSupported, 0},
      {"ring 3", true, IOCTL_USBHUB_IRP_TO_3_RING, nullptr, 0, 0, status::kNotSupported, 0},
      {"cancel, unbound", false, IOCTL_USBHUB_CANCEL, nullptr, 0, 0, status::kInvalidParameter, 0},
      {"cancel", true, IOCTL_USBHUB_CANCEL, nullptr, 0, 0, status::kSuccess, 0},
      {"descriptors, unbound", false, IOCTL_USBHUB_INIT_USB_DESC, nullptr, 0, 0, status::kInvalidParameter, 0},
      {"descriptors", true, IOCTL_USBHUB_INIT_USB_DESC, nullptr, 0, 0, status::kSuccess, 0},
      // Bound to a device that runs with its own driver: it has not been
      // enumerated as the stub, so no real id has been captured.
      {"device id, none captured", true, IOCTL_USBHUB_GET_DEV_ID, nullptr, 0, 100, NtStatus{kStatusNoDeviceId}, 0},
      {"device id, unbound", false, IOCTL_USBHUB_GET_DEV_ID, nullptr, 0, 100, status::kInvalidParameter, 0},
      {"attach, unknown hub", false, IOCTL_USBHUB_ATTACH_TO_HUB, &no_hub, 412, 0, status::kUnsuccessful, 0},
      {"attach, 0 bytes", false, IOCTL_USBHUB_ATTACH_TO_HUB, nullptr, 0, 0, status::kInvalidParameter, 0},
      {"relations, unknown hub", false, IOCTL_USBHUB_DEVICE_RELATIONS, &no_hub, 412, 0, status::kUnsuccessful, 0},
      {"relations, nothing changed", false, IOCTL_USBHUB_DEVICE_RELATIONS, &empty_port, 412, 0, status::kUnsuccessful, 0},
      // A new share asks for one relations pass, waited for; then none.
      {"relations, share new", false, IOCTL_USBHUB_DEVICE_RELATIONS, &shared, 412, 0, status::kSuccess, 0},
      {"relations, share seen", false, IOCTL_USBHUB_DEVICE_RELATIONS, &shared, 412, 0, status::kUnsuccessful, 0},
      {"instance id, unknown port", false, IOCTL_USBHUB_DEVICE_INSTANCE_ID, &empty_port, 412, 412, status::kUnsuccessful, 0},
      {"instance id, unknown hub", false, IOCTL_USBHUB_DEVICE_INSTANCE_ID, &no_hub, 412, 412, status::kUnsuccessful, 0},
      {"instance id, 411 bytes", false, IOCTL_USBHUB_DEVICE_INSTANCE_ID, &shared, 411, 412, status::kInvalidParameter, 0},
      {"restart, unknown port", false, IOCTL_USBHUB_DEVICE_RESTART, &empty_port, 412, 0, status::kUnsuccessful, 0},
      {"restart, 0 bytes", false, IOCTL_USBHUB_DEVICE_RESTART, nullptr, 0, 0, status::kInvalidParameter, 0},
      {"read pool, unbound", false, IOCTL_USBHUB_INIT_READ_POOL, &shared, 412, 8, status::kInvalidParameter, 0},
      {"write pool, short header", true, IOCTL_USBHUB_INIT_WRITE_POOL, &shared, 52, 8, status::kInvalidParameter, 0},
      {"write pool, short output", true, IOCTL_USBHUB_INIT_WRITE_POOL, &shared, 412, 7, status::kInvalidParameter, 0},
      {"reset pool, unbound", false, IOCTL_USBHUB_RESET_READ_POOL, nullptr, 0, 0, status::kInvalidParameter, 0},
      {"reset pool", true, IOCTL_USBHUB_RESET_WRITE_POOL, nullptr, 0, 0, status::kSuccess, 0},
      {"detect, shared", false, IOCTL_USBHUB_DETECT_DEVICE, &shared, 412, 0, status::kSuccess, 0},
      {"detect, not shared", false, IOCTL_USBHUB_DETECT_DEVICE, &empty_port, 412, 0, status::kUnsuccessful, 0},
      {"saved answer, unbound", false, IOCTL_USBHUB_CANCEL_IRP_TO_ANSWER, "\x01", 1, 64, status::kInvalidParameter, 0},
      {"unknown code", true, kUnknownCode, nullptr, 0, 0, status::kInvalidParameter, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> output(c.output_length);
    // Starts at a value no row expects, so a request that never reports a count cannot pass by
    // luck.
    uint64_t information = 99;
    EXPECT_EQ(Request(service_.get(), c.bound ? bound_ : unbound_, c.code, c.input, c.input_length,
                      output.data(), c.output_length, &information),
              c.expected)
        << c.what;
    EXPECT_EQ(information, c.information) << c.what;
  }
  // The table checks just the status and count of the version request, so the value itself is read
  // here.
  uint32_t version = 0;
  EXPECT_EQ(Request(service_.get(), unbound_, IOCTL_USBHUB_GET_VERSION, nullptr, 0, &version, 4),
            status::kSuccess);
  EXPECT_EQ(version, 0x700u);
  EXPECT_EQ(service_->Close(bound_), status::kSuccess);
  EXPECT_EQ(service_->Close(unbound_), status::kSuccess);
}

// The driver answers with the name of the device's registry key, so the expected text is built
// from the instance path the PnP manager gives for the same device.
TEST_F(ControlDeviceTest, InstanceIdIsTheDeviceKeysPathCutTo99Characters) {
  USB_DEV_SHARE answer{};
  uint64_t information = 0;
  ASSERT_EQ(ShareRequest(service_.get(), unbound_, IOCTL_USBHUB_DEVICE_INSTANCE_ID,
                         Share(hub_name_, 1), &answer, &information),
            status::kSuccess);
  // The whole record is returned, however long the path in it is.
  EXPECT_EQ(information, sizeof(USB_DEV_SHARE));
  // Reads up to the first null character, which is there because the driver zeroes Name before it
  // copies the path.
  std::u16string path(answer.Name);
  std::u16string full = u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Enum\\" +
                        kernel().pnp().InstancePathOf(dongle_) + u"\\Device Parameters";
  // Without a path longer than 99 characters the comparison below would pass even if nothing were
  // cut.
  ASSERT_GT(full.size(), 99u);
  EXPECT_EQ(path, full.substr(0, 99));
  EXPECT_EQ(service_->Close(bound_), status::kSuccess);
  EXPECT_EQ(service_->Close(unbound_), status::kSuccess);
}

// Each case shares an empty port, leaves one wait pending and ends it in its own way. The status
// tells the cases apart: unshare completes the wait with kBufferOverflow, while cancel and close
// both give kUnsuccessful.
TEST_F(ControlDeviceTest, AWaitForAnAbsentDeviceEndsByUnshareCancelOrClose) {
  struct Case {
    const char* what;
    std::function<void(Handle, const USB_DEV_SHARE&, Overlapped*)> end;
    NtStatus expected;
  };
  const Case cases[] = {
      {"unshare",
       [&](Handle handle, const USB_DEV_SHARE& share, Overlapped*) {
         EXPECT_EQ(ShareRequest(service_.get(), handle, IOCTL_USBHUB_REMOVE_DEV, share), status::kSuccess);
       },
       status::kBufferOverflow},
      {"cancel",
       [&](Handle handle, const USB_DEV_SHARE&, Overlapped* wait) {
         EXPECT_TRUE(service_->CancelIoEx(handle, wait));
       },
       status::kUnsuccessful},
      {"close",
       [&](Handle handle, const USB_DEV_SHARE&, Overlapped*) {
         EXPECT_EQ(service_->Close(handle), status::kSuccess);
       },
       status::kUnsuccessful},
  };
  // Port 1 belongs to bound_, so the three cases take ports 2, 3 and 4, and none can meet the
  // record of another.
  uint32_t port = 2;
  for (const Case& c : cases) {
    Handle handle = nullptr;
    ASSERT_EQ(OpenControl(service_.get(), &handle), status::kSuccess);
    USB_DEV_SHARE share = Share(hub_name_, port++);
    // Sharing a port needs no device in it. The record is listed, but it stays absent until a
    // device arrives.
    ASSERT_EQ(ShareRequest(service_.get(), handle, IOCTL_USBHUB_ADD_DEV, share), status::kSuccess);
    // Confirms that the device is absent; for a present one the wait below would succeed at once
    // instead of pending.
    EXPECT_EQ(Request(service_.get(), handle, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0),
              status::kInvalidParameter);
    // Declared inside the loop, so each case waits on a fresh one.
    Overlapped wait;
    ASSERT_EQ(service_->DeviceIoControl(handle, IOCTL_USBHUB_WAIT_INSERT_DEV, nullptr, 0, nullptr, 0,
                                        nullptr, &wait),
              status::kPending)
        << c.what;
    // One wait at a time.
    EXPECT_EQ(Request(service_.get(), handle, IOCTL_USBHUB_WAIT_INSERT_DEV, nullptr, 0),
              status::kInvalidParameter);
    c.end(handle, share, &wait);
    // Bounded, so a wait that is never completed fails the test instead of hanging it.
    ASSERT_TRUE(wait.Wait(std::chrono::seconds(10))) << c.what;
    EXPECT_EQ(wait.status(), c.expected) << c.what;
    // The close case has already closed its handle as the way to end the wait.
    if (std::string(c.what) != "close") {
      EXPECT_EQ(service_->Close(handle), status::kSuccess);
    }
  }
  EXPECT_EQ(service_->Close(bound_), status::kSuccess);
  EXPECT_EQ(service_->Close(unbound_), status::kSuccess);
}

// Cleanup has to take the record off the port list. If it stayed there, sharing the same port on a
// new handle would answer kUnsuccessful, as the table's row for a port shared on another handle
// shows.
TEST_F(ControlDeviceTest, ClosingABoundHandleEndsItsShare) {
  EXPECT_EQ(service_->Close(bound_), status::kSuccess);
  Handle again = nullptr;
  ASSERT_EQ(OpenControl(service_.get(), &again), status::kSuccess);
  EXPECT_EQ(ShareRequest(service_.get(), again, IOCTL_USBHUB_ADD_DEV, Share(hub_name_, 1)), status::kSuccess);
  EXPECT_EQ(service_->Close(again), status::kSuccess);
  EXPECT_EQ(service_->Close(unbound_), status::kSuccess);
}

TEST_F(ControlDeviceTest, AttachToHubFiltersAHubFoundByItsDriverKeyAmongAllDrivers) {
  // A hub outside the USB class: no class filter brings kesmet to it.
  Image* bus_image = LoadDriver("otherbus", &ksim::testing::RootBus::Entry);
  // Gives the hub a function driver under a class of its own, so it starts normally but without
  // the kesmet filter.
  kernel().pnp().RegisterDriver(u"USB\\OTHERHUB", stub_->driver(), u"{0B5E7A11-0000-4000-8000-000000000001}");
  ksim::testing::RootBus bus(&kernel(), bus_image);
  DeviceObject* hub = bus.Add(u"OTHERHUB", u"USB\\OTHERHUB");
  kernel().pnp().Flush();
  ASSERT_NE(hub, nullptr);
  // Checked first, because a filter that was already there would make the final expectation
  // meaningless.
  ASSERT_EQ(DeviceOf(hub, kesmet_), nullptr);
  // For this request Name carries the hub's driver key, and the port number is not looked at.
  USB_DEV_SHARE share = Share(HubName(hub), 0);
  // The driver key is compared exactly.
  USB_DEV_SHARE lower_case = share;
  for (char16_t& c : lower_case.Name) c = (c >= u'A' && c <= u'Z') ? c + 32 : c;
  // Tried before the correct spelling, while the hub is still unfiltered, so that a match
  // regardless of case would show as a success here.
  EXPECT_EQ(ShareRequest(service_.get(), unbound_, IOCTL_USBHUB_ATTACH_TO_HUB, lower_case), status::kUnsuccessful);
  EXPECT_EQ(ShareRequest(service_.get(), unbound_, IOCTL_USBHUB_ATTACH_TO_HUB, share), status::kSuccess);
  kernel().pnp().Flush();
  EXPECT_NE(DeviceOf(hub, kesmet_), nullptr);
  EXPECT_EQ(service_->Close(bound_), status::kSuccess);
  EXPECT_EQ(service_->Close(unbound_), status::kSuccess);
}

// Access is decided when the device is opened, by the SIDs in the caller's token. The access list
// names two SIDs, and a token that holds neither gets no access. In the plain user's bytes the
// last four, E9 03 00 00, are little-endian: 3 * 256 + 233 = 1001.
TEST_F(ControlDeviceTest, OnlySystemAndAdministratorsMayOpenTheDevice) {
  const Sid* system = se::Exports()->local_system_sid;
  const Sid* admins = se::Exports()->aliases_admins_sid;
  // S-1-5-21-1-2-3-1001, a plain user; S-1-5-19, LocalService.
  const std::vector<uint8_t> user = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0,
                                     2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};
  const std::vector<uint8_t> local_service = ob::SidBytes(se::Exports()->local_service_sid);
  // A token is a list of SIDs. The administrator's row holds the plain user's SID as well, which
  // shows that membership in the group is enough.
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> token;
    NtStatus expected;
  };
  const Case cases[] = {
      {"LocalSystem", {ob::SidBytes(system)}, status::kSuccess},
      {"an administrator", {user, ob::SidBytes(admins)}, status::kSuccess},
      {"a user", {user}, status::kAccessDenied},
      {"LocalService", {local_service}, status::kAccessDenied},
  };
  for (const Case& c : cases) {
    // A new process for each row, with its token set before the open, so no row inherits access
    // from another.
    std::shared_ptr<UserProcess> caller = NewUserProcess(c.what);
    caller->process()->set_token_sids(c.token);
    Handle handle = nullptr;
    EXPECT_EQ(OpenControl(caller.get(), &handle), c.expected) << c.what;
    // A refused open leaves the handle null, and there is nothing to close.
    if (handle) {
      EXPECT_EQ(caller->Close(handle), status::kSuccess);
    }
  }
  EXPECT_EQ(service_->Close(bound_), status::kSuccess);
  EXPECT_EQ(service_->Close(unbound_), status::kSuccess);
}

}  // namespace
}  // namespace kesmet::testing
