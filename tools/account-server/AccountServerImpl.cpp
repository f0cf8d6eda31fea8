/*
 * Runs the account server nodes keep TLS links to: it accepts and identifies links, dispatches
 * their messages, and tells affected nodes when the model changes. Handshakes and password checks
 * run on other threads, and nearly everything else is posted to one work loop, which alone touches
 * the model, the links, the rules and the banners. Public hooks enter that loop through OnLoop and
 * wait, while loop-only methods assert that they run on it. A link is first held in the table of
 * open links, and a signed-in one is also found by its node id. A node or invitation change bumps
 * revisions, builds packets, delivers them and schedules one delayed state save. Start fills the
 * model before launching the loop, and Stop closes listeners before links so that nothing new
 * arrives during shutdown.
 */
#include "tools/account-server/AccountServerImpl.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/TCPAcceptor.h"
#include "common/Net/Transport.h"
#include "tools/account-server/HttpsService.h"
#include "tools/account-server/MemberReader.h"
#include "tools/account-server/PasswordHash.h"
#include "tools/account-server/Relay.h"
#include "tools/account-server/ServerTls.h"
#include "tools/account-server/StateFile.h"
#include "tools/account-server/StateWriter.h"
#include "tools/account-server/UdpProbe.h"

namespace tarvo::AccountServer {
namespace {

constexpr uint64_t kSweepIntervalMs = 1000;
// Added to three ping intervals in SweepSilentLinks, so one late ping does not cost a node its
// link.
constexpr uint64_t kSilenceGraceMs = 10000;
constexpr uint64_t kGoodbyeCloseMs = 5000;
constexpr uint64_t kSaveDelayMs = 200;
constexpr uint64_t kMaxRuleDelayMs = 3600 * 1000;

// "[host]:port" as the acceptor writes it -> "host".
std::string PeerHost(const std::string& peer) {
  // Brackets mark an IPv6 host, whose own colons would mislead the search below: "[::1]:5000"
  // gives "::1". Text with no closing bracket falls through to the plain form.
  if (peer.size() > 2 && peer.front() == '[') {
    const size_t end = peer.find(']');
    if (end != std::string::npos) return peer.substr(1, end - 1);
  }
  const size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace

// Validates a rule once, when it is added, so that ApplyRule can read its members without checking
// types again. It counts the known action kinds present and then has the reader check each one's
// type.
std::string CheckRule(const Json::Value& match, const Json::Value& action) {
  if (!match.isObject()) return "\"match\" must be an object";
  MemberReader reader(action, "action", true);
  size_t kinds = 0;
  for (const char* kind : {"reply", "delay_ms", "drop", "close"}) kinds += reader.Has(kind);
  reader.Object("reply");
  if (reader.Unsigned("delay_ms", 0) > kMaxRuleDelayMs) reader.Fail("delay_ms", "must be at most an hour");
  reader.Bool("drop", true);
  reader.Bool("close", true);
  // Exactly one kind is allowed: {"delay_ms": 5, "drop": true} counts 2 and is refused, as is an
  // action with none of them. The count is judged only while no earlier error stands.
  if (reader.ok() && kinds != 1) reader.Fail("action", "must hold one of \"reply\", \"delay_ms\", \"drop\", \"close\"");
  return reader.error();
}

// Recurses through objects and ignores members that only the value has, so {"a": 1} matches {"a":
// 1, "b": 2} and an empty object matches any object. Arrays are not searched: they must be equal
// as a whole.
bool MatchesPattern(const Json::Value& pattern, const Json::Value& value) {
  if (pattern.isObject()) {
    if (!value.isObject()) return false;
    for (const std::string& name : pattern.getMemberNames()) {
      if (!value.isMember(name) || !MatchesPattern(pattern[name], value[name])) return false;
    }
    return true;
  }
  // CBOR gives unsigned numbers where JSON text gives signed ones.
  if (pattern.isNumeric() && value.isNumeric() && !pattern.isBool() && !value.isBool()) {
    // Comparing as doubles lets a signed 5 equal an unsigned 5. Integers beyond 2^53 may lose
    // their last digits here and compare equal to a neighbour.
    return pattern.asDouble() == value.asDouble();
  }
  return pattern == value;
}

std::shared_ptr<AccountServer> AccountServer::Create(ServerConfig config) {
  return std::make_shared<AccountServerImpl>(std::move(config));
}

// The history limits are raised to at least 0 before the casts, since a negative number would turn
// into a huge size_t. The port list gets its final size here, one slot per configured TLS port.
AccountServerImpl::AccountServerImpl(ServerConfig config)
    : config_(std::move(config)),
      loop_(Core::WorkLoop::Create("account-server")),
      tls_ports_(config_.tls_ports.size()),
      hello_proto_(config_.hello_proto),
      hello_ping_(config_.hello_ping),
      methods_(config_.methods),
      events_(static_cast<size_t>(std::max(config_.event_history, 0)),
              static_cast<size_t>(std::max<int64_t>(config_.event_history_bytes, 0))) {}

AccountServerImpl::~AccountServerImpl() { Stop(); }

// Returns false without running the function when the loop is not active, as before Start or after
// Stop. Callers therefore preset the result they want in that case. Because it waits, lambdas may
// capture the caller's locals by reference, but calling it from the loop itself would wait for
// itself.
bool AccountServerImpl::OnLoop(const std::function<void()>& function) {
  return loop_->IsActive() && loop_->PostAndWait(function);
}

// Failures before the loop is launched just return; later ones call Stop, which also takes down
// the listeners already opened. Callbacks hold weak pointers, so the acceptors and services do not
// keep the server alive.
bool AccountServerImpl::Start(std::string& error) {
  TARVO_LOGGER(logger);
  ApplyConfigEnvironment(config_);
  if (!authority_.Load(config_.ca_dir, error)) return false;
  tls_context_ = CreateServerContext(authority_.server_identity(), authority_.root_pem(), ClientCertificates::kRequired);
  if (!tls_context_) {
    error = "cannot make the TLS context";
    return false;
  }
  // State is restored before the configured records are added, so an account changed in an earlier
  // run is not overwritten by its configuration entry. Both steps precede the launch of the loop,
  // while nothing else can touch the model.
  if (!RestoreState(error)) return false;
  if (!config_.state_file.empty()) state_writer_ = StateWriter::Create(config_.state_file);
  LoadConfiguredRecords();
  loop_->Launch(1);
  // Must be set before the first acceptor starts, because OnLinkOpened discards links while it is
  // false.
  running_ = true;

  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  for (size_t index = 0; index < config_.tls_ports.size(); ++index) {
    auto acceptor = Net::TCPAcceptor::Create();
    const bool listening = acceptor->Launch(
        [weak](int socket, const std::string& peer) {
          if (auto self = weak.lock()) {
            self->OnHandshake(socket, peer);
          } else {
            ::close(socket);
          }
        },
        std::to_string(config_.tls_ports[index]), config_.bind, true);
    if (!listening) {
      error = "cannot listen on " + config_.bind + ":" + std::to_string(config_.tls_ports[index]);
      Stop();
      return false;
    }
    // Reads the port back from the acceptor, as a configured 0 lets the system choose one. Any
    // failure leaves the loop, so acceptors and ports keep the same index, which ClosePort relies
    // on.
    tls_ports_[index] = acceptor->GetLocalPort();
    tls_acceptors_.push_back(std::move(acceptor));
  }
  if (config_.https_port >= 0) {
    SSL::ContextPtr https_context =
        CreateServerContext(authority_.server_identity(), authority_.root_pem(), ClientCertificates::kNone);
    // A form takes three steps: fetch the stored hash on the loop, check the password on this
    // thread, then handle the form on the loop. HandleForm receives the hash that was matched, or
    // an empty one when the password is absent or wrong. If the server is gone or its loop
    // inactive, the preset 503 stands.
    https_ = HttpsService::Create(
        https_context, [weak](const std::string& path, const std::map<std::string, std::string>& fields, int& status) {
          Json::Value answer;
          status = 503;
          auto self = weak.lock();
          if (!self) return answer;
          // The hash is slow on purpose: it runs on this connection's thread,
          // never on the loop every node depends on.
          std::string stored_hash;
          self->OnLoop([&] { stored_hash = self->StoredPasswordHash(fields); });
          const auto password = fields.find("password");
          if (password == fields.end() || !self->config_.verify_password(password->second, stored_hash)) stored_hash.clear();
          self->OnLoop([&] { answer = self->HandleForm(path, fields, stored_hash, status); });
          return answer;
        });
    // Without a context the service is not started and has set no error text, so one is supplied
    // below.
    if (!https_context || !https_->Start(config_.bind, config_.https_port, error)) {
      if (error.empty()) error = "cannot make the HTTPS context";
      Stop();
      return false;
    }
  }
  if (config_.probe_port >= 0) {
    probe_ = std::make_shared<UdpProbe>([weak](Json::Value event) {
      if (auto self = weak.lock()) self->Record(std::move(event));
    });
    if (!probe_->Start(config_.bind, config_.probe_port, error)) {
      Stop();
      return false;
    }
  }
  if (config_.relay_port >= 0) {
    relay_ = Relay::Create(Relay::Limits{}, [weak](Json::Value event) {
      if (auto self = weak.lock()) self->Record(std::move(event));
    });
    if (!relay_->Start(config_.bind, config_.relay_port, error)) {
      Stop();
      return false;
    }
  }
  // Starts the periodic sweep on the loop; each sweep then schedules the next.
  loop_->Post([weak] {
    if (auto self = weak.lock()) self->SweepSilentLinks();
  });
  logger.Info("Account server for '%s' is running.", config_.host.c_str());
  return true;
}

// Listeners and services stop first so no new work comes in, and links already posted are
// discarded because running_ is false. The loop must still be active for the links to be closed,
// and is terminated only afterwards. On a second call the loop is inactive and that block is
// skipped.
void AccountServerImpl::Stop() {
  running_ = false;
  for (auto& acceptor : tls_acceptors_) acceptor->Terminate();
  tls_acceptors_.clear();
  for (auto& port : tls_ports_) port = 0;
  if (https_) https_->Stop();
  if (probe_) probe_->Stop();
  if (relay_) relay_->Stop();
  OnLoop([this] {
    // A reference into the map would dangle once CloseLink erases the entry.
    while (!links_.empty()) {
      const std::shared_ptr<NodeLink> link = links_.begin()->second;
      CloseLink(link);
    }
    loop_->Cancel(sweep_task_);
    // Checked after the links are closed, because closing a signed-in link marks its node offline
    // and schedules a save. Waiting out the delay is no longer possible, so the snapshot is taken
    // at once.
    if (save_task_ != 0) {
      loop_->Cancel(save_task_);
      SaveState();
    }
  });
  loop_->Terminate(true);
  // Comes after the block above, which may just have handed the writer its last snapshot.
  if (state_writer_) state_writer_->Flush();
}

int AccountServerImpl::TlsPort(size_t index) { return index < tls_ports_.size() ? tls_ports_[index].load() : 0; }
int AccountServerImpl::HttpsPort() { return https_ ? https_->port() : 0; }
int AccountServerImpl::ProbePort() { return probe_ ? probe_->port() : 0; }
std::string AccountServerImpl::RootPem() { return authority_.root_pem(); }

// Accounts come before keys, since a key names its account by e-mail and is skipped when that
// account does not exist. An e-mail the model already holds keeps its stored record.
void AccountServerImpl::LoadConfiguredRecords() {
  TARVO_LOGGER(logger);
  for (const Json::Value& entry : config_.accounts) {
    const std::string email = JSON::GetString(entry, "email", "");
    if (email.empty() || model_.FindAccountByEmail(email)) continue;
    std::string hash = JSON::GetString(entry, "password_hash", "");
    // A plain password is hashed only when the entry brings no ready hash; if both are given, the
    // hash wins.
    if (hash.empty()) hash = PasswordHash::Make(JSON::GetString(entry, "password", ""), config_.password_iterations);
    model_.AddAccount(email, hash, JSON::GetBool(entry, "confirmed", true));
  }
  for (const Json::Value& entry : config_.keys) {
    const Account* account = model_.FindAccountByEmail(JSON::GetString(entry, "email", ""));
    KeyState state = KeyState::kValid;
    if (!account || !ParseKeyState(JSON::GetString(entry, "state", "valid"), state)) {
      logger.Warning("Skipped an access key of an unknown account or state.");
      continue;
    }
    model_.AddKey(JSON::GetString(entry, "key", ""), account->uid, state);
  }
  for (const Json::Value& entry : config_.banners) {
    if (!entry.isObject()) {
      logger.Warning("Skipped a banner that is not an object.");
      continue;
    }
    Json::Value banner = entry;
    // An entry without an id is named by its position among the banners held so far: the first
    // becomes "b1". The id serves as the map key, so it is taken out of the record, and a repeated
    // id replaces the earlier banner.
    const std::string id = JSON::GetString(entry, "id", "b" + std::to_string(banners_.size() + 1));
    banner.removeMember("id");
    if (!banner.isMember("valid")) banner["valid"] = true;
    banners_[id] = banner;
  }
}

// Runs on an acceptor's thread, so a slow handshake does not hold up the loop. The node id comes
// from the client certificate and not from anything the node sends later. Until the handshake
// succeeds this method owns the socket and must close it; after that the transport takes over the
// TLS object.
void AccountServerImpl::OnHandshake(int socket, const std::string& peer) {
  TARVO_LOGGER(logger);
  ::SSL* ssl = Net::CreateSSL(socket, tls_context_.get(), true);
  if (!ssl) {
    logger.Warning("TLS handshake with %s failed.", peer.c_str());
    ::close(socket);
    return;
  }
  uint64_t nid = 0;
  int32_t serial = 0;
  ReadClientCertificate(ssl, nid, serial);
  const std::string name = "node " + std::to_string(nid);
  std::shared_ptr<IO::Transport> transport = IO::Transport::Create(Net::MakeSSLSocket(name, ssl));
  transport->SetMode(1);
  auto link = std::make_shared<NodeLink>(std::move(transport), std::to_string(nid), serial, PeerHost(peer));
  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  // The closure holds the link strongly, because until OnLinkOpened stores it nothing else does.
  loop_->Post([weak, link] {
    if (auto self = weak.lock()) self->OnLinkOpened(link);
  });
}

void AccountServerImpl::OnLinkOpened(const std::shared_ptr<NodeLink>& link) {
  TARVO_CHECK_ON_LOOP(loop_);
  if (!running_) return;
  // Keyed by the link's address, not by node id, so a node's new link can exist beside its old
  // one. The entry must be there before Start, since OnLinkFailed ignores links it cannot find.
  links_[link.get()] = link;
  // Silence is counted from now; left unset, the first sweep could take the link for one that has
  // long been quiet.
  link->quiet_since_ms = Core::Tools::SteadyClockNow();
  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  link->Start(
      loop_,
      [weak](const std::shared_ptr<NodeLink>& from, const Json::Value& packet) {
        if (auto self = weak.lock()) self->OnLinkMessage(from, packet, true);
      },
      [weak](const std::shared_ptr<NodeLink>& from) {
        if (auto self = weak.lock()) self->OnLinkFailed(from);
      });
  Json::Value event;
  event["type"] = "link";
  event["nid"] = link->nid();
  event["st"] = "connected";
  Record(event);
  SendHello(link);
}

// Tries a message in a fixed order: rules, answers to the server's own requests, then commands.
// Only "goodbye" and "login" are accepted before sign-in. A message held back by a delay rule
// returns with apply_rules false, so it is neither recorded twice nor caught by the same rule
// again.
void AccountServerImpl::OnLinkMessage(const std::shared_ptr<NodeLink>& link, const Json::Value& packet,
                                      bool apply_rules) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  // Also catches delayed messages whose link was closed while they waited.
  if (link->closed()) return;
  if (apply_rules) {
    Json::Value event;
    event["type"] = "frame";
    event["dir"] = "in";
    event["nid"] = link->nid();
    event["frame"] = packet;
    Record(event);
    if (ApplyRule(link, packet)) return;
  }
  if (link->TakeAnswer(packet)) return;
  const std::string cmd = JSON::MemberText(packet, "cmd");
  // An answer nobody waits for ends here; passing it on would send an answer to an answer.
  if (packet.isMember("err")) {
    logger.Info("Node %s answered '%s' that needs no answer.", link->nid().c_str(), cmd.c_str());
    return;
  }
  if (cmd == "goodbye") {
    OnGoodbye(link, packet);
  } else if (cmd == "login") {
    OnLogin(link, packet);
  } else if (!link->signed_in) {
    Respond(link, packet, "not_logged_in", Json::Value(Json::objectValue));
  } else {
    OnNodeRequest(link, packet);
  }
}

// Rules were checked when added (CheckRule), so their members have their types.
bool AccountServerImpl::ApplyRule(const std::shared_ptr<NodeLink>& link, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  for (const Rule& rule : rules_) {
    if (!MatchesPattern(rule.match, packet)) continue;
    MemberReader action(rule.action);
    if (action.Has("reply")) {
      Json::Value payload = action.Object("reply");
      // "err" moves from the payload to the answer's status: {"err": "busy", "n": 1} answers with
      // err "busy" and n 1. Without it the status is "OK".
      const std::string err = JSON::GetString(payload, "err", "OK");
      payload.removeMember("err");
      Respond(link, packet, err, payload);
    } else if (action.Has("delay_ms")) {
      std::weak_ptr<AccountServerImpl> weak = weak_from_this();
      loop_->PostDelayed(action.Unsigned("delay_ms", 0), [weak, link, packet] {
        if (auto self = weak.lock()) self->OnLinkMessage(link, packet, false);
      });
    } else if (action.Bool("close", false)) {
      CloseLink(link);
    }
    return true;  // "drop" swallows the message
  }
  return false;
}

// The single way a link ends, whether it failed or was closed on purpose; a second call finds no
// entry and does nothing. Callers must pass a pointer of their own, not a reference into links_ or
// signed_in_, as both entries are erased here while the link is still in use.
void AccountServerImpl::OnLinkFailed(const std::shared_ptr<NodeLink>& link) {
  TARVO_CHECK_ON_LOOP(loop_);
  if (links_.erase(link.get()) == 0) return;
  loop_->Cancel(link->close_task);
  link->Close();
  Json::Value event;
  event["type"] = "link";
  event["nid"] = link->nid();
  event["st"] = "closed";
  Record(event);
  const auto signed_in = signed_in_.find(link->nid());
  // If the node has signed in again over another link, the end of this old one must not take it
  // offline.
  if (signed_in == signed_in_.end() || signed_in->second != link) return;
  signed_in_.erase(signed_in);
  Node* node = model_.FindNode(link->nid());
  // Only an online node becomes "off", so one marked "del" stays deleted. The empty diff suffices
  // because NodeChanged adds "st" itself.
  if (node && node->st == "onl") {
    node->st = "off";
    PublishNodeChange(node->nid, Json::Value(Json::objectValue));
  }
}

void AccountServerImpl::CloseLink(const std::shared_ptr<NodeLink>& link) {
  TARVO_CHECK_ON_LOOP(loop_);
  OnLinkFailed(link);
}

void AccountServerImpl::CloseLinkLater(const std::shared_ptr<NodeLink>& link) {
  TARVO_CHECK_ON_LOOP(loop_);
  // A timer is already running, so a second goodbye neither extends nor doubles it.
  if (link->close_task != 0) return;
  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  std::weak_ptr<NodeLink> weak_link = link;
  link->close_task = loop_->PostDelayed(kGoodbyeCloseMs, [weak, weak_link] {
    auto self = weak.lock();
    auto target = weak_link.lock();
    if (!self || !target) return;
    // Cleared first, so that OnLinkFailed does not try to cancel the task that is running now.
    target->close_task = 0;
    self->CloseLink(target);
  });
}

// Judges a link by whether its count of received bytes moved since the last sweep, so even an
// incomplete frame counts as a sign of life.
void AccountServerImpl::SweepSilentLinks() {
  TARVO_CHECK_ON_LOOP(loop_);
  const uint64_t now = Core::Tools::SteadyClockNow();
  // With a ping of 30 s a link may be quiet for 3 * 30 * 1000 + 10000 = 100000 ms. A ping of 0 or
  // less counts as 1, which gives 13000 ms.
  const uint64_t allowed = static_cast<uint64_t>(3 * std::max(hello_ping_, 1)) * 1000 + kSilenceGraceMs;
  std::vector<std::shared_ptr<NodeLink>> silent;
  for (auto& [key, link] : links_) {
    const uint64_t bytes_in = link->BytesIn();
    if (bytes_in != link->last_bytes_in) {
      link->last_bytes_in = bytes_in;
      link->quiet_since_ms = now;
    } else if (now - link->quiet_since_ms > allowed) {
      // Only collected here: closing erases from links_ and would invalidate this iteration.
      silent.push_back(link);
    }
  }
  for (const auto& link : silent) {
    TARVO_LOGGER(logger);
    logger.Info("Node %s was silent too long; closing its link.", link->nid().c_str());
    CloseLink(link);
  }
  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  sweep_task_ = loop_->PostDelayed(kSweepIntervalMs, [weak] {
    if (auto self = weak.lock()) self->SweepSilentLinks();
  });
}

// The event is recorded before the frame is queued, so it appears even when sending fails; the
// return value tells whether the link took the frame.
bool AccountServerImpl::SendTo(const std::shared_ptr<NodeLink>& link, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  Json::Value event;
  event["type"] = "frame";
  event["dir"] = "out";
  event["nid"] = link->nid();
  event["frame"] = packet;
  Record(event);
  return link->SendFrame(EncodeFrame(packet, encoding_));
}

std::string AccountServerImpl::NextTag() {
  TARVO_CHECK_ON_LOOP(loop_);
  return "as-" + std::to_string(next_tag_++);
}

// Echoes the request's "cmd" and "tag" so the node can pair the answer with it, overwriting any
// such members in the payload. A payload that is not an object is replaced by an empty one.
void AccountServerImpl::Respond(const std::shared_ptr<NodeLink>& link, const Json::Value& request,
                                const std::string& err, Json::Value payload) {
  TARVO_CHECK_ON_LOOP(loop_);
  if (!payload.isObject()) payload = Json::Value(Json::objectValue);
  payload["cmd"] = request.get("cmd", "");
  payload["tag"] = request.get("tag", "");
  payload["err"] = err;
  SendTo(link, payload);
}

std::shared_ptr<NodeLink> AccountServerImpl::SignedInLink(const std::string& nid) {
  TARVO_CHECK_ON_LOOP(loop_);
  const auto found = signed_in_.find(nid);
  return found == signed_in_.end() ? nullptr : found->second;
}

void AccountServerImpl::SendGoodbye(const std::string& nid, const std::string& reason) {
  TARVO_CHECK_ON_LOOP(loop_);
  std::shared_ptr<NodeLink> link = SignedInLink(nid);
  if (!link) return;
  Json::Value goodbye;
  goodbye["cmd"] = "goodbye";
  goodbye["tag"] = NextTag();
  goodbye["reason"] = reason;
  SendTo(link, goodbye);
  CloseLinkLater(link);
}

// One frame per account, encoded once and queued on each of its links: a
// change seen by a thousand nodes costs one encoding.
void AccountServerImpl::Deliver(const std::vector<Push>& pushes) {
  TARVO_CHECK_ON_LOOP(loop_);
  for (const Push& push : pushes) {
    Json::Value packet = push.packet;
    packet["tag"] = NextTag();
    Json::Value event;
    event["type"] = "frame";
    event["dir"] = "out";
    event["nids"] = Json::Value(Json::arrayValue);
    for (const std::string& nid : push.nids) event["nids"].append(nid);
    event["frame"] = packet;
    Record(std::move(event));
    const std::vector<uint8_t> frame = EncodeFrame(packet, encoding_);
    for (const std::string& nid : push.nids) {
      // The list comes from the model's view of who is online, so a node without a signed-in link
      // is skipped. The event above still names it.
      if (std::shared_ptr<NodeLink> link = SignedInLink(nid)) link->SendFrame(frame);
    }
  }
}

// The model must already hold the change. The revision is bumped first, so the packets are built
// from a model that has the new one.
void AccountServerImpl::PublishNodeChange(const std::string& nid, const Json::Value& diff) {
  TARVO_CHECK_ON_LOOP(loop_);
  if (const Node* node = model_.FindNode(nid)) model_.Bump(node->uid);
  Deliver(model_.NodeChanged(nid, diff));
  SaveStateSoon();
}

// Both sides see an invitation, so the revisions of the device owner's account and of the invited
// account are both bumped.
void AccountServerImpl::PublishInvitationChange(const std::string& invid) {
  TARVO_CHECK_ON_LOOP(loop_);
  if (const Invitation* invitation = model_.FindInvitation(invid)) {
    if (const Node* node = model_.FindNode(invitation->nid)) model_.Bump(node->uid);
    model_.Bump(invitation->touid);
  }
  Deliver(model_.InvitationChanged(invid));
  SaveStateSoon();
}

// Gathers changes into one save: those at 0, 50 and 190 ms all land in the snapshot taken at 200
// ms. Later changes do not push the save back, so steady traffic cannot postpone it forever.
void AccountServerImpl::SaveStateSoon() {
  TARVO_CHECK_ON_LOOP(loop_);
  if (!state_writer_ || save_task_ != 0) return;
  std::weak_ptr<AccountServerImpl> weak = weak_from_this();
  save_task_ = loop_->PostDelayed(kSaveDelayMs, [weak] {
    if (auto self = weak.lock()) {
      self->save_task_ = 0;
      self->SaveState();
    }
  });
}

// The snapshot taken here already contains what a pending save would have written, so that task is
// cancelled.
void AccountServerImpl::SaveStateNow() {
  TARVO_CHECK_ON_LOOP(loop_);
  if (!state_writer_) return;
  if (save_task_ != 0) {
    loop_->Cancel(save_task_);
    save_task_ = 0;
  }
  SaveState();
  state_writer_->Flush();
}

// Only the snapshot is taken here; the writer turns it into text and writes
// it on its own loop.
void AccountServerImpl::SaveState() {
  TARVO_CHECK_ON_LOOP(loop_);
  if (state_writer_) state_writer_->Write(StateToJson(model_, StateView::kComplete));
}

bool AccountServerImpl::RestoreState(std::string& error) {
  if (config_.state_file.empty()) return true;
  return ReadStateFile(config_.state_file, model_, error);
}

// Scenario hooks.

bool AccountServerImpl::AddAccount(const std::string& email, const std::string& password, bool confirmed) {
  // Hashing is slow, so it is done on the caller's thread before entering the loop. An empty hash
  // means no account is added.
  const std::string hash = PasswordHash::Make(password, config_.password_iterations);
  bool added = false;
  OnLoop([&] {
    added = !hash.empty() && model_.AddAccount(email, hash, confirmed) != nullptr;
    if (added) SaveStateSoon();
  });
  return added;
}

bool AccountServerImpl::AddKey(const std::string& key, const std::string& email, KeyState state) {
  bool added = false;
  OnLoop([&] {
    const Account* account = model_.FindAccountByEmail(email);
    if (!account || key.empty()) return;
    model_.AddKey(key, account->uid, state);
    SaveStateSoon();
    added = true;
  });
  return added;
}

AccountServer::Registration AccountServerImpl::RegisterNode(const std::string& email, const std::string& hid,
                                                            const std::string& name, const std::string& request) {
  Registration registration;
  // Stands when the e-mail is unknown or the loop is not running.
  registration.error = "NOT_REGISTERED";
  OnLoop([&] {
    const Account* account = model_.FindAccountByEmail(email);
    if (!account) return;
    registration = Register(*account, {{"hid", hid}, {"name", name}, {"csr", request}, {"platform", "linux"}});
  });
  return registration;
}

void AccountServerImpl::SetHello(int proto, int ping) {
  OnLoop([&] {
    hello_proto_ = proto;
    hello_ping_ = ping;
  });
}

void AccountServerImpl::SetEncoding(Encoding encoding) {
  OnLoop([&] { encoding_ = encoding; });
}

void AccountServerImpl::ClosePort(size_t index) {
  if (index >= tls_acceptors_.size()) return;
  // The stopped acceptor stays in the list so that later indexes keep their meaning. Links already
  // accepted through it are left open.
  tls_acceptors_[index]->Terminate();
  tls_ports_[index] = 0;
}

void AccountServerImpl::RefuseLogin(const Json::Value& match, const std::string& err, int count) {
  OnLoop([&] { refusals_.push_back(LoginRefusal{match, err, count}); });
}

std::string AccountServerImpl::AddRule(const Json::Value& match, const Json::Value& action) {
  const std::string error = CheckRule(match, action);
  if (error.empty()) OnLoop([&] { rules_.push_back(Rule{match, action}); });
  return error;
}

// The packet goes out as given, with no tag added, and is encoded and recorded separately for each
// node.
int AccountServerImpl::Send(const std::string& nid, const Json::Value& packet) {
  int count = 0;
  OnLoop([&] {
    for (auto& [id, link] : signed_in_) {
      if (nid == "*" || nid == id) count += SendTo(link, packet) ? 1 : 0;
    }
  });
  return count;
}

bool AccountServerImpl::Goodbye(const std::string& nid, const std::string& reason) {
  bool sent = false;
  OnLoop([&] {
    // Looked up in the same loop step as the sending, so the result cannot disagree with what
    // SendGoodbye finds.
    sent = SignedInLink(nid) != nullptr;
    SendGoodbye(nid, reason);
  });
  return sent;
}

void AccountServerImpl::SetBanner(const std::string& id, const Json::Value& banner) {
  OnLoop([&] {
    banners_[id] = banner;
    Json::Value packet;
    packet["cmd"] = "banner";
    // Sent as a difference holding just this banner, so it does not repeat the others. All nodes
    // get the same tag.
    packet["x_banners"]["diff"] = true;
    packet["x_banners"]["banners"][id] = banner;
    packet["tag"] = NextTag();
    for (auto& [nid, link] : signed_in_) SendTo(link, packet);
  });
}

bool AccountServerImpl::Drop(const std::string& nid) {
  bool dropped = false;
  OnLoop([&] {
    if (std::shared_ptr<NodeLink> link = SignedInLink(nid)) {
      CloseLink(link);
      dropped = true;
    }
  });
  return dropped;
}

void AccountServerImpl::SetProbeMode(ProbeMode mode) {
  if (probe_) probe_->SetMode(mode);
}

std::string AccountServerImpl::SetMethods(const std::vector<std::string>& methods) {
  // Every name is checked before anything is stored, so a bad one leaves the current order
  // untouched. An empty list passes.
  for (const std::string& method : methods) {
    if (method != "tcp" && method != "reverse_tcp" && method != "udp" && method != "relay") {
      return "unknown method '" + method + "'";
    }
  }
  OnLoop([&] {
    methods_ = methods;
    methods_forced_ = true;
  });
  return {};
}

void AccountServerImpl::SetConnectionKeys(bool on) {
  OnLoop([&] { connection_keys_ = on; });
}

int AccountServerImpl::RelayPort() { return relay_ ? relay_->port() : 0; }

Json::Value AccountServerImpl::State() {
  Json::Value state;
  OnLoop([&] {
    state = StateToJson(model_, StateView::kWithoutSecrets);
    for (const auto& [nid, link] : signed_in_) state["online"].append(nid);
    // Counts open links whether signed in or not, so it can exceed the number of nodes listed as
    // online.
    state["links"] = static_cast<Json::UInt64>(links_.size());
    for (const auto& [cid, connection] : model_.connections()) {
      state["conns"][cid] = AccountModel::ConnectionRecord(connection);
    }
  });
  return state;
}

// Events.

void AccountServerImpl::Record(Json::Value event) { events_.Record(std::move(event)); }

// Take the cursor before triggering an action and pass it to Wait; an event that arrives between
// the two calls is then still found.
uint64_t AccountServerImpl::EventCursor() { return events_.Cursor(); }

// Waits on the caller's thread and not through OnLoop, since blocking the loop would hold up the
// very events being waited for.
bool AccountServerImpl::Wait(const Json::Value& match, int timeout_ms, uint64_t since, Json::Value* event) {
  return events_.Wait(match, timeout_ms, since, event);
}

int AccountServerImpl::Subscribe(EventHandler handler) { return events_.Subscribe(std::move(handler)); }

void AccountServerImpl::Unsubscribe(int id) { events_.Unsubscribe(id); }

}  // namespace tarvo::AccountServer
