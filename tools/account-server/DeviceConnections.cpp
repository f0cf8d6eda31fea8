#include <openssl/rand.h>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "tools/account-server/AccountServerImpl.h"
#include "tools/account-server/Bounds.h"
#include "tools/account-server/MemberReader.h"
#include "tools/account-server/Relay.h"

// Device connections: "connect_remote_dev" and what follows its link,
// "disconnect_remote_dev", lost links, "reconnect_dev" of kept devices, and
// the connections nodes list at login.
namespace tarvo::AccountServer {
namespace {

// A reconnection's second request may come after the channel both nodes
// asked for is in use: it is answered without a new one.
constexpr uint64_t kReconnectMergeMs = 10000;

// The connection's key for the device transport's cipher, Base64; false
// when the random source fails, so that no connection gets a guessable key.
bool NewKey(std::string& key) {
  Core::Tools::Bytes bytes(16);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
  Core::Tools::Base64Encode(bytes, key);
  return true;
}

std::string LinkKind(const std::string& method) {
  if (method == "relay") return "redirector";
  return method == "udp" ? "udp" : "direct";
}

}  // namespace

void AccountServerImpl::PublishConnection(const Connection& connection) {
  TARVO_CHECK_ON_LOOP(loop_);
  if (const Node* server = model_.FindNode(connection.nid_server)) model_.Bump(server->uid);
  model_.Bump(connection.uid_client);
  Deliver(model_.ConnectionChanged(connection));
}

void AccountServerImpl::OnConnectRemoteDev(const std::shared_ptr<NodeLink>& link, Node& node,
                                           const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  Respond(link, packet, "ACK", EmptyPayload());
  MemberReader request(packet);
  const std::string devid = request.Text("devid");
  const std::string nid_server = request.Text("nid_server");
  const std::string nid_client = request.Text("nid_client");
  if (!request.ok() || nid_client != node.nid || devid.empty() || devid.size() > Bounds::kMaxId) {
    return Respond(link, packet, "command_invalid", EmptyPayload());
  }
  const Node* server = model_.FindNode(nid_server);
  const Json::Value* device = server ? server->devs.find(devid.data(), devid.data() + devid.size()) : nullptr;
  if (!server || !model_.MayUse(node, *server, devid) || server->st == "del" || !device ||
      JSON::GetString(*device, "st", "") != "onl") {
    return Respond(link, packet, "device_not_found", EmptyPayload());
  }
  if (!SignedInLink(nid_server)) return Respond(link, packet, "offline", EmptyPayload());
  // The client that uses the device, or is being linked to it.
  std::string holder;
  if (const Connection* existing = model_.FindDeviceConnection(nid_server, devid)) holder = existing->nid_client;
  for (const auto& [id, setup] : setups_) {
    if (!setup->channel && setup->nids[0] == nid_server && JSON::MemberText(setup->common, "devid") == devid) {
      holder = setup->nids[1];
    }
  }
  if (!holder.empty()) return Respond(link, packet, holder == nid_client ? "already_exists" : "device_busy", EmptyPayload());

  auto setup = std::make_shared<LinkSetup>();
  if (connection_keys_ && !NewKey(setup->symmetric_key)) {
    TARVO_LOGGER(logger);
    logger.Error("No random bytes for the key of a connection of node %s; refused.", node.nid.c_str());
    return Respond(link, packet, "internal_error", EmptyPayload());
  }
  setup->nids[0] = nid_server;
  setup->nids[1] = nid_client;
  setup->methods = MethodsFor(false);
  setup->common["devid"] = devid;
  setup->common["nid_server"] = nid_server;
  setup->common["nid_client"] = nid_client;
  setup->common["zip"] = request.Text("zip");
  setup->common["restore"] = request.Bool("restore", false);
  setup->common["keepdev"] = request.Bool("keepdev", false);
  setup->requests.emplace_back(link, packet);
  const auto linked = ForSetup(setup, [](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live,
                                         const std::string&) { self.ShareDevice(live); });
  setup->on_linked = [linked] { linked(""); };
  // Whatever failed, the client hears that code; the link of a failed
  // sharing is stopped on both nodes first.
  setup->on_done = ForSetup(setup, [](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live,
                                      const std::string& err) { self.FinishSetup(live, err, EmptyPayload()); });
  NextAttempt(setup, "");
}

void AccountServerImpl::ShareDevice(const std::shared_ptr<LinkSetup>& setup) {
  TARVO_CHECK_ON_LOOP(loop_);
  TellLinked(setup, 0, "conn_share", 0,
             [](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live, const std::string&) {
               self.TellLinked(live, 1, "conn_add_remote", 0,
                               [](AccountServerImpl& server, const std::shared_ptr<LinkSetup>& shared,
                                  const std::string&) { server.DeviceShared(shared); });
             });
}

void AccountServerImpl::TellLinked(const std::shared_ptr<LinkSetup>& setup, int side, const char* cmd, int retries,
                                   AttemptStep next) {
  TARVO_CHECK_ON_LOOP(loop_);
  Json::Value message;
  message["cmd"] = cmd;
  message["cid"] = setup->id;
  message["phase"] = setup->phase;
  Command(setup->nids[side], message,
          ForAttempt(setup, [side, cmd, retries, next](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live,
                                                       const std::string& err) {
            // The node that accepted the link (the sharing one of a direct
            // link, the using one of a reverse one) may answer before it has
            // stored it: that is worth a few more tries.
            if (err == "no_connection_id" && retries < kRetries) {
              return self.RetryAttempt(live, [side, cmd, retries, next](AccountServerImpl& server,
                                                                        const std::shared_ptr<LinkSetup>& again,
                                                                        const std::string&) {
                server.TellLinked(again, side, cmd, retries + 1, next);
              });
            }
            if (err != "OK") return self.FailSharing(live, err);
            next(self, live, err);
          }));
}

void AccountServerImpl::FailSharing(const std::shared_ptr<LinkSetup>& setup, const std::string& err) {
  TARVO_CHECK_ON_LOOP(loop_);
  StopAttempt(*setup, err);
  if (setup->on_done) setup->on_done(err);
}

// The "conns" record goes out before the answer: a node restoring a
// connection needs that record by the time its request succeeds.
void AccountServerImpl::DeviceShared(const std::shared_ptr<LinkSetup>& setup) {
  TARVO_CHECK_ON_LOOP(loop_);
  Connection connection;
  connection.cid = setup->id;
  connection.nid_server = setup->nids[0];
  connection.nid_client = setup->nids[1];
  if (const Node* client = model_.FindNode(connection.nid_client)) connection.uid_client = client->uid;
  connection.devid = JSON::MemberText(setup->common, "devid");
  connection.link = LinkKind(setup->method);
  connection.redid = setup->method == "relay" ? std::string(kRelayLinkId) : std::string();
  connection.zip = JSON::MemberText(setup->common, "zip");
  connection.keepdev = setup->common["keepdev"].asBool();
  connection.restore = setup->common["restore"].asBool();
  connection.phase = setup->phase;
  connection.symmetric_key = setup->symmetric_key;
  PublishConnection(model_.AddConnection(connection));
  Json::Value payload;
  payload["cid"] = connection.cid;
  FinishSetup(setup, "OK", payload);
}

void AccountServerImpl::StopConnection(const std::string& cid, const std::string& reason,
                                       const std::string& spare_nid) {
  TARVO_CHECK_ON_LOOP(loop_);
  Connection* connection = model_.FindConnection(cid);
  if (!connection) return;
  for (const std::string& nid : {connection->nid_server, connection->nid_client}) {
    if (nid == spare_nid) continue;
    Json::Value stop;
    stop["cmd"] = "conn_stop";
    stop["cid"] = cid;
    stop["phase"] = connection->phase;
    stop["reason"] = reason;
    Command(nid, stop, nullptr);
  }
  connection->st = "deleted";
  PublishConnection(*connection);
  if (connection->link == "redirector" && relay_) relay_->Forget(LinkNumber(cid));
  reconnects_.erase(cid);
  model_.RemoveConnection(cid);
}

void AccountServerImpl::OnDisconnectRemoteDev(const std::shared_ptr<NodeLink>& link, Node& node,
                                              const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  const std::string cid = JSON::MemberText(packet, "cid");
  const Connection* connection = model_.FindConnection(cid);
  if (!connection || (connection->nid_server != node.nid && connection->nid_client != node.nid)) {
    return Respond(link, packet, "connection_not_found", EmptyPayload());
  }
  Respond(link, packet, "OK", EmptyPayload());
  // This reason also tells both nodes not to reconnect by themselves.
  StopConnection(cid, "disconnect", "");
}

// A node lost the link of a connection that was shared: the other node is
// told, and the connection is gone. A report of an earlier attempt's phase
// is stale; a connection taken over after a restart has no phase known
// here, and any report of its link counts.
void AccountServerImpl::OnSharedConnectionReport(Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  const Connection* connection = model_.FindConnection(JSON::MemberText(packet, "cid"));
  if (!connection || (connection->nid_server != node.nid && connection->nid_client != node.nid)) return;
  const bool stale = !connection->phase.empty() && JSON::MemberText(packet, "phase") != connection->phase;
  if (JSON::MemberText(packet, "st") != "disconnected" || JSON::MemberText(packet, "reason") == "aborted" || stale) {
    return;
  }
  StopConnection(connection->cid, "peer_closed", node.nid);
}

void AccountServerImpl::OnReconnectDev(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  Respond(link, packet, "ACK", EmptyPayload());
  const std::string cid = JSON::MemberText(packet, "cid");
  Connection* connection = model_.FindConnection(cid);
  if (!connection || !connection->keepdev ||
      (connection->nid_server != node.nid && connection->nid_client != node.nid)) {
    return Respond(link, packet, "connection_not_found", EmptyPayload());
  }
  const auto pending = reconnects_.find(cid);
  if (pending != reconnects_.end()) {
    if (std::shared_ptr<LinkSetup> setup = pending->second.setup.lock()) {
      setup->requests.emplace_back(link, packet);
      return;
    }
    if (Core::Tools::SteadyClockNow() - pending->second.done_ms < kReconnectMergeMs) {
      return Respond(link, packet, "OK", EmptyPayload());
    }
  }
  Json::Value use;
  use["use"] = "reconnect_dev";
  use["params"]["cid"] = cid;
  use["params"]["symmetric_key"] = connection->symmetric_key;
  auto setup = NewChannel(connection->nid_server, connection->nid_client, false, use,
                          [cid](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live, const std::string& err) {
                            const bool used = err == "OK";
                            self.FinishSetup(live, used ? "OK" : "error", EmptyPayload());
                            self.reconnects_[cid].done_ms = used ? Core::Tools::SteadyClockNow() : 0;
                            if (Connection* kept = self.model_.FindConnection(cid); kept && used) {
                              kept->st = "shared";
                              self.PublishConnection(*kept);
                            }
                          });
  setup->requests.emplace_back(link, packet);
  reconnects_[cid] = Reconnect{setup, 0};
  connection->st = "reconnecting";
  PublishConnection(*connection);
  NextAttempt(setup, "");
}

void AccountServerImpl::StopUnlistedConnections(Node& node, const Json::Value& listed) {
  TARVO_CHECK_ON_LOOP(loop_);
  std::vector<std::string> gone;
  for (const auto& [cid, connection] : model_.connections()) {
    if ((connection.nid_server == node.nid || connection.nid_client == node.nid) && !listed.isMember(cid)) {
      gone.push_back(cid);
    }
  }
  // The node no longer has them: the peer is told, the connection is gone.
  for (const std::string& cid : gone) StopConnection(cid, "peer_closed", node.nid);
}

void AccountServerImpl::AdoptListedConnections(Node& node, const Json::Value& listed) {
  TARVO_CHECK_ON_LOOP(loop_);
  // Connections nodes kept across a restart of this server are taken as
  // they report them, when the sharing node lists that device, the client
  // may use it and nothing else does: a node cannot make up a connection it
  // could not have asked for.
  for (const std::string& cid : listed.getMemberNames()) {
    MemberReader record(listed[cid]);
    const std::string nid_server = record.Text("nid_server");
    const std::string nid_client = record.Text("nid_client");
    Node* server = model_.FindNode(nid_server);
    Node* client = model_.FindNode(nid_client);
    const std::string devid = record.Text("devid");
    if (model_.FindConnection(cid) || !record.ok() || LinkNumber(cid) <= 0 || LinkNumber(cid) > 0x7FFFFFFF ||
        !server || !client ||
        (&node != server && &node != client) || !server->devs.isMember(devid) ||
        !model_.MayUse(*client, *server, devid) ||
        model_.FindDeviceConnection(nid_server, devid)) {
      continue;
    }
    Connection adopted;
    adopted.cid = std::to_string(LinkNumber(cid));
    adopted.nid_server = nid_server;
    adopted.nid_client = nid_client;
    adopted.uid_client = client->uid;
    adopted.devid = devid;
    adopted.link = record.Text("link");
    adopted.redid = record.Text("redid");
    adopted.zip = record.Text("zip");
    adopted.keepdev = record.Bool("keepdev", false);
    if (adopted.cid != cid || adopted.devid.size() > Bounds::kMaxId) continue;
    PublishConnection(model_.AddConnection(adopted));
  }
}

void AccountServerImpl::OnConnectionsReport(Node& node, const Json::Value& conns) {
  TARVO_CHECK_ON_LOOP(loop_);
  for (const std::string& cid : conns.getMemberNames()) {
    Connection* connection = model_.FindConnection(cid);
    if (!connection || (connection->nid_server != node.nid && connection->nid_client != node.nid) ||
        !conns[cid].isObject() || !conns[cid]["zip"].isString() || conns[cid]["zip"].asString().size() > Bounds::kMaxText) {
      continue;
    }
    connection->zip = conns[cid]["zip"].asString();
    PublishConnection(*connection);
  }
}

}  // namespace tarvo::AccountServer
