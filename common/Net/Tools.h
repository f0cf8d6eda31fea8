#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Socket and address helpers shared by the network code. Each logs its own
// failure and reports it by its result; none closes a socket or throws.
// Socket handles are ints, -1 meaning none (0 is a valid descriptor).
// Addresses travel as host and port texts and show as "[host]:port".
namespace tarvo::Net::Tools {

inline constexpr int kNoSocket = -1;

// "[fe80::1]:12063" -> fe80::1 and 12063; "10.0.0.5:12063" -> 10.0.0.5 and
// 12063; "12063" -> only the port (host untouched); otherwise split at the
// first colon. Always true.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port);

// Passive stream-socket resolution: IPv6 when the host holds a colon, else
// IPv4. Empty on failure. The list is freed with its last holder.
std::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port);
// As above; on failure `error` is the resolver's error as Windows numbers it
// (11001 no such host, 10109 no such service, 11002 try again, ...).
std::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port, int& error);

// Lower-case hex pairs joined by "-"; "00-00-00-00-00-00" for no bytes.
std::string FormatMAC(const uint8_t* bytes, size_t length);

// Receive and send time-outs; the send one is left alone when the receive
// one fails.
bool SetSocketTimeouts(int socket, int milliseconds);
bool SetSocketBlocking(int socket, bool blocking);
// TCP keep-alive after `idle_ms` without traffic, probing every `interval_ms`;
// the link fails after ten unanswered probes.
bool SetSocketKeepAlive(int socket, int idle_ms, int interval_ms);
// Waits until the socket is ready for `events` (poll's); false on the
// deadline, a reading of Core::Tools::SteadyClockNow in milliseconds, or an
// error.
bool WaitReady(int socket, short events, uint64_t deadline_ms);

// Numeric host (no brackets for IPv6) and port of an address; both cleared
// on failure.
bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port);

}  // namespace tarvo::Net::Tools
