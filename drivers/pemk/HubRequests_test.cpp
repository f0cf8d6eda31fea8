// The hub stub's answers to USB tree walkers, and the questions about a
// port it hands to the service of the device there.

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "drivers/pemk/testing/NodrakFixture.h"

namespace pemk::testing {
namespace {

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
  EXPECT_EQ(node[5], 0x29);
  EXPECT_EQ(node[6], 1);
  EXPECT_EQ(node[75], 1);
  EXPECT_EQ(service_->Close(hub), status::kSuccess);
  EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
}

// The hub stub hands a tree walker's question about a port to the service
// of the device on that port, with the question's bytes; the record says it
// is a hub request, and the answer's bytes are what the walker reads. The
// count of bytes returned is the sharing node's word: it never goes past
// the bytes the answer brought (the I/O manager copies that many to the
// caller).
class NodrakHubForwardTest : public NodrakTest {};

TEST_F(NodrakHubForwardTest, HubRequestsForAPortTravelAsHubRequests) {
  Handle control = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control), status::kSuccess);
  ASSERT_EQ(Add(control, 7), status::kSuccess);
  std::mutex mutex;
  std::vector<uint8_t> seen;
  const std::vector<uint8_t> reply = {1, 0, 0, 0, 0x1C, 0, 0, 0, 'V', 0, 'M', 0};
  std::atomic<uint64_t> said{0};
  std::unique_ptr<DeviceService> service_side;
  service_side = std::make_unique<DeviceService>(
      service_, control, 512, [&](const std::vector<uint8_t>& request) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen = request;
        }
        std::vector<uint8_t> answer = AnswerTo(request, reply);
        const uint64_t information = said;
        memcpy(answer.data() + 32, &information, 8);
        service_side->Reply(std::move(answer));
      });
  ASSERT_EQ(service_side->SetupPools(), status::kSuccess);
  service_side->StartAnswering();
  ASSERT_TRUE(RunClockUntil([&] { return NodeNamed(kDeviceId) != nullptr; }));

  struct Case {
    const char* what;
    uint64_t said;
    uint64_t read;
  } cases[] = {
      {"all the answer's bytes", reply.size(), reply.size()},
      {"fewer than the answer brought", 4, 4},
      {"more than the answer brought", 1 << 20, reply.size()},
  };
  Handle hub = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\VHubStub", &hub), status::kSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    said = c.said;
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
      EXPECT_EQ(device_state, 1u);
      EXPECT_EQ(seen[48], MajorFunction::kDeviceControl);
      // The question (its input bytes) travels with the record.
      EXPECT_EQ(std::vector<uint8_t>(seen.begin() + layout::kRecordHeaderBytes, seen.end()),
                std::vector<uint8_t>({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0}));
    }
    // The service's answer is what the caller reads.
    EXPECT_EQ(information, c.read);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.read),
              std::vector<uint8_t>(reply.begin(), reply.begin() + c.read));
  }
  EXPECT_EQ(service_->Close(hub), status::kSuccess);

  service_side->StopAnswering();
  ASSERT_EQ(Remove(control, 7), status::kSuccess);
  EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

}  // namespace
}  // namespace pemk::testing
