/*
 * Plays the account server's side of a framed JSON link. Accept starts a connection that feeds the
 * node's packets and the link's failure into an event queue, and the reading methods take them
 * from there. NextNamed and Received also share a backlog of packets already taken from the queue;
 * NextRequest and WaitClosed look at the queue alone.
 */
#include "common/Session/testing/MasterPeer.h"

#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"

namespace tarvo::SessionTesting {

MasterPeer::Link::~Link() {
  // Accept creates the link before it has a transport, so a link given up there has no connection.
  if (connection) connection->Close();
}

Json::Value MasterPeer::Link::NextRequest(uint64_t wait_ms) {
  const JSON::Testing::Event event = events.Next(wait_ms);
  return event.kind == JSON::Testing::Event::kRequest ? event.packet : Json::Value();
}

Json::Value MasterPeer::Link::NextNamed(const std::string& cmd) {
  // Backlog packets came before those in the queue, so they are searched first. If the node sends
  // A then B, NextNamed("B") stores A and a following NextNamed("A") returns it at once.
  for (auto it = backlog.begin(); it != backlog.end(); ++it) {
    if (JSON::MemberText(*it, "cmd") != cmd) continue;
    Json::Value packet = *it;
    backlog.erase(it);
    return packet;
  }
  // Each Next has its own wait, so without a limit a node that keeps sending other packets could
  // hold the test here.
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
  // The match stays in the backlog, where NextNamed can still take it.
  for (const Json::Value& packet : backlog) {
    if (JSON::MemberText(packet, "cmd") == cmd) return true;
  }
  return false;
}

bool MasterPeer::Link::WaitClosed(uint64_t wait_ms) {
  // One deadline spans the whole wait, so packets arriving meanwhile do not extend it; they are
  // discarded.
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

MasterPeer::MasterPeer(Net::Testing::TestCA& authority, const std::string& host_name)
    : listener_(authority, host_name) {}

std::shared_ptr<MasterPeer::Link> MasterPeer::Accept(uint64_t wait_ms) {
  auto link = std::make_shared<Link>();
  std::shared_ptr<IO::Transport> transport = listener_.Accept(wait_ms, &link->listener);
  if (!transport) return {};
  link->connection = JSON::Connection::Create(transport, "Node", "as-");
  link->connection->Launch(link->events.Requests(), link->events.Failures(), nullptr);
  return link;
}

}  // namespace tarvo::SessionTesting
