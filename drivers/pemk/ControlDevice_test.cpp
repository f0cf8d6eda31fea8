// The control device's codes, its handles and their devices, its queue and
// its access list.

#include <gmock/gmock.h>

#include <chrono>
#include <vector>

#include "drivers/pemk/testing/NodrakFixture.h"

namespace pemk::testing {
namespace {

// Rows run on control_ before any device has been added to it, and the input bytes are all zero,
// so what is tested is the check of lengths and of the handle's state rather than the content of a
// record.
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
    // No row expects 99, so a successful call that leaves the count unwritten fails the comparison
    // below.
    uint64_t information = 99;
    Overlapped overlapped;
    NtStatus result =
        service_->DeviceIoControl(control_, c.code, input.data(), c.input, output, c.output,
                                  &information, &overlapped);
    // A code may be answered at once or pend until the simulated clock moves. Both ways end in the
    // same two variables, so the table need not say which one a code takes.
    if (result == status::kPending) {
      ASSERT_TRUE(RunClockUntil([&] { return overlapped.done(); }));
      result = overlapped.status();
      information = overlapped.information();
    }
    EXPECT_EQ(result, c.status);
    // The byte count is compared for successful rows only; the 0 in a failing row is never
    // checked.
    if (NtSuccess(c.status)) {
      EXPECT_EQ(information, c.information);
    }
  }
  // The table compares only the status and the count of 4 bytes, so the version number itself is
  // read and compared here.
  uint32_t version = 0;
  ASSERT_EQ(Control(control_, IOCTL_NODRAK_GET_VERSION, nullptr, 0, &version, 4), status::kSuccess);
  EXPECT_EQ(version, kNodrakInterfaceVersion);
  EXPECT_EQ(service_->Close(control_), status::kSuccess);
}

// Two processes each hold one handle. The test walks through the refused adds and removes, then
// the codes that need a device, then the closes, and after the main steps it looks up the device
// names to see which devices exist.
TEST_F(ControlDeviceTest, EachHandleOwnsOneDeviceWhichGoesWithTheHandle) {
  auto other = NewUserProcess("second");
  Handle second = nullptr;
  ASSERT_EQ(other->Open("\\\\.\\NodrakControl", &second), status::kSuccess);
  ASSERT_EQ(Add(control_, 7), status::kSuccess);
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-0"));
  EXPECT_EQ(Add(control_, 8), status::kInvalidParameter) << "a handle holds one device";
  // Identity 7 is the one the device on control_ already has, so the add below is refused until
  // UsbPort becomes 9.
  VIRTUAL_DEVICE_ADD record{0, 0, 7};
  // Sends through the second process, which opened the handle, and returns the final status
  // whether or not the request pended. A request that never finishes gives kUnsuccessful, which
  // none of the checks below expects, so it shows up as a failure.
  auto queued = [&](Handle handle, uint32_t code) {
    Overlapped overlapped;
    NtStatus result = other->DeviceIoControl(handle, code, &record, sizeof(record), nullptr, 0,
                                             nullptr, &overlapped);
    if (result != status::kPending) return result;
    return RunClockUntil([&] { return overlapped.done(); }) ? overlapped.status()
                                                           : status::kUnsuccessful;
  };
  EXPECT_EQ(queued(second, IOCTL_NODRAK_ADD), status::kInvalidParameter) << "identity taken";
  EXPECT_EQ(queued(second, IOCTL_NODRAK_REMOVE), status::kInvalidParameter) << "not its device";
  // The refused remove must have left the other handle's device in place.
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-0"));
  record.UsbPort = 9;
  EXPECT_EQ(queued(second, IOCTL_NODRAK_ADD), status::kSuccess);
  // The first device still holds number 0, so this one gets number 1.
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-1"));

  // The per-device codes on a handle with a device.
  EXPECT_EQ(Control(control_, IOCTL_NODRAK_RESET_READ_POOL, nullptr, 0), status::kSuccess)
      << "an unmapped pool is left as it is";
  // 206 characters of 2 bytes make the 412 bytes this code is sent with. The same length fails in
  // the table test, where the handle has no device.
  std::vector<char16_t> prefix(206, u'P');
  EXPECT_EQ(Control(control_, IOCTL_NODRAK_SET_DOS_PREFIX, prefix.data(), 412), status::kSuccess);
  std::vector<uint8_t> sid_record = UserSidRecord();
  // Checked before the SID is sent, so that the entries found afterwards can only come from that
  // request.
  EXPECT_THAT(Dacl(u"\\Device\\USBPDO-0"), IsEmpty());
  EXPECT_EQ(Control(control_, IOCTL_NODRAK_SET_USER_SID, sid_record.data(), 412), status::kSuccess);
  EXPECT_THAT(Dacl(u"\\Device\\USBPDO-0"), Not(IsEmpty())) << "the user's access list is stored";

  // Closing a handle removes its device (never started: at once), only its.
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
  EXPECT_FALSE(Exists(u"\\Device\\USBPDO-0"));
  // The other handle's device must outlive this close; it goes only when its own handle is closed
  // below.
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-1"));
  EXPECT_EQ(CloseMovingClock(other.get(), second), status::kSuccess);
  EXPECT_FALSE(Exists(u"\\Device\\USBPDO-1"));
}

// With HCD0 and HCD1 already taken by the test's own links, the add has to skip two names and
// settle on HCD2.
TEST_F(ControlDeviceTest, FirstAddTakesTheFirstFreeControllerLink) {
  for (const char16_t* taken : {u"\\DosDevices\\HCD0", u"\\DosDevices\\HCD1"}) {
    UnicodeString link = MakeUnicodeString(taken);
    UnicodeString target = MakeUnicodeString(u"\\Device\\VHubStub");
    ASSERT_EQ(io::CreateSymbolicLink(&link, &target), status::kSuccess);
  }
  ASSERT_EQ(Add(control_, 7), status::kSuccess);
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\HCD2"));
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
  // These two links were made by the test and not by the driver, so the test deletes them itself.
  // A successful delete also shows that the driver left them alone.
  for (const char16_t* taken : {u"\\DosDevices\\HCD0", u"\\DosDevices\\HCD1"}) {
    UnicodeString link = MakeUnicodeString(taken);
    EXPECT_EQ(io::DeleteSymbolicLink(&link), status::kSuccess);
  }
}

TEST_F(ControlDeviceTest, DeviceRemovedByPlugAndPlayGoesWithTheServicesRemove) {
  ASSERT_EQ(Add(control_, 7), status::kSuccess);
  DeviceService device(service_, control_);
  // The pools and the answering side are set up before the test waits for the started device, so
  // requests sent during its start find somebody to answer them.
  ASSERT_EQ(device.SetupPools(), status::kSuccess);
  device.StartAnswering();
  const PnpManager::DevNode* node = StartedDevice();
  ASSERT_NE(node, nullptr);
  // Plug and play removes it on its own (disabled): the device object stays
  // while the service still wants the device.
  ASSERT_TRUE(kernel().pnp().RequestRemoval(node->pdo));
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-0"));
  device.StopAnswering();
  // The service's remove then deletes it; plug and play will not remove it
  // again.
  EXPECT_EQ(Remove(control_, 7), status::kSuccess);
  EXPECT_FALSE(Exists(u"\\Device\\USBPDO-0"));
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
}

TEST_F(ControlDeviceTest, QueuedRequestsPauseAfterEachOther) {
  Handle second = nullptr;
  Overlapped first;
  Overlapped next;
  ASSERT_NO_FATAL_FAILURE(QueueTwoAdds(&second, first, next));
  // The worker now pauses a second before it takes the next add.
  Advance(900);
  // At 900 ms of the one-second pause the add must still be pending. The short wait gives a worker
  // that woke too early the time to show it.
  EXPECT_FALSE(next.Wait(std::chrono::milliseconds(50)));
  // 900 + 100 ms completes the pause of 1000 ms, so the add may now be taken.
  Advance(100);
  ASSERT_TRUE(RunClockUntil([&] { return next.done(); }));
  EXPECT_EQ(next.status(), status::kSuccess);
  EXPECT_EQ(CloseMovingClock(service_.get(), second), status::kSuccess);
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
}

TEST_F(ControlDeviceTest, AddStillQueuedWhenItsHandleClosesAddsNothing) {
  Handle second = nullptr;
  Overlapped first;
  Overlapped next;
  // The second add waits out the first one's pause.
  ASSERT_NO_FATAL_FAILURE(QueueTwoAdds(&second, first, next));
  // The program lets its handle go while its add still waits: nothing
  // would ever remove a device added on it after that.
  EXPECT_EQ(service_->Close(second), status::kSuccess);
  ASSERT_TRUE(RunClockUntil([&] { return next.done(); }));
  // The queued request is still completed, with a failure, so its caller is not left waiting.
  EXPECT_EQ(next.status(), status::kInvalidParameter);
  EXPECT_FALSE(Exists(u"\\Device\\USBPDO-1"));
  EXPECT_TRUE(Exists(u"\\Device\\USBPDO-0"));
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
}

TEST_F(ControlDeviceTest, ControlDeviceCarriesAnAccessListForSystemAndAdministrators) {
  std::vector<uint8_t> dacl = Dacl(u"\\Device\\NodrakControl");
  ASSERT_FALSE(dacl.empty());
  // Administrators: S-1-5-32-544 among the entries.
  const uint8_t kAdministrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  // The search goes over the raw bytes of the list, so it finds the SID in whichever entry holds
  // it. The last four bytes are 544 in little-endian order: 0x20 + 2 * 256.
  EXPECT_NE(std::search(dacl.begin(), dacl.end(), std::begin(kAdministrators),
                        std::end(kAdministrators)),
            dacl.end());
  EXPECT_EQ(service_->Close(control_), status::kSuccess);
}

}  // namespace
}  // namespace pemk::testing
