/*
 * Links two nodes through a chain of callbacks on the loop. NextAttempt takes the next possible
 * method, gives the setup a new id and sends the first commands; answers come back through
 * ForAttempt and the nodes' reports through OnSetupReport. An error, a "disconnected" report or
 * the step timer leads to FailAttempt, which stops the attempt and calls NextAttempt again. Once
 * the sides that report are connected, on_linked runs. The callbacks hold weak pointers, and those
 * of one attempt also compare the id, so late ones do nothing.
 */
#include <openssl/rand.h>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "tools/account-server/AccountServerImpl.h"
#include "common/PeerLink/PeerLinkWire.h"
#include "tools/account-server/Relay.h"

// Links between two nodes: each attempt of a device connection or channel,
// one method after the other, the nodes' reports on them, and what follows a
// link (sharing the device, using the channel).
namespace tarvo::AccountServer {
namespace {

// An attempt without progress for this long (30 seconds) fails; a new UDP round starts the time
// again.
constexpr uint64_t kStepMs = 30000;
constexpr uint64_t kRetryMs = 500;

// Connections and channels go through the same steps and differ in the names on the wire, which
// these helpers choose.
const char* IdKey(const LinkSetup& setup) { return setup.channel ? "chid" : "cid"; }
const char* AcceptCommand(const LinkSetup& setup) { return setup.channel ? "chan_accept" : "conn_accept"; }
const char* TcpCommand(const LinkSetup& setup) { return setup.channel ? "chan_tcp" : "conn_tcp"; }
// For a connection the start command and the later one with the peer's address are both
// "conn_udp"; the "udp_addr" member tells them apart.
const char* UdpStartCommand(const LinkSetup& setup) { return setup.channel ? "chan_udp_start" : "conn_udp"; }
const char* UdpCommand(const LinkSetup& setup) { return setup.channel ? "chan_udp" : "conn_udp"; }
const char* StopCommand(const LinkSetup& setup) { return setup.channel ? "chan_stop" : "conn_stop"; }

// One side's one-time relay secret: hexadecimal of random bytes, as long
// as a relay record. Empty when the random source fails; the relay then
// pairs that side by its request alone.
std::string NewRelaySecret() {
  // Each byte becomes two digits, so half the record's size is enough.
  uint8_t bytes[PeerLink::kRelayRecordSize / 2];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string secret;
  for (uint8_t byte : bytes) {
    // The high half comes first: 0x3f gives "3", then "f".
    secret += kDigits[byte >> 4];
    secret += kDigits[byte & 15];
  }
  return secret;
}

}  // namespace

// Ties a step to the attempt running now. The id is copied because NextAttempt writes a new one
// into the same setup, so a setup that is still alive does not prove that the attempt is.
NodeLink::AnswerHandler AccountServerImpl::ForAttempt(const std::shared_ptr<LinkSetup>& setup, AttemptStep step) {
  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  std::weak_ptr<LinkSetup> weak_setup = setup;
  const std::string id = setup->id;
  return [weak, weak_setup, id, step](const Json::Value& answer) {
    auto self = weak.lock();
    auto live = weak_setup.lock();
    // An answer to an attempt given up already changes nothing.
    if (!self || !live || live->id != id) return;
    // An answer without "err" gives an empty text, which the steps treat as a failure since it is
    // not "OK".
    step(*self, live, JSON::GetString(answer, "err", ""));
  };
}

// Compares no id, unlike ForAttempt, so the callback stays good through a change of method. The
// setup stores such callbacks itself, and a strong pointer in them would keep it alive in a
// circle.
std::function<void(const std::string& err)> AccountServerImpl::ForSetup(const std::shared_ptr<LinkSetup>& setup,
                                                                       AttemptStep step) {
  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  std::weak_ptr<LinkSetup> weak_setup = setup;
  return [weak, weak_setup, step](const std::string& err) {
    auto self = weak.lock();
    auto live = weak_setup.lock();
    if (self && live) step(*self, live, err);
  };
}

std::shared_ptr<LinkSetup> AccountServerImpl::NewChannel(const std::string& accepting, const std::string& connecting,
                                                         bool chat, const Json::Value& use, AttemptStep done) {
  TARVO_CHECK_ON_LOOP(loop_);
  auto setup = std::make_shared<LinkSetup>();
  setup->channel = true;
  // The order matters later: side 0 accepts for "tcp" and side 1 connects, while "reverse_tcp"
  // swaps them.
  setup->nids[0] = accepting;
  setup->nids[1] = connecting;
  setup->methods = MethodsFor(chat);
  const auto linked = ForSetup(setup, [use](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live,
                                            const std::string&) { self.UseChannel(live, use); });
  setup->on_linked = [linked] { linked(""); };
  setup->on_done = ForSetup(setup, std::move(done));
  return setup;
}

void AccountServerImpl::Command(const std::string& nid, Json::Value packet, NodeLink::AnswerHandler done) {
  TARVO_CHECK_ON_LOOP(loop_);
  std::shared_ptr<NodeLink> link = SignedInLink(nid);
  if (!link) {
    // As if the node had answered: callers never run inside their own call.
    if (done) {
      Json::Value answer;
      answer["err"] = "offline";
      loop_->Post([done, answer] { done(answer); });
    }
    return;
  }
  packet["tag"] = NextTag();
  // Stored before the packet is sent, so the answer finds its handler. If the link closes first,
  // NodeLink drops the handler, so callers cannot count on `done` being called.
  if (done) link->ExpectAnswer(packet["tag"].asString(), std::move(done));
  SendTo(link, packet);
}

std::vector<std::string> AccountServerImpl::MethodsFor(bool chat) const {
  TARVO_CHECK_ON_LOOP(loop_);
  // A chat over UDP carries no TLS: only when a scenario asks for it.
  std::vector<std::string> methods;
  for (const std::string& method : methods_) {
    // Leaves out "udp" only for a chat whose methods were not forced.
    if (!(chat && method == "udp" && !methods_forced_)) methods.push_back(method);
  }
  return methods;
}

std::string AccountServerImpl::RelayAddress() const {
  // A relay bound to one address is reachable only there.
  const bool any = config_.bind == "0.0.0.0" || config_.bind == "::";
  // A wildcard is no address a node could connect to, so the configured host stands in for it.
  // Port 0 means there is no relay, a case MethodPossible rules out before an attempt.
  return (any ? config_.host : config_.bind) + ":" + std::to_string(relay_ ? relay_->port() : 0);
}

// Asks what the nodes offer at this moment: the side that accepts needs a known address, UDP needs
// both nodes to support it, and the relay must exist. An unknown method or a missing node gives
// false.
bool AccountServerImpl::MethodPossible(const LinkSetup& setup, const std::string& method) {
  TARVO_CHECK_ON_LOOP(loop_);
  const Node* accepting = model_.FindNode(setup.nids[0]);
  const Node* connecting = model_.FindNode(setup.nids[1]);
  if (!accepting || !connecting) return false;
  if (method == "tcp") return !accepting->addr.empty();
  if (method == "reverse_tcp") return !connecting->addr.empty();
  if (method == "udp") return accepting->udp && connecting->udp;
  return method == "relay" && relay_ != nullptr;
}

Json::Value AccountServerImpl::SetupMessage(const LinkSetup& setup, int side, const char* cmd) {
  TARVO_CHECK_ON_LOOP(loop_);
  // `side` is the receiver, and the peer described is the other one. A connection starts from the
  // members in `common`, and those set below replace any of the same name.
  Json::Value message = setup.channel ? Json::Value(Json::objectValue) : setup.common;
  message["cmd"] = cmd;
  const std::string& peer = setup.nids[1 - side];
  const Node* peer_node = model_.FindNode(peer);
  const std::string serial = peer_node ? SerialHex(peer_node->certificate.serial) : std::string();
  if (setup.channel) {
    message["chid"] = setup.id;
    message["peer_nid"] = peer;
    message["peer_crt"] = serial;
  } else {
    message["cid"] = setup.id;
    // A connection without a key is sent none: its packets go in the clear.
    if (!setup.symmetric_key.empty()) message["symmetric_key"] = setup.symmetric_key;
    message["ssl_crt_other"] = serial;
  }
  message["phase"] = setup.phase;
  return message;
}

void AccountServerImpl::NextAttempt(const std::shared_ptr<LinkSetup>& setup, const std::string& last_error) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  // Takes the previous attempt's entry and timer away while the setup still has the old id.
  EndAttempt(*setup);
  while (setup->next_method < setup->methods.size()) {
    // The index moves on even when the method is skipped, so a place in the list is tried at most
    // once over all calls.
    const std::string method = setup->methods[setup->next_method++];
    if (!MethodPossible(*setup, method)) continue;
    setup->id = model_.NewLinkId();
    setup->method = method;
    // With the id "17" and the method "tcp" the phase is "17:tcp". A "connected" or "disconnected"
    // report counts only if it repeats this text.
    setup->phase = setup->id + ":" + method;
    setup->connected[0] = setup->connected[1] = false;
    setup->udp_addr[0].clear();
    setup->udp_addr[1].clear();
    setup->udp_rounds = 0;
    // Other methods clear the secrets, or SendTcp would put those of an earlier relay attempt into
    // a direct one.
    for (std::string& secret : setup->relay_secrets) secret = method == "relay" ? NewRelaySecret() : std::string();
    if (method == "relay" && !relay_->Expect(LinkNumber(setup->id), LinkNumber(setup->nids[0]),
                                             LinkNumber(setup->nids[1]), setup->relay_secrets)) {
      logger.Info("Nodes %s and %s have as many relayed links as allowed.", setup->nids[0].c_str(),
                  setup->nids[1].c_str());
      continue;
    }
    // From here on OnSetupReport can find the attempt by its id, so this comes before the first
    // command.
    setups_[setup->id] = setup;
    ArmStepTimer(setup);
    if (method == "tcp" || method == "reverse_tcp") {
      const int accepting = method == "tcp" ? 0 : 1;
      Command(setup->nids[accepting], SetupMessage(*setup, accepting, AcceptCommand(*setup)),
              ForAttempt(setup, [accepting](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live,
                                            const std::string& err) {
                // The other side is told to connect only after this "OK", when the accepting node
                // has taken its command.
                if (err != "OK") return self.FailAttempt(live, err);
                Json::Value addresses(Json::arrayValue);
                // Looked up again because the node may have changed or gone since the command was
                // sent; without it the list stays empty.
                if (const Node* node = self.model_.FindNode(live->nids[accepting])) {
                  for (const std::string& address : node->addr) addresses.append(address);
                }
                self.SendTcp(live, 1 - accepting, addresses, "");
              }));
    } else if (method == "relay") {
      // Both nodes connect out to the relay, so neither is asked to accept first.
      Json::Value addresses(Json::arrayValue);
      addresses.append(RelayAddress());
      for (int side = 0; side < 2; ++side) SendTcp(setup, side, addresses, kRelayLinkId);
    } else {
      // The "OK" to this command only keeps the attempt going. The next step waits until both
      // nodes have reported a UDP address to OnSetupReport.
      for (int side = 0; side < 2; ++side) {
        Command(setup->nids[side], SetupMessage(*setup, side, UdpStartCommand(*setup)),
                ForAttempt(setup, [](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live,
                                     const std::string& err) {
                  if (err != "OK") self.FailAttempt(live, err);
                }));
      }
    }
    return;
  }
  logger.Info("No way to link nodes %s and %s is left.", setup->nids[0].c_str(), setup->nids[1].c_str());
  // The error of the last attempt is passed on; it is empty when no method was possible from the
  // start, and "tcp_error" is used then.
  if (setup->on_done) setup->on_done(last_error.empty() ? "tcp_error" : last_error);
}

void AccountServerImpl::SendTcp(const std::shared_ptr<LinkSetup>& setup, int side, const Json::Value& addresses,
                                const std::string& relay_id) {
  TARVO_CHECK_ON_LOOP(loop_);
  Json::Value message = SetupMessage(*setup, side, TcpCommand(*setup));
  message["tcp_addr"] = addresses;
  message["redid"] = relay_id;
  // Only this side's node learns its secret, so only it can take its side.
  if (!setup->relay_secrets[side].empty()) message["red_secret"] = setup->relay_secrets[side];
  Command(setup->nids[side], message,
          ForAttempt(setup, [](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live, const std::string& err) {
            if (err != "OK") self.FailAttempt(live, err);
          }));
}

void AccountServerImpl::ArmStepTimer(const std::shared_ptr<LinkSetup>& setup) {
  TARVO_CHECK_ON_LOOP(loop_);
  // A setup has one step timer, so the old one goes before a new one is set.
  loop_->Cancel(setup->timer);
  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  std::weak_ptr<LinkSetup> weak_setup = setup;
  const std::string id = setup->id;
  setup->timer = loop_->PostDelayed(kStepMs, [weak, weak_setup, id] {
    auto self = weak.lock();
    auto live = weak_setup.lock();
    if (!self || !live || live->id != id) return;
    // The timer has fired, so its handle is cleared before FailAttempt reaches the Cancel in
    // EndAttempt.
    live->timer = 0;
    self->FailAttempt(live, "tcp_error");
  });
}

// Clears the server's side only and tells the nodes nothing. A second call finds no entry to
// erase, as when FailAttempt runs StopAttempt and then NextAttempt. Callers must hold their own
// pointer to the setup, since the map's may be the last.
void AccountServerImpl::EndAttempt(LinkSetup& setup) {
  TARVO_CHECK_ON_LOOP(loop_);
  loop_->Cancel(setup.timer);
  if (!setup.id.empty()) setups_.erase(setup.id);
}

void AccountServerImpl::StopAttempt(LinkSetup& setup, const std::string& reason) {
  TARVO_CHECK_ON_LOOP(loop_);
  for (const std::string& nid : setup.nids) {
    Json::Value stop;
    stop["cmd"] = StopCommand(setup);
    stop[IdKey(setup)] = setup.id;
    stop["phase"] = setup.phase;
    stop["reason"] = reason;
    // No handler: the attempt is over whatever the nodes answer, and a node that is offline is
    // passed over.
    Command(nid, stop, nullptr);
  }
  if (setup.method == "relay" && relay_) relay_->Forget(LinkNumber(setup.id));
  EndAttempt(setup);
}

void AccountServerImpl::FailAttempt(const std::shared_ptr<LinkSetup>& setup, const std::string& err) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  logger.Info("Link %s (%s) between nodes %s and %s failed: %s", setup->id.c_str(), setup->method.c_str(),
              setup->nids[0].c_str(), setup->nids[1].c_str(), err.c_str());
  // Must come first: the stop messages need the id, phase and method which NextAttempt overwrites.
  StopAttempt(*setup, "tcp_error");
  NextAttempt(setup, err);
}

void AccountServerImpl::OnSetupReport(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  const std::string cmd = JSON::MemberText(packet, "cmd");
  // The report is acknowledged before it is examined, so a node gets its "OK" even for an attempt
  // that is over.
  Respond(link, packet, "OK", Json::Value(Json::objectValue));
  const bool channel = cmd.rfind("chan_", 0) == 0;
  const std::string id = JSON::MemberText(packet, channel ? "chid" : "cid");
  const auto found = setups_.find(id);
  // The kind must fit as well as the id: a "chan_" report cannot move a connection. A "conn_info"
  // without a running setup of that id is handled as a report on a shared connection.
  if (found == setups_.end() || found->second->channel != channel) {
    if (!channel && cmd == "conn_info") OnSharedConnectionReport(node, packet);
    return;
  }
  // A copy of the pointer, since FailAttempt erases the map entry while the setup is still in use.
  const std::shared_ptr<LinkSetup> setup = found->second;
  const int side = setup->SideOf(node.nid);
  if (side < 0) return;
  if (cmd == "conn_udp_addr" || cmd == "chan_udp_addr") {
    if (setup->method != "udp") return;
    setup->udp_addr[side] = JSON::MemberText(packet, "udp_addr");
    // The first address only waits here; the round starts when the other side's arrives.
    if (setup->udp_addr[0].empty() || setup->udp_addr[1].empty()) return;
    // A failed punch binds anew and reports again: one more round, no more.
    if (++setup->udp_rounds > 2) return FailAttempt(setup, "udp_error");
    ArmStepTimer(setup);
    // Back to back: punching lasts a few seconds and both must be at it.
    for (int to = 0; to < 2; ++to) {
      Json::Value message;
      message["cmd"] = UdpCommand(*setup);
      message[IdKey(*setup)] = setup->id;
      message["phase"] = setup->phase;
      message["udp_addr"] = setup->udp_addr[1 - to];
      Command(setup->nids[to], message,
              ForAttempt(setup, [](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live,
                                   const std::string& err) {
                if (err != "OK") self.FailAttempt(live, err);
              }));
    }
    // Cleared so that the next round needs a new address from both sides and does not pair a new
    // one with an old one.
    setup->udp_addr[0].clear();
    setup->udp_addr[1].clear();
    return;
  }
  if (JSON::MemberText(packet, "phase") != setup->phase) return;  // of an attempt given up
  const std::string st = JSON::MemberText(packet, "st");
  if (st == "disconnected") return FailAttempt(setup, "tcp_error");
  if (st != "connected") return;
  setup->connected[side] = true;
  // Only sides that report are waited for: if side 1 alone does, its "connected" is enough.
  for (int one = 0; one < 2; ++one) {
    if (setup->Reports(one) && !setup->connected[one]) return;
  }
  // The time limit ends here, but the entry stays in the map, so a later "disconnected" still
  // finds the setup.
  loop_->Cancel(setup->timer);
  if (setup->on_linked) setup->on_linked();
}

void AccountServerImpl::RetryAttempt(const std::shared_ptr<LinkSetup>& setup, AttemptStep step) {
  TARVO_CHECK_ON_LOOP(loop_);
  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  std::weak_ptr<LinkSetup> weak_setup = setup;
  const std::string id = setup->id;
  // This timer is not kept in the setup, so EndAttempt does not cancel it; the id comparison makes
  // it do nothing once the attempt has changed.
  loop_->PostDelayed(kRetryMs, [weak, weak_setup, id, step] {
    auto self = weak.lock();
    auto live = weak_setup.lock();
    if (self && live && live->id == id) step(*self, live, "");
  });
}

void AccountServerImpl::UseChannel(const std::shared_ptr<LinkSetup>& setup, const Json::Value& use) {
  TARVO_CHECK_ON_LOOP(loop_);
  // How many nodes answered, and whether all with "OK".
  auto answers = std::make_shared<std::pair<int, bool>>(0, true);
  for (int side = 0; side < 2; ++side) SendUse(setup, side, use, answers, 0);
}

void AccountServerImpl::SendUse(const std::shared_ptr<LinkSetup>& setup, int side, const Json::Value& use,
                                const std::shared_ptr<std::pair<int, bool>>& answers, int retries) {
  TARVO_CHECK_ON_LOOP(loop_);
  Json::Value message = use;
  message["cmd"] = "chan_use";
  message["chid"] = setup->id;
  Command(setup->nids[side], message,
          ForAttempt(setup, [side, use, answers, retries](AccountServerImpl& self,
                                                          const std::shared_ptr<LinkSetup>& live,
                                                          const std::string& err) {
            // A node that reports nothing for its link may be told to use
            // it before it has stored it.
            if (err == "error" && !live->Reports(side) && retries < kRetries) {
              return self.RetryAttempt(live, [side, use, answers, retries](AccountServerImpl& server,
                                                                           const std::shared_ptr<LinkSetup>& again,
                                                                           const std::string&) {
                server.SendUse(again, side, use, answers, retries + 1);
              });
            }
            // With "OK" from one node and "offline" from the other, the second answer brings the
            // count to 2 and on_done gets "error". The first answer alone reports nothing.
            answers->second = answers->second && err == "OK";
            if (++answers->first == 2 && live->on_done) live->on_done(answers->second ? "OK" : "error");
          }));
}

void AccountServerImpl::FinishSetup(const std::shared_ptr<LinkSetup>& setup, const std::string& err,
                                    const Json::Value& payload) {
  TARVO_CHECK_ON_LOOP(loop_);
  // Ends the attempt without stop messages, so a link that was made stays up at the nodes.
  EndAttempt(*setup);
  for (const auto& [weak_link, request] : setup->requests) {
    // Each waiting request gets the same result; one whose link has gone is skipped.
    if (std::shared_ptr<NodeLink> link = weak_link.lock()) Respond(link, request, err, payload);
  }
  // Emptied so that a second call does not answer the same requests again.
  setup->requests.clear();
}

}  // namespace tarvo::AccountServer
