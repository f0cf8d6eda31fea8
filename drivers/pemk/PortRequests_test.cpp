// Port requests and the idle request of a virtual device: what they carry
// to the service and back, and the idle callback the service's notice
// calls.

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "drivers/pemk/BusInterface.h"
#include "drivers/pemk/PortRequests.h"
#include "drivers/pemk/testing/BridgeFixture.h"

namespace pemk::testing {
namespace {

// Port requests of a virtual device travel to the service with their few
// bytes and come back with the service's status and bytes.
class NodrakPortTest : public NodrakTest {};

struct PortCase {
  const char* what;
  uint32_t code;
  std::vector<uint8_t> caller;  // the caller's buffer at Argument1, as given
  uint32_t sent;                // bytes of it the record carries
  uint32_t answer_status;
  std::vector<uint8_t> answer;  // the service's bytes
  std::vector<uint8_t> after;   // the caller's buffer once completed
};

TEST_F(NodrakPortTest, PortRequestsTravelToTheServiceAndBack) {
  std::vector<uint8_t> topology(32);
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
  const PortCase* current = nullptr;
  std::vector<uint8_t> seen;  // the last request record
  std::unique_ptr<DeviceService> service_side;
  service_side = std::make_unique<DeviceService>(
      service_, control, 512, [&](const std::vector<uint8_t>& request) {
        const PortCase* row = nullptr;
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen = request;
          row = current;
        }
        service_side->Reply(AnswerTo(request, row->answer, row->answer_status));
      });
  ASSERT_EQ(service_side->SetupPools(), status::kSuccess);
  service_side->StartAnswering();
  const PnpManager::DevNode* node = nullptr;
  ASSERT_TRUE(RunClockUntil([&] { return (node = NodeNamed(kDeviceId)) != nullptr; }));

  for (const PortCase& row : cases) {
    SCOPED_TRACE(row.what);
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = &row;
      seen.clear();
    }
    std::vector<uint8_t> buffer = row.caller;
    Event done;
    ke::InitializeEvent(&done, EventType::kNotification, false);
    IoStatusBlock iosb{};
    Irp* irp = io::BuildDeviceIoControlRequest(row.code, node->pdo, nullptr, 0, nullptr, 0, true,
                                               &done, &iosb);
    ASSERT_NE(irp, nullptr);
    io::GetNextIrpStackLocation(irp)->parameters.others.argument1 =
        buffer.empty() ? nullptr : buffer.data();
    NtStatus sent = io::CallDriver(node->pdo, irp);
    if (sent == status::kPending) ke::WaitForSingleObject(&done, 0, 0, false, nullptr);
    EXPECT_EQ(ToU32(iosb.status), row.answer_status);
    EXPECT_EQ(buffer, row.after);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(seen.size(), layout::kRecordHeaderBytes);
    EXPECT_EQ(seen[48], MajorFunction::kInternalDeviceControl);
    EXPECT_EQ(seen[8], 0) << "a device's own request is no hub request";
    uint32_t code;
    uint32_t data_length;
    memcpy(&code, seen.data() + 56 + 16, 4);
    memcpy(&data_length, seen.data() + 88, 4);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(data_length, row.sent);
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + layout::kRecordHeaderBytes, seen.end()),
              std::vector<uint8_t>(row.caller.begin(), row.caller.begin() + row.sent));
  }

  service_side->StopAnswering();
  ASSERT_EQ(Remove(control, 7), status::kSuccess);
  EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

// A function driver's idle request pends at the service; the callback it
// carries is the one the service's idle notice calls, the latest request's.
TEST_F(NodrakRulesTest, TheServicesIdleNoticeCallsTheLastIdleRequestsCallback) {
  StartDevice();
  auto idle_notice = [&] {
    service_side_->Reply(NoticeOf(kBusInterfaceCall, 0, {19, 0, 0, 0}));
  };
  struct Calls {
    std::atomic<int> first{0};
  } calls;
  static std::atomic<int> calls_of_second;
  auto first = [](void* context) { ++static_cast<Calls*>(context)->first; };
  auto second = [](void* context) {
    // The second caller gave no context: its buffer held the callback only.
    EXPECT_EQ(context, nullptr);
    ++calls_of_second;
  };
  calls_of_second = 0;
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
  SelectInterface(2, 0xFF, {});
  UsbIdleCallbackInfo info{first, &calls};
  Sent* request = send_idle(&info, sizeof(info));
  EXPECT_EQ(request->result, status::kPending);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_EQ(record.size(), 96u) << "the request travels as its header alone";
  EXPECT_EQ(record[48], MajorFunction::kInternalDeviceControl);
  EXPECT_EQ(Field(record, 56 + 16), IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION);
  idle_notice();
  ASSERT_TRUE(Until([&] { return calls.first == 1; }));
  EXPECT_FALSE(request->completed) << "the notice does not answer the request";

  // The service's answer ends it with its status.
  std::vector<uint8_t> answer(record.begin(), record.end());
  uint32_t cancelled = 0xC0000120;
  memcpy(answer.data() + 24, &cancelled, 4);
  service_side_->Reply(answer);
  ASSERT_TRUE(Until([&] { return request->completed.load(); }));
  EXPECT_EQ(request->completion, status::kCancelled);

  // A later request's callback takes the place of the first.
  UsbIdleCallbackInfo shorter{second, &calls};
  Sent* again = send_idle(&shorter, 8);
  std::vector<uint8_t> again_record = NextRecord();
  idle_notice();
  ASSERT_TRUE(Until([&] { return calls_of_second == 1; }));
  EXPECT_EQ(calls.first, 1);
  service_side_->Reply(again_record);
  ASSERT_TRUE(Until([&] { return again->completed.load(); }));
}

// Once an idle request is back, its caller may free what its callback uses:
// a later idle notice of the sharing side calls it no more, whether the
// service's answer or a cancel ended it.
TEST_F(NodrakRulesTest, AnIdleRequestThatEndedTakesItsCallbackWithIt) {
  StartDevice();
  static std::atomic<int> calls;
  auto callback = [](void*) { ++calls; };
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "answered");
    calls = 0;
    UsbIdleCallbackInfo info{callback, nullptr};
    Sent* request = NewInternalRequest(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr);
    IoStackLocation* next = io::GetNextIrpStackLocation(request->irp);
    next->parameters.device_io_control.type3_input_buffer = &info;
    next->parameters.device_io_control.input_buffer_length = sizeof(info);
    Start(request);
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    if (cancel) {
      io::CancelIrp(request->irp);
    } else {
      service_side_->Reply(record);
    }
    ASSERT_TRUE(Until([&] { return request->completed.load(); }));
    if (cancel) {
      EXPECT_EQ(Field(NextRecord(), 40), 1u) << "the service hears of the cancel";
    }
    service_side_->Reply(NoticeOf(kBusInterfaceCall, 0, {19, 0, 0, 0}));
    // The driver reads answers in turn: once the selection's answer is in,
    // the notice has been read.
    SelectInterface(2, 0xFF, {});
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace pemk::testing
