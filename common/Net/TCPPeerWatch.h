#pragma once

#include <cstdint>

namespace tarvo::Net {

// Tells a TCP link whose path died from one whose peer is merely slow to
// read. The target platform aborts a connection whose sent data stays
// unacknowledged after a few retransmissions, tens of seconds; Linux keeps
// retransmitting for about 15 minutes and probes with keep-alive only a
// connection with nothing unacknowledged, so a link in use would hang that
// long. The peer counts as gone when bytes we sent await its acknowledgement
// and it acknowledged nothing at all for `silence_limit_ms`. A live peer
// that reads nothing still acknowledges what it receives and answers the
// probes of its closed window, and a link with nothing in flight is left to
// keep-alive, however long it stays quiet. Reads the kernel's own counters
// of `handle`, so any thread may ask at any time.
bool TCPPeerAlive(int handle, uint32_t silence_limit_ms);

}  // namespace tarvo::Net
