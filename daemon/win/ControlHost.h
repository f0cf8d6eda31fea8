#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/Net/TCPAcceptor.h"

namespace tarvo {
namespace JSON {
class Connection;
}
namespace Settings {
class User;
}
}  // namespace tarvo

// The service's door for the desktop client: a TCP listener whose every
// connection runs anonymous TLS and becomes a framed connection named
// "Control". A connection of a machine whose user record holds a valid
// identity is handed over at once; otherwise the node is enrolled first
// ("request_login" out, "set_certificate" in) and then handed over. One
// endpoint per process.
namespace tarvo::Control::Host {

// Every local program may connect (the link is anonymous), so what one may
// cost is bounded: a client holds two threads (its link's reading and
// writing), the clients at most kMaxClients, and those still enrolling at
// most kMaxWaitingEnrolments; one past either bound is closed, logged. A
// client answers each of the service's notifications at once and reads
// what it is sent: one that leaves kMaxUnanswered unanswered, or
// kMaxUnreadBytes unread, has stopped, and its link fails, logged; the
// service never waits for a client to read. Of a client's requests the
// service reads kReadAheadBytes ahead of its handling at most: what other
// clients ask waits behind no more of a client that floods it.
inline constexpr int kMaxClients = 32;
inline constexpr int kMaxWaitingEnrolments = 8;
inline constexpr size_t kMaxUnanswered = 1024;
inline constexpr size_t kMaxUnreadBytes = 4u << 20;
inline constexpr size_t kReadAheadBytes = 64u << 10;
// Before TLS a local program's connection is told from the desktop
// client's by nothing, and all of them come from the loopback address, so
// its four set-up places would be a stranger's to hold: one that stalls
// before TLS (silent, or part-way through its greeting) gives its place up
// to a newcomer, the silent ones first, then any in set-up for a second. A
// local handshake takes milliseconds; the client's own check of the far
// end before its greeting takes a moment more, which the first-bytes time
// leaves it.
inline constexpr Net::TCPAcceptor::SetupLimits kSetupLimits{
    .deadline_ms = 30000,
    .max_in_setup = 32,
    .max_in_setup_per_address = 4,
    .first_bytes_ms = 10000,
    .give_way_after_ms = 1000,
};

// (user record, connection), on the connection's own thread, at most once
// per connection. The receiver launches an identified connection itself.
using OnConnected = std::function<void(std::shared_ptr<Settings::User>, std::shared_ptr<JSON::Connection>)>;

// Listens on host:port (no address reuse); false, with nothing listening,
// when the port cannot be had. A new Setup replaces the earlier listener.
bool Setup(const std::string& host, const std::string& port, OnConnected on_connected);
// Stops listening and closes every connection still known here, which ends
// the enrolments that wait.
void Terminate();
// The listener's callback: one accepted socket, on a thread of its own.
void ClientConnected(int socket, const std::string& peer);

}  // namespace tarvo::Control::Host
