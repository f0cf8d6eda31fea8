#include "common/Net/udt/UDTHandshake.h"

#include <array>
#include <atomic>
#include <memory>

#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Tools.h"

namespace tarvo::Net {
namespace {

constexpr std::array<uint8_t, kUDTHandshakeBlockSize> kZeroBlock{};

// Shared with the read completion, which may run after the handshake has
// given up (when the caller terminates the transport).
struct BlockRead {
  Core::Semaphore done;
  std::atomic<int> error{0};
};

void IgnoreSendResult(size_t, int) {}

// Asks for one block. The completion records how the read ended and, with
// `echo`, sends a zero block back from the receive loop when it succeeded.
std::shared_ptr<BlockRead> RequestBlock(IO::Transport& transport, bool echo) {
  auto read = std::make_shared<BlockRead>();
  // The queued read keeps the transport alive until its completion ran.
  IO::Transport* sender = &transport;
  const bool queued = transport.RecvExact(kUDTHandshakeBlockSize, [read, echo, sender](const uint8_t*, size_t, int error) {
    read->error = error;
    if (echo && error == 0) sender->Send(kZeroBlock.data(), kZeroBlock.size(), IgnoreSendResult);
    read->done.Post();
  });
  return queued ? read : nullptr;
}

}  // namespace

bool RunUDTHandshake(IO::Transport& transport, UDTRole role, const UDTHandshakeLimits& limits) {
  TARVO_LOGGER(logger);
  const char* role_name = UDTRoleName(role);
  logger.Info("UDT-specific %s handshake started", role_name);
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
  if (!answered) {
    logger.Error("Failed to complete UDT-specific %s handshake in time", role_name);
    return false;
  }
  // An ended stream completes the read as well, with nothing read.
  const int error = read->error;
  if (error != 0) {
    logger.Error("UDT-specific %s handshake failed: %s (%d)", role_name, Core::Tools::ErrnoToString(error).c_str(),
                 error);
    return false;
  }
  logger.Info("UDT-specific %s handshake complete", role_name);
  return true;
}

}  // namespace tarvo::Net
