#include "common/Session/testing/MasterPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/testing/TestCA.h"

namespace tarvo::SessionTesting {
namespace {

int ListenLoopback(int& port) {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(handle, 8) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(handle);
    return -1;
  }
  port = ntohs(address.sin_port);
  return handle;
}

}  // namespace

MasterPeer::Link::~Link() {
  if (connection) connection->Close();
}

Json::Value MasterPeer::Link::NextRequest(uint64_t wait_ms) {
  const JSON::Testing::Event event = events.Next(wait_ms);
  return event.kind == JSON::Testing::Event::kRequest ? event.packet : Json::Value();
}

Json::Value MasterPeer::Link::NextNamed(const std::string& cmd) {
  for (auto it = backlog.begin(); it != backlog.end(); ++it) {
    if (JSON::MemberText(*it, "cmd") != cmd) continue;
    Json::Value packet = *it;
    backlog.erase(it);
    return packet;
  }
  constexpr int kMaxPassedOver = 50;
  for (int passed = 0; passed < kMaxPassedOver; ++passed) {
    const JSON::Testing::Event event = events.Next();
    if (event.kind == JSON::Testing::Event::kNone || event.kind == JSON::Testing::Event::kFailure) break;
    if (JSON::MemberText(event.packet, "cmd") == cmd) return event.packet;
    backlog.push_back(event.packet);
  }
  return Json::Value();
}

bool MasterPeer::Link::Received(const std::string& cmd) {
  while (!events.Empty()) backlog.push_back(events.Next().packet);
  for (const Json::Value& packet : backlog) {
    if (JSON::MemberText(packet, "cmd") == cmd) return true;
  }
  return false;
}

bool MasterPeer::Link::WaitClosed(uint64_t wait_ms) {
  const uint64_t deadline = Core::Tools::SteadyClockNow() + wait_ms;
  for (;;) {
    const uint64_t now = Core::Tools::SteadyClockNow();
    if (now >= deadline) return false;
    const JSON::Testing::Event event = events.Next(deadline - now);
    if (event.kind == JSON::Testing::Event::kFailure) return true;
    if (event.kind == JSON::Testing::Event::kNone) return false;
  }
}

void MasterPeer::Link::Send(const Json::Value& packet) { connection->Send(packet); }

MasterPeer::MasterPeer(Net::Testing::TestCA& authority, const std::string& host_name) {
  const Net::Testing::TestCA::Issued issued = authority.Issue("master", 7, host_name);
  if (issued.identity.empty()) return;
  context_ = SSL::CreateContext(Net::Testing::ReadFile(issued.certificate_path) + authority.RootPem() +
                                    Net::Testing::ReadFile(issued.key_path),
                                "");
  for (size_t i = 0; i < 2; ++i) listeners_[i] = ListenLoopback(ports_[i]);
  ok_ = context_ && listeners_[0] >= 0 && listeners_[1] >= 0;
}

MasterPeer::~MasterPeer() {
  for (int handle : listeners_) {
    if (handle >= 0) ::close(handle);
  }
}

int MasterPeer::port(size_t listener) const { return ports_[listener]; }

void MasterPeer::ClosePort(size_t listener) {
  ::close(listeners_[listener]);
  listeners_[listener] = -1;
}

Net::TCPConnector::Endpoints MasterPeer::Endpoints() const {
  return {{"127.0.0.1", std::to_string(ports_[0])}, {"127.0.0.1", std::to_string(ports_[1])}};
}

std::shared_ptr<MasterPeer::Link> MasterPeer::Accept(uint64_t wait_ms) {
  pollfd waiting[2];
  for (size_t i = 0; i < 2; ++i) waiting[i] = {listeners_[i], POLLIN, 0};
  if (::poll(waiting, 2, static_cast<int>(wait_ms)) <= 0) return {};
  auto link = std::make_shared<Link>();
  link->listener = (waiting[0].revents & POLLIN) ? 0 : 1;
  const int socket = ::accept4(listeners_[link->listener], nullptr, nullptr, SOCK_CLOEXEC);
  if (socket < 0) return {};
  std::shared_ptr<IO::Transport> transport = Net::CreateSSLTransportWithSharedContext("Node", socket, context_, true);
  if (!transport) {
    ::close(socket);
    return {};
  }
  link->connection = JSON::Connection::Create(transport, "Node", "as-");
  link->connection->Launch(link->events.Requests(), link->events.Failures(), nullptr);
  return link;
}

}  // namespace tarvo::SessionTesting
