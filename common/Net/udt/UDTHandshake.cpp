#include "common/Net/udt/UDTHandshake.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Tools.h"
#include "platform/crt/Errno.h"

namespace tarvo::Net {
namespace {

constexpr std::array<uint8_t, kUDTHandshakeBlockSize> kZeroBlock{};
// How often the Slave looks whether its echo has been acknowledged: on a
// sound path the acknowledgement follows the echo within a round trip.
constexpr uint64_t kAcknowledgementPollMs = 2;

// Shared with the read completion, which may run after the handshake has
// given up (when the caller terminates the transport).
struct BlockRead {
  Core::Semaphore done;
  std::atomic<int> error{0};
  // The Slave's echo: posted once written, or once it could not be.
  Core::Semaphore echoed;
  std::atomic<int> echo_error{0};
};

void IgnoreSendResult(size_t, int) {}

// The error of a write that ended with `count` of the block's bytes.
int WriteError(size_t count, int error) {
  if (count == kZeroBlock.size()) return 0;
  return error != 0 ? error : platform::crt::kEPIPE;
}

// Sends the Slave's echo from the receive loop; `read->echoed` tells when
// it is in the library's hands.
void SendEcho(IO::Transport& sender, const std::shared_ptr<BlockRead>& read) {
  const bool queued = sender.Send(kZeroBlock.data(), kZeroBlock.size(), [read](size_t count, int error) {
    read->echo_error = WriteError(count, error);
    read->echoed.Post();
  });
  if (queued) return;
  read->echo_error = platform::crt::kEPIPE;
  read->echoed.Post();
}

// Asks for one block. The completion records how the read ended and, with
// `echo`, sends a zero block back from the receive loop when it succeeded.
std::shared_ptr<BlockRead> RequestBlock(IO::Transport& transport, bool echo) {
  auto read = std::make_shared<BlockRead>();
  // The queued read keeps the transport alive until its completion ran.
  IO::Transport* sender = &transport;
  const bool queued = transport.RecvExact(kUDTHandshakeBlockSize, [read, echo, sender](const uint8_t*, size_t, int error) {
    read->error = error;
    if (echo && error == 0) SendEcho(*sender, read);
    read->done.Post();
  });
  return queued ? read : nullptr;
}

enum class EchoOutcome { kAcknowledged, kTimedOut, kFailed };

}  // namespace

// Logs under its own name, so it stays out of the anonymous namespace.
//
// The library sends a lost packet again only once its peer has been silent
// for a whole retransmission time-out (1 s), and the Master keeps sending
// blocks every cycle until it has the echo: a lost echo would go out again
// only after the Master had given up. So the Slave waits for the Master's
// acknowledgement and echoes once more each time it did not come in time.
// The new packet also makes the Master's end report the lost one. Each
// extra echo is one more zero block for the Master's next reader to skip.
static EchoOutcome AwaitEchoAcknowledged(IO::Transport& transport, BlockRead& read,
                                         const UDTHandshakeLimits& limits,
                                         const UDTAwaitsAcknowledgement& awaits_acknowledgement, uint64_t deadline,
                                         int& error) {
  TARVO_LOGGER(logger);
  const auto remaining_ms = [deadline] { return deadline - std::min(deadline, Core::Tools::SteadyClockNow()); };
  if (!read.echoed.TimedWait(remaining_ms())) return EchoOutcome::kTimedOut;
  error = read.echo_error;
  if (error != 0) return EchoOutcome::kFailed;
  uint64_t next_echo = Core::Tools::SteadyClockNow() + limits.slave_echo_retry_ms;
  while (awaits_acknowledgement()) {
    const uint64_t now = Core::Tools::SteadyClockNow();
    if (now >= deadline) return EchoOutcome::kTimedOut;
    if (now >= next_echo) {
      logger.Warning("UDT-specific Slave handshake: echo not acknowledged within %llu ms, echoing again",
                     static_cast<unsigned long long>(limits.slave_echo_retry_ms));
      const int written = transport.Send(kZeroBlock.data(), kZeroBlock.size(), &error);
      error = WriteError(written < 0 ? 0 : static_cast<size_t>(written), error);
      if (error != 0) return EchoOutcome::kFailed;
      next_echo = Core::Tools::SteadyClockNow() + limits.slave_echo_retry_ms;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kAcknowledgementPollMs, remaining_ms())));
  }
  return EchoOutcome::kAcknowledged;
}

bool RunUDTHandshake(IO::Transport& transport, UDTRole role, const UDTHandshakeLimits& limits,
                     const UDTAwaitsAcknowledgement& awaits_acknowledgement) {
  TARVO_LOGGER(logger);
  const char* role_name = UDTRoleName(role);
  logger.Info("UDT-specific %s handshake started", role_name);
  const uint64_t slave_deadline = Core::Tools::SteadyClockNow() + limits.slave_wait_ms;
  const std::shared_ptr<BlockRead> read = RequestBlock(transport, role == UDTRole::kSlave);
  if (!read) return false;

  bool answered = false;
  if (role == UDTRole::kMaster) {
    for (int cycle = 0; cycle < limits.master_cycles && !answered; ++cycle) {
      transport.Send(kZeroBlock.data(), kZeroBlock.size(), IgnoreSendResult);
      answered = read->done.TimedWait(limits.master_cycle_ms);
    }
  } else {
    answered = read->done.TimedWait(limits.slave_wait_ms);
  }
  // An ended stream completes the read as well, with nothing read.
  int error = read->error;
  if (answered && error == 0 && role == UDTRole::kSlave) {
    const EchoOutcome outcome =
        AwaitEchoAcknowledged(transport, *read, limits, awaits_acknowledgement, slave_deadline, error);
    answered = outcome != EchoOutcome::kTimedOut;
  }
  if (!answered) {
    logger.Error("Failed to complete UDT-specific %s handshake in time", role_name);
    return false;
  }
  if (error != 0) {
    logger.Error("UDT-specific %s handshake failed: %s (%d)", role_name, Core::Tools::ErrnoToString(error).c_str(),
                 error);
    return false;
  }
  logger.Info("UDT-specific %s handshake complete", role_name);
  return true;
}

}  // namespace tarvo::Net
