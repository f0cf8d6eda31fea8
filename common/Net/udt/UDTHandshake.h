#pragma once

#include <cstdint>
#include <functional>

#include "common/Net/Transport.h"
#include "common/Net/udt/UDTRole.h"

namespace tarvo::Net {

// Bounds of the handshake that proves a fresh UDT stream carries bytes both
// ways. Tests shorten them.
struct UDTHandshakeLimits {
  // The Master sends a block and waits for the echo this many times.
  int master_cycles = 100;
  uint64_t master_cycle_ms = 100;
  // The Slave waits this long for the Master's first block and for the
  // Master's acknowledgement of its echo, both together.
  uint64_t slave_wait_ms = 10000;
  // The Slave echoes once more each time its echo stayed unacknowledged
  // this long.
  uint64_t slave_echo_retry_ms = 500;
};

// The size of the all-zero block of the handshake. The Master repeats it
// until the echo comes, and the Slave repeats its echo until the Master has
// it, so either stream may hold further blocks after the one its handshake
// read: the next reader of either end skips all-zero blocks.
inline constexpr size_t kUDTHandshakeBlockSize = 8;

// True while the stream holds written bytes that the peer has not
// acknowledged yet.
using UDTAwaitsAcknowledgement = std::function<bool()>;

// Runs the role's side of the handshake on `transport`, blocking the calling
// thread (never one of the transport's loops): the Master sends a zero block
// every cycle until the Slave's echo has been read; the Slave reads one block,
// echoes it from the receive loop and waits until `awaits_acknowledgement`
// says the Master has the echo. True once the block went both ways; false,
// logged, on time-out or when the stream failed. The caller terminates the
// transport on failure.
bool RunUDTHandshake(IO::Transport& transport, UDTRole role, const UDTHandshakeLimits& limits,
                     const UDTAwaitsAcknowledgement& awaits_acknowledgement);

}  // namespace tarvo::Net
