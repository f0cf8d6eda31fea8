/*
 * Plays the server end of a control link: a background thread accepts a socket, completes TLS on
 * it and launches a JSON connection that feeds a queue, which Expect reads. AcceptInBackground has
 * to come first, since it creates that queue. Accepted has to follow before anything is sent,
 * because the thread sets the transport and connection without a lock and only the join makes them
 * safe to use.
 */
#include "gui/windows/common/testing/ScriptedService.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"

namespace tarvo::control::Testing {

namespace {
constexpr int kAcceptWaitMs = 20000;
constexpr int kMaxAttempts = 32;
}

ScriptedService::ScriptedService(uint16_t port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A port that another listener left a moment ago may be taken at once.
  const int on = 1;
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  // With port 0 the system picks one, and getsockname writes it back into the address; if a step
  // fails, port_ stays 0.
  if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      listen(listener_, 8) == 0 && getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

ScriptedService::~ScriptedService() {
  // The thread polls the listener and uses the members, so it must end before they go.
  if (acceptor_.joinable()) acceptor_.join();
  Drop();
  if (listener_ >= 0) close(listener_);
}

void ScriptedService::AcceptInBackground() {
  if (acceptor_.joinable()) acceptor_.join();
  Drop();
  // Replaced only after Drop has closed the connection launched with the old queue; messages still
  // unread there are lost.
  received_ = std::make_unique<JSON::Testing::EventQueue>();
  acceptor_ = std::thread([this] {
    // Connections a client closed before its handshake (one that found this
    // listener not to be the service's) wait here too: the first that
    // completes one is taken.
    for (int attempt = 0; attempt < kMaxAttempts && !transport_; ++attempt) {
      pollfd waiting{listener_, POLLIN, 0};
      // The wait starts afresh for each attempt; a timeout or error ends the thread with no
      // connection, so Accepted returns false.
      if (poll(&waiting, 1, kAcceptWaitMs) != 1) return;
      const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) return;
      transport_ = Net::CreateSSLTransportWithSharedContext("Control", socket, SSL::CreateContextDH(), true);
      if (!transport_) close(socket);
    }
    if (!transport_) return;
    connection_ = JSON::Connection::Create(transport_, "Control", "ctl-");
    connection_->Launch(received_->Requests(), received_->Failures(), nullptr);
  });
}

bool ScriptedService::Accepted() {
  if (acceptor_.joinable()) acceptor_.join();
  return connection_ != nullptr;
}

Json::Value ScriptedService::Expect(const std::string& cmd) {
  while (true) {
    const JSON::Testing::Event event = received_->Next();
    if (event.kind == JSON::Testing::Event::kNone || event.kind == JSON::Testing::Event::kFailure) return {};
    // Skipped messages are consumed: if "a" arrives before "b", Expect("b") discards "a" and a
    // later Expect("a") cannot find it.
    if (JSON::MemberText(event.packet, "cmd") == cmd) return event.packet;
  }
}

void ScriptedService::Send(const Json::Value& message) {
  if (connection_) connection_->Send(message);
}

void ScriptedService::SendRaw(const std::string& bytes) {
  if (transport_) transport_->Send(bytes.data(), bytes.size());
}

void ScriptedService::Drop() {
  if (connection_) connection_->Close();
  connection_.reset();
  transport_.reset();
}

}  // namespace tarvo::control::Testing
