#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Whole-message I/O on a blocking socket, bounded by one deadline, for the
// proxy handshakes: a proxy that goes quiet, or hands its reply over in
// pieces, must neither hang the connector nor cut a reply short. Each call
// leaves the socket blocking as it found it. The deadline is a reading of
// Core::Tools::SteadyClockNow in milliseconds.
namespace tarvo::Net::DeadlineIO {

// True when all `length` bytes were written before the deadline.
bool SendAll(int socket, const void* data, size_t length, uint64_t deadline_ms);

// Reads exactly `length` bytes; returns how many came before the peer
// closed, an error or the deadline.
size_t RecvExact(int socket, void* buffer, size_t length, uint64_t deadline_ms);

// Reads byte by byte up to and including `delimiter`, so that nothing past
// it is taken from the stream. False when the delimiter did not come within
// `limit` bytes or before the deadline; `text` holds what was read.
bool RecvUntil(int socket, const std::string& delimiter, size_t limit, uint64_t deadline_ms, std::string& text);

}  // namespace tarvo::Net::DeadlineIO
