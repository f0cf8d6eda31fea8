// The handshake's timing and failure rules against a scripted transport;
// the real stack runs it in UDTTransport_test.
#include "common/Net/udt/UDTHandshake.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/Net/udt/UDTRole.h"
#include "platform/crt/Errno.h"
#include "testing/LogCapture.h"

namespace tarvo::Net {
namespace {

using velmora::test::LogCapture;

// Completes the handshake's block read at a scripted moment, on the calling
// thread, and records every block sent.
class ScriptedTransport : public IO::Transport {
 public:
  struct Script {
    // The read completes on this many'th send (0: never from a send).
    int complete_on_send = 0;
    // The read completes as soon as it is asked for.
    bool complete_at_once = false;
    int read_error = 0;
    bool refuse_reads = false;
    // The peer acknowledges what was sent once this many blocks went out
    // (0: never).
    int acknowledged_on_send = 1;
    // Every write fails with this error.
    int write_error = 0;
  };

  explicit ScriptedTransport(Script script) : script_(script) {}

  int sends() {
    std::lock_guard guard(lock_);
    return static_cast<int>(sent_.size());
  }
  bool all_sends_were_zero_blocks() {
    std::lock_guard guard(lock_);
    for (const std::string& block : sent_) {
      if (block != std::string(kUDTHandshakeBlockSize, '\0')) return false;
    }
    return true;
  }

  bool awaits_acknowledgement() {
    return script_.acknowledged_on_send == 0 || sends() < script_.acknowledged_on_send;
  }

  bool Send(const void* data, size_t length, SendCompletion completion) override {
    const int count = Record(data, length);
    completion(script_.write_error == 0 ? length : 0, script_.write_error);
    if (count == script_.complete_on_send) CompleteRead();
    return true;
  }
  int Send(const void* data, size_t length, int* error) override {
    Record(data, length);
    *error = script_.write_error;
    return script_.write_error == 0 ? static_cast<int>(length) : -1;
  }
  bool RecvExact(size_t length, RecvCompletion completion) override {
    EXPECT_EQ(length, kUDTHandshakeBlockSize);
    if (script_.refuse_reads) return false;
    read_ = std::move(completion);
    if (script_.complete_at_once) CompleteRead();
    return true;
  }

  void Terminate() override {}
  std::string GetName() override { return "scripted"; }
  int GetKind() override { return IO::Socket::kUDT; }
  bool IsOpen() override { return true; }
  void GetTraffic(uint64_t& bytes_in, uint64_t& bytes_out) override { bytes_in = bytes_out = 0; }
  void SetMode(int) override {}
  int GetMode() override { return 0; }
  int Send(const void*, size_t) override { return Unexpected("synchronous Send"); }
  bool Recv(size_t, RecvCompletion) override { return Unexpected("Recv"); }
  bool RecvUntil(uint8_t, RecvCompletion) override { return Unexpected("RecvUntil"); }
  bool RecvUntilChars(const std::string&, RecvCompletion) override { return Unexpected("RecvUntilChars"); }

 private:
  // The count of blocks sent so far, this one included.
  int Record(const void* data, size_t length) {
    std::lock_guard guard(lock_);
    sent_.emplace_back(static_cast<const char*>(data), length);
    return static_cast<int>(sent_.size());
  }
  void CompleteRead() {
    const uint8_t block[kUDTHandshakeBlockSize] = {};
    RecvCompletion read = std::move(read_);
    ASSERT_TRUE(read) << "no read was asked for";
    read(block, script_.read_error == 0 ? kUDTHandshakeBlockSize : 0, script_.read_error);
  }
  int Unexpected(const char* what) {
    ADD_FAILURE() << "the handshake called " << what;
    return 0;
  }

  const Script script_;
  std::mutex lock_;
  std::vector<std::string> sent_;
  RecvCompletion read_;
};

// Short cycles: the count of cycles is what matters. The Slave echoes again
// long before its bound ends, even on a busy machine.
constexpr UDTHandshakeLimits kLimits{100, 5, 1000, 5};

TEST(UDTHandshake, MasterAndSlaveRules) {
  struct Case {
    const char* name;
    UDTRole role;
    ScriptedTransport::Script script;
    bool succeeds;
    // -1: more than one, as many as the bound allows.
    int sends;
    const char* log;
  } kCases[] = {
      {"Master: echo after the first block", UDTRole::kMaster, {1}, true, 1, "UDT-specific Master handshake complete"},
      {"Master: echo during the 100th wait still counts", UDTRole::kMaster, {100}, true, 100,
       "UDT-specific Master handshake complete"},
      {"Master: no echo in 100 cycles", UDTRole::kMaster, {0}, false, 100,
       "Failed to complete UDT-specific Master handshake in time"},
      // A read that ends because the stream failed is no echo.
      {"Master: stream fails before the echo", UDTRole::kMaster, {1, false, platform::crt::kECONNRESET}, false, 1,
       "UDT-specific Master handshake failed"},
      {"Master: read refused", UDTRole::kMaster, {0, false, 0, true}, false, 0, "UDT-specific Master handshake started"},
      {"Slave: echoes the block once", UDTRole::kSlave, {0, true}, true, 1, "UDT-specific Slave handshake complete"},
      // A lost echo stays unacknowledged: the Slave sends another.
      {"Slave: echoes again until acknowledged", UDTRole::kSlave, {0, true, 0, false, 3}, true, 3,
       "UDT-specific Slave handshake complete"},
      {"Slave: echo never acknowledged", UDTRole::kSlave, {0, true, 0, false, 0}, false, -1,
       "Failed to complete UDT-specific Slave handshake in time"},
      {"Slave: echo not written", UDTRole::kSlave, {0, true, 0, false, 1, platform::crt::kECONNRESET}, false, 1,
       "UDT-specific Slave handshake failed"},
      {"Slave: no block in time", UDTRole::kSlave, {0}, false, 0, "Failed to complete UDT-specific Slave handshake in time"},
      {"Slave: stream fails, nothing echoed", UDTRole::kSlave, {0, true, 2001}, false, 0,
       "UDT-specific Slave handshake failed"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    LogCapture::Get().Clear();
    ScriptedTransport transport(test.script);
    const UDTAwaitsAcknowledgement awaits = [&transport] { return transport.awaits_acknowledgement(); };
    EXPECT_EQ(RunUDTHandshake(transport, test.role, kLimits, awaits), test.succeeds);
    if (test.sends >= 0) {
      EXPECT_EQ(transport.sends(), test.sends);
    } else {
      EXPECT_GT(transport.sends(), 1) << "the echo went out again";
    }
    EXPECT_TRUE(transport.all_sends_were_zero_blocks());
    EXPECT_TRUE(LogCapture::Get().Contains("", test.log));
  }
}

}  // namespace
}  // namespace tarvo::Net
