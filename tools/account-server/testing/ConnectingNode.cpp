/*
 * Plays a node's side of making links, driven by the server's messages. Packets seen by the
 * scripted node are posted to a loop, where React records them, answers each command it handles
 * and tells the device connector what to do. The connector reports back through the Delegate
 * methods, which store transports, send reports to the server and wake waiting tests. The maps are
 * shared by the loop, the connector's callbacks and the test's thread, so lock_ guards them; it is
 * released before reports are sent and before Changed, which locks it again.
 */
#include "tools/account-server/testing/ConnectingNode.h"

#include <gtest/gtest.h>

#include "common/JSON/Helpers.h"
#include "common/Net/Tools.h"
#include "common/Net/Transport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/PeerLink/PeerConnector.h"

namespace tarvo::AccountServer::Testing {
namespace {

// The members that tell one message of a kind from another, for the table.
constexpr const char* kShownMembers[] = {"err", "cid", "chid", "peer_nid", "phase", "reason", "redid", "tcp_addr",
                                         "udp_addr", "use", "st", "red_secret"};

// Uses the overload that sets `error` instead of throwing, so bad text from a message gives false.
// Port text that is not a number becomes 0 and is refused too.
bool ParseEndpoint(const std::string& text, Net::NATT::IPv4& address, uint16_t& port) {
  std::string host;
  std::string port_text;
  Net::Tools::SplitHostPort(text, host, port_text);
  boost::system::error_code error;
  address = boost::asio::ip::make_address_v4(host, error);
  port = static_cast<uint16_t>(std::atoi(port_text.c_str()));
  return !error && port != 0;
}

}  // namespace

// The context is made from node_'s identity, so node_ has to stay declared before context_ in the
// class.
ConnectingNode::ConnectingNode(AccountServer& server, const std::string& email, const std::string& hid,
                               const KeyAndRequest& key_and_request)
    : node_(server, email, hid, key_and_request),
      loop_(Core::WorkLoop::Create("connecting-node")),
      context_(SSL::CreateContext(node_.identity(), "")),
      connector_(PeerLink::CreateDeviceConnector()) {
  loop_->Launch(1);
  connector_->SetSSLContext(context_);
  // Set last, when the loop and the connector are ready for the packets. The observer just posts a
  // copy, so the reaction runs on the loop and not inside the scripted node's callback.
  node_.Observe([this](const Json::Value& packet) {
    loop_->Post([this, packet] { React(packet); });
  });
}

ConnectingNode::~ConnectingNode() {
  // The sources of events go first, the scripted node and then the connector, and after them the
  // loop, whose tasks hold a plain `this`. The stored transports are ended last, when no task can
  // add another.
  node_.Close();
  connector_->Terminate();
  loop_->Terminate(true);
  std::lock_guard hold(lock_);
  for (auto& [id, transport] : connections_) transport->Terminate();
  for (auto& [id, transport] : chats_) transport->Terminate();
  for (auto& [id, kept] : reconnected_) kept.first->Terminate();
}

bool ConnectingNode::SignIn(int port, const Json::Value& devices) {
  // A port of 0 means the connector has not been launched. Later sign-ins keep the connector and
  // its port, so the node reports the same address again.
  if (port_ == 0) {
    port_ = static_cast<uint16_t>(Net::Testing::FreeLoopbackPort());
    if (!connector_->Launch(this, port_)) return false;
  }
  // Copied so that lock_ is not held during the login, while incoming messages may need it.
  Json::Value conns;
  {
    std::lock_guard hold(lock_);
    conns = conns_;
  }
  const Json::Value answer = node_.SignIn(port, [&](Json::Value& login) {
    login["x_node"]["node"]["addr"] = Json::Value(Json::objectValue);
    login["x_node"]["node"]["addr"]["127.0.0.1:" + std::to_string(port_)] = true;
    login["x_node"]["node"]["udp"] = true;
    login["x_node"]["node"]["devs"] = devices;
    if (!conns.empty()) login["x_node"]["conns"] = conns;
  });
  {
    // Kept for a refused login too, so that a test can look at the error.
    std::lock_guard hold(lock_);
    login_answer_ = answer;
  }
  return JSON::MemberText(answer, "err") == "OK";
}

Json::Value ConnectingNode::LoginAnswer() {
  std::lock_guard hold(lock_);
  return login_answer_;
}

void ConnectingNode::SetUdpNetwork(const Net::NATT::IPv4& local, Network enter) {
  udp_local_ = local;
  udp_enter_ = std::move(enter);
}

Json::Value ConnectingNode::Request(Json::Value packet, uint64_t wait_ms) { return node_.Request(packet, true, wait_ms); }

// Takes lock_ itself, so callers must have released it: std::mutex is not recursive.
void ConnectingNode::Changed() {
  std::lock_guard hold(lock_);
  changed_.notify_all();
}

// The condition runs without lock_, because it may call Connection, Received and other methods
// that take it. The deadline is fixed at the start, so frequent events do not prolong the wait.
// After a timeout the condition gets one last check.
bool ConnectingNode::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock hold(lock_);
  while (true) {
    hold.unlock();
    const bool done = ready();
    hold.lock();
    if (done) return true;
    if (changed_.wait_until(hold, deadline) == std::cv_status::timeout) {
      hold.unlock();
      return ready();
    }
  }
}

std::shared_ptr<IO::Transport> ConnectingNode::Connection(const std::string& cid) {
  std::lock_guard hold(lock_);
  const auto found = connections_.find(cid);
  return found == connections_.end() ? nullptr : found->second;
}

std::shared_ptr<IO::Transport> ConnectingNode::Chat(const std::string& peer_nid) {
  std::lock_guard hold(lock_);
  const auto found = chats_.find(peer_nid);
  return found == chats_.end() ? nullptr : found->second;
}

// `key` may be null, and it is left untouched when the connection is not there.
std::shared_ptr<IO::Transport> ConnectingNode::Reconnected(const std::string& cid, std::string* key) {
  std::lock_guard hold(lock_);
  const auto found = reconnected_.find(cid);
  if (found == reconnected_.end()) return nullptr;
  if (key) *key = found->second.second;
  return found->second.first;
}

// An unknown `cid` gives an empty string, and operator[] leaves an empty entry behind for it.
std::string ConnectingNode::KeyOf(const std::string& cid) {
  std::lock_guard hold(lock_);
  return keys_[cid];
}

std::vector<Json::Value> ConnectingNode::Received() {
  std::lock_guard hold(lock_);
  return received_;
}

// The transport is taken out under the lock and ended after it, so Terminate does not run with
// lock_ held. For an unknown `cid` operator[] makes a null entry, which is erased at once, and
// nothing else happens. The record in conns_ stays, so the next login still lists the connection.
void ConnectingNode::DropLink(const std::string& cid) {
  std::shared_ptr<IO::Transport> transport;
  {
    std::lock_guard hold(lock_);
    transport = connections_[cid];
    connections_.erase(cid);
  }
  if (transport) transport->Terminate();
}

// DropLink locks for itself, so it has to run before the lock is taken here.
void ConnectingNode::Forget(const std::string& cid) {
  DropLink(cid);
  std::lock_guard hold(lock_);
  conns_.removeMember(cid);
}

void ConnectingNode::List(const std::string& cid, const Json::Value& record) {
  std::lock_guard hold(lock_);
  conns_[cid] = record;
}

// Echoes the command's "tag" and whichever id it carried, so the answer can be matched to the
// command.
void ConnectingNode::Answer(const Json::Value& command, const std::string& err) {
  Json::Value answer;
  answer["cmd"] = command["cmd"];
  answer["tag"] = command["tag"];
  answer["err"] = err;
  if (command.isMember("cid")) answer["cid"] = command["cid"];
  if (command.isMember("chid")) answer["chid"] = command["chid"];
  node_.SendFrame(answer);
}

void ConnectingNode::Report(Json::Value report) {
  report["tag"] = "r-" + std::to_string(next_report_++);
  node_.SendFrame(report);
}

// For a connection "c1" that is up this sends "conn_info" with "cid" "c1", "st" "connected" and
// "reason" "OK". Any other `st` goes out with the reason "tcp_error", for UDP links as well.
void ConnectingNode::LinkReport(bool channel, const std::string& id, const std::string& st, const std::string& phase) {
  Json::Value report;
  report["cmd"] = channel ? "chan_info" : "conn_info";
  report[channel ? "chid" : "cid"] = id;
  report["st"] = st;
  report["phase"] = phase;
  report["reason"] = st == "connected" ? "OK" : "tcp_error";
  Report(report);
}

void ConnectingNode::InUdpNetwork(const std::function<void()>& function) {
  if (udp_enter_) {
    udp_enter_(function);
  } else {
    function();
  }
}

// First records the message under the lock and wakes the waiters, then acts on it without the
// lock. A test can therefore see a command in Received before its answer has been sent.
void ConnectingNode::React(const Json::Value& packet) {
  const std::string cmd = JSON::MemberText(packet, "cmd");
  {
    std::lock_guard hold(lock_);
    Json::Value shown;
    shown["cmd"] = cmd;
    for (const char* member : kShownMembers) {
      if (packet.isMember(member)) shown[member] = packet[member];
    }
    if (cmd == "inf_acc") {
      for (const std::string& uid : packet["x_accs"]["accs"].getMemberNames()) {
        const Json::Value& conns = packet["x_accs"]["accs"][uid]["conns"];
        for (const std::string& cid : conns.getMemberNames()) {
          shown["conns"][cid] = conns[cid]["st"];
          // A deleted connection leaves the records, so the next login does not list it. Any other
          // state replaces the whole record with the newest one.
          if (conns[cid]["st"] == "deleted") {
            conns_.removeMember(cid);
          } else {
            conns_[cid] = conns[cid];
          }
        }
      }
      // Views of nodes and invitations are another story.
      if (!shown.isMember("conns")) return;
    }
    // A "hello" without "err" is left out of the list; everything else that gets here is kept.
    if (packet.isMember("err") || cmd != "hello") received_.push_back(shown);
  }
  Changed();
  if (packet.isMember("err")) return;  // an answer to this node's own request
  const std::string id = JSON::MemberText(packet, cmd.rfind("chan_", 0) == 0 ? "chid" : "cid");
  const bool channel = cmd.rfind("chan_", 0) == 0;
  // Runs before the connector gets to work on the id, so that the delegate callbacks find the
  // phase and know whether this side reports. An id once in making_ stays there, and the phase is
  // that of the latest command.
  const auto remember = [&](bool making) {
    std::lock_guard hold(lock_);
    if (making) making_.insert(id);
    phases_[id] = JSON::MemberText(packet, "phase");
    if (packet.isMember("symmetric_key")) keys_[id] = JSON::MemberText(packet, "symmetric_key");
  };
  // An id the connector already has a phase for is not registered again, so a TCP attempt can be
  // followed by a UDP one under the same id.
  const auto registered = [&] {
    std::string phase;
    return connector_->GetPhase(id, phase) ||
           (channel ? connector_->RegisterChannel(id, packet) : connector_->RegisterConnection(id, packet));
  };
  if (cmd == "conn_accept" || cmd == "chan_accept") {
    remember(false);
    Answer(packet, registered() ? "OK" : "error");
  } else if (cmd == "conn_tcp" || cmd == "chan_tcp") {
    // This side makes the link, so it also reports the outcome.
    remember(true);
    const bool ok = registered();
    // The answer goes out before the attempt starts, so the server gets it ahead of any report on
    // the link. An attempt that cannot even start is reported as disconnected.
    Answer(packet, ok ? "OK" : "error");
    if (ok && !connector_->ConnectWithTCP(id, packet["tcp_addr"], JSON::MemberText(packet, "redid"))) {
      LinkReport(channel, id, "disconnected", JSON::MemberText(packet, "phase"));
    }
  } else if ((cmd == "conn_udp" || cmd == "chan_udp") && packet.isMember("udp_addr")) {
    // "conn_udp" comes in two forms. With "udp_addr" it names the endpoint to connect to and is
    // handled here; without it, the branch below prepares a local endpoint, so this test must come
    // first.
    Net::NATT::IPv4 address;
    uint16_t port = 0;
    bool ok = ParseEndpoint(JSON::MemberText(packet, "udp_addr"), address, port);
    // The && keeps a malformed endpoint from reaching the connector.
    InUdpNetwork([&] { ok = ok && connector_->ConnectWithUDP(id, address, port); });
    Answer(packet, ok ? "OK" : "error");
  } else if (cmd == "conn_udp" || cmd == "chan_udp_start") {
    remember(true);
    const bool ok = registered();
    Answer(packet, ok ? "OK" : "error");
    bool prepared = false;
    // The endpoint this binds is reported by DeviceConnectorBoundUDPEndpoint2; the last argument
    // tells it whether the id is a connection or a channel.
    if (ok) InUdpNetwork([&] { prepared = connector_->PrepareUDP2(id, udp_local_, !channel); });
    if (ok && !prepared) LinkReport(channel, id, "disconnected", JSON::MemberText(packet, "phase"));
  } else if (cmd == "conn_share" || cmd == "conn_add_remote") {
    // Depends on the stored link: while StoreLinksAfter holds one back, the answer is
    // "no_connection_id".
    Answer(packet, Connection(id) ? "OK" : "no_connection_id");
  } else if (cmd == "conn_stop" || cmd == "chan_stop") {
    // Stopping an unknown id is answered "OK" as well. For a channel the transport in chats_ is
    // left alone.
    connector_->Cancel(id);
    if (!channel) DropLink(id);
    Answer(packet, "OK");
  } else if (cmd == "chan_use") {
    Answer(packet, connector_->UseChannel(packet) ? "OK" : "error");
  }
}

void ConnectingNode::DeviceConnectorEstablishedConnection(const std::string& connection_id, const Json::Value&,
                                                          std::shared_ptr<IO::Transport> transport) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard hold(lock_);
    delay = store_after_;
  }
  // With no delay the link is stored right here, on the thread that made the callback.
  if (delay.count() == 0) return StoreLink(connection_id, std::move(transport));
  // The loop ends before this node does, and its waiting tasks with it.
  loop_->PostDelayed(static_cast<uint64_t>(delay.count()),
                     [this, connection_id, transport] { StoreLink(connection_id, transport); });
}

// The link is stored before it is reported, so a "conn_share" that follows the report finds it.
// The id and phase are those React remembered.
void ConnectingNode::StoreLink(const std::string& connection_id, std::shared_ptr<IO::Transport> transport) {
  std::string phase;
  bool making = false;
  {
    std::lock_guard hold(lock_);
    connections_[connection_id] = std::move(transport);
    making = making_.count(connection_id) > 0;
    phase = phases_[connection_id];
  }
  // The accepting side of a direct link reports nothing.
  if (making) LinkReport(false, connection_id, "connected", phase);
  Changed();
}

// Affects links that come up from now on; one already waiting keeps its old delay.
void ConnectingNode::StoreLinksAfter(std::chrono::milliseconds delay) {
  std::lock_guard hold(lock_);
  store_after_ = delay;
}

// The transport is not kept at this point. DeviceConnectorUsesChannelForChat stores it once the
// channel is put to use for chat.
void ConnectingNode::DeviceConnectorEstablishedChannel(const std::string& channel_id, const Json::Value&,
                                                       std::shared_ptr<IO::Transport>) {
  std::string phase;
  bool making = false;
  {
    std::lock_guard hold(lock_);
    making = making_.count(channel_id) > 0;
    phase = phases_[channel_id];
  }
  if (making) LinkReport(true, channel_id, "connected", phase);
  Changed();
}

void ConnectingNode::DeviceConnectorFailedToEstablishChannel(const std::string& channel_id, const std::string& phase,
                                                             int error) {
  // An error of 0 sends no report, but waiting tests are still woken to check again.
  if (error != 0) LinkReport(true, channel_id, "disconnected", phase);
  Changed();
}

void ConnectingNode::DeviceConnectorFailedToEstablishConnection(const std::string& connection_id,
                                                                const std::string&, const std::string& phase,
                                                                int error) {
  if (error != 0) LinkReport(false, connection_id, "disconnected", phase);
  Changed();
}

void ConnectingNode::DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Net::NATT::IPv4& address,
                                                      uint16_t port, bool is_connection) {
  Json::Value report;
  report["cmd"] = is_connection ? "conn_udp_addr" : "chan_udp_addr";
  report[is_connection ? "cid" : "chid"] = id;
  report["udp_addr"] = address.to_string() + ":" + std::to_string(port);
  Report(report);
}

void ConnectingNode::DeviceConnectorUsesChannelForChat(const std::string& node_id,
                                                       std::shared_ptr<IO::Transport> transport) {
  {
    std::lock_guard hold(lock_);
    chats_[node_id] = std::move(transport);
  }
  Changed();
}

void ConnectingNode::DeviceConnectorReconnectingOK(const std::string& connection_id,
                                                   std::shared_ptr<IO::Transport> transport, const std::string& key) {
  {
    std::lock_guard hold(lock_);
    // The key is kept beside the transport, so Reconnected can return both from a single lookup.
    reconnected_[connection_id] = {std::move(transport), key};
  }
  Changed();
}

}  // namespace tarvo::AccountServer::Testing
