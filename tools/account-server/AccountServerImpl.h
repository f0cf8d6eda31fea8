#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "common/Net/SSLContext.h"
#include "tools/account-server/AccountServer.h"
#include "tools/account-server/CertificateAuthority.h"
#include "tools/account-server/EventLog.h"
#include "tools/account-server/LinkSetup.h"
#include "tools/account-server/NodeLink.h"

namespace tarvo::Net {
class TCPAcceptor;
}

namespace tarvo::AccountServer {

class HttpsService;
class Relay;
class StateWriter;
class UdpProbe;

// The payload of an answer that carries nothing but its word.
inline Json::Value EmptyPayload() { return Json::Value(Json::objectValue); }

// Sign-in and node requests live in SignIn.cpp and NodeCommands.cpp, the
// HTTPS forms in NodeRegistration.cpp; this file holds the links, the
// listeners, the events and the scenario hooks.
class AccountServerImpl : public AccountServer, public std::enable_shared_from_this<AccountServerImpl> {
 public:
  explicit AccountServerImpl(ServerConfig config);
  ~AccountServerImpl() override;

  bool Start(std::string& error) override;
  void Stop() override;
  int TlsPort(size_t index) override;
  int HttpsPort() override;
  int ProbePort() override;
  std::string RootPem() override;

  bool AddAccount(const std::string& email, const std::string& password, bool confirmed) override;
  bool AddKey(const std::string& key, const std::string& email, KeyState state) override;
  Registration RegisterNode(const std::string& email, const std::string& hid, const std::string& name,
                            const std::string& request) override;
  void SetHello(int proto, int ping) override;
  void SetEncoding(Encoding encoding) override;
  void ClosePort(size_t index) override;
  void RefuseLogin(const Json::Value& match, const std::string& err, int count) override;
  std::string AddRule(const Json::Value& match, const Json::Value& action) override;
  int Send(const std::string& nid, const Json::Value& packet) override;
  bool Goodbye(const std::string& nid, const std::string& reason) override;
  void SetBanner(const std::string& id, const Json::Value& banner) override;
  bool Drop(const std::string& nid) override;
  void SetProbeMode(ProbeMode mode) override;
  std::string SetMethods(const std::vector<std::string>& methods) override;
  void SetConnectionKeys(bool on) override;
  int RelayPort() override;
  Json::Value State() override;
  uint64_t EventCursor() override;
  bool Wait(const Json::Value& match, int timeout_ms, uint64_t since, Json::Value* event) override;
  int Subscribe(EventHandler handler) override;
  void Unsubscribe(int id) override;

  // Any thread.
  void Record(Json::Value event);
  // The HTTPS forms (NodeRegistration.cpp), on the loop. First the stored
  // hash of the form's account, for the caller to check the password
  // against off the loop; then the JSON answer and the HTTP status, given
  // the hash the password matched (empty when it matched none).
  std::string StoredPasswordHash(const std::map<std::string, std::string>& fields);
  Json::Value HandleForm(const std::string& path, const std::map<std::string, std::string>& fields,
                         const std::string& matched_hash, int& status);

 private:
  struct LoginRefusal {
    Json::Value match;
    std::string err;
    int count = 0;
  };
  struct Rule {
    Json::Value match;
    Json::Value action;
  };

  // Runs `function` on the loop and waits for it; false when the loop is down.
  bool OnLoop(const std::function<void()>& function);
  void LoadConfiguredRecords();

  // Links (AccountServerImpl.cpp).
  void OnHandshake(int socket, const std::string& peer);
  void OnLinkOpened(const std::shared_ptr<NodeLink>& link);
  void OnLinkMessage(const std::shared_ptr<NodeLink>& link, const Json::Value& packet, bool apply_rules);
  void OnLinkFailed(const std::shared_ptr<NodeLink>& link);
  void CloseLink(const std::shared_ptr<NodeLink>& link);
  void CloseLinkLater(const std::shared_ptr<NodeLink>& link);
  bool ApplyRule(const std::shared_ptr<NodeLink>& link, const Json::Value& packet);
  void SweepSilentLinks();
  bool SendTo(const std::shared_ptr<NodeLink>& link, const Json::Value& packet);
  // "as-<n>", unique across links; "as-0" belongs to every hello.
  std::string NextTag();
  void Respond(const std::shared_ptr<NodeLink>& link, const Json::Value& request, const std::string& err,
               Json::Value payload);
  std::shared_ptr<NodeLink> SignedInLink(const std::string& nid);
  void SendGoodbye(const std::string& nid, const std::string& reason);
  void Deliver(const std::vector<Push>& pushes);
  // Bumps the account's revision and tells every viewer about `diff`.
  void PublishNodeChange(const std::string& nid, const Json::Value& diff);
  void PublishInvitationChange(const std::string& invid);
  void SaveStateSoon();
  // The state on disk before the caller answers: a node told it is
  // registered must not be forgotten by a server that stops at once, or
  // its next sign-in would be refused and its identity wiped.
  void SaveStateNow();
  void SaveState();
  bool RestoreState(std::string& error);

  // Sign-in (SignIn.cpp).
  void SendHello(const std::shared_ptr<NodeLink>& link);
  void OnLogin(const std::shared_ptr<NodeLink>& link, const Json::Value& packet);
  void RefuseLogin(const std::shared_ptr<NodeLink>& link, const Json::Value& packet, const std::string& err);
  bool StoreLoginReport(Node& node, const Json::Value& packet);
  Json::Value BannersView() const;
  void OnGoodbye(const std::shared_ptr<NodeLink>& link, const Json::Value& packet);

  // Node requests (NodeCommands.cpp).
  void OnNodeRequest(const std::shared_ptr<NodeLink>& link, const Json::Value& packet);
  void OnInfNod(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  void OnInviteAdd(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  void OnInviteAccept(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  void OnInviteDel(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  void OnNodeSetName(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  void OnNodeLogout(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  void OnGetNewCertificate(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);

  // Chat (ChatOpen.cpp).
  void OnChatOpen(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);

  // Links between two nodes, one method after the other (Orchestration.cpp).
  using AttemptStep =
      std::function<void(AccountServerImpl& self, const std::shared_ptr<LinkSetup>& setup, const std::string& err)>;
  // An answer handler that runs `step` only while the setup's attempt is
  // still the one that sent the command.
  NodeLink::AnswerHandler ForAttempt(const std::shared_ptr<LinkSetup>& setup, AttemptStep step);
  // `step` for as long as the server and the setup live.
  std::function<void(const std::string& err)> ForSetup(const std::shared_ptr<LinkSetup>& setup, AttemptStep step);
  // A channel between two nodes, put to `use` ("chan_use") once linked;
  // `done` gets how that ended. Not started yet.
  std::shared_ptr<LinkSetup> NewChannel(const std::string& accepting, const std::string& connecting, bool chat,
                                        const Json::Value& use, AttemptStep done);
  // Sends a command to a signed-in node; `done` gets its answer, or
  // {"err": "offline"} later when the node is not signed in.
  void Command(const std::string& nid, Json::Value packet, NodeLink::AnswerHandler done);
  std::vector<std::string> MethodsFor(bool chat) const;
  std::string RelayAddress() const;
  bool MethodPossible(const LinkSetup& setup, const std::string& method);
  Json::Value SetupMessage(const LinkSetup& setup, int side, const char* cmd);
  // Starts the next possible method, or ends the setup with `last_error`.
  void NextAttempt(const std::shared_ptr<LinkSetup>& setup, const std::string& last_error);
  void SendTcp(const std::shared_ptr<LinkSetup>& setup, int side, const Json::Value& addresses,
               const std::string& relay_id);
  void ArmStepTimer(const std::shared_ptr<LinkSetup>& setup);
  void EndAttempt(LinkSetup& setup);
  // Tells both nodes to drop the attempt's link, with `reason`.
  void StopAttempt(LinkSetup& setup, const std::string& reason);
  void FailAttempt(const std::shared_ptr<LinkSetup>& setup, const std::string& err);
  // "conn_info", "chan_info", "conn_udp_addr", "chan_udp_addr".
  void OnSetupReport(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  // The accepting node of a direct link answers its peer's handshake
  // before it stores the link: a command that needs the link may reach it
  // first, and is worth this many more tries, `step` after a short while
  // while the attempt is still the one under way.
  static constexpr int kRetries = 5;
  void RetryAttempt(const std::shared_ptr<LinkSetup>& setup, AttemptStep step);
  // "chan_use" with `use` to both nodes of an established channel.
  void UseChannel(const std::shared_ptr<LinkSetup>& setup, const Json::Value& use);
  // To one node; `answers` counts the answers of both and whether all were
  // "OK".
  void SendUse(const std::shared_ptr<LinkSetup>& setup, int side, const Json::Value& use,
               const std::shared_ptr<std::pair<int, bool>>& answers, int retries);
  // Answers the setup's requests with `err` and forgets it.
  void FinishSetup(const std::shared_ptr<LinkSetup>& setup, const std::string& err, const Json::Value& payload);

  // Device connections (DeviceConnections.cpp).
  void OnConnectRemoteDev(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  // "conn_share" to the sharing node, then "conn_add_remote" to the using
  // one, each once the node has the link.
  void ShareDevice(const std::shared_ptr<LinkSetup>& setup);
  // `cmd` about the setup's link to the node of `side`; `next` once it
  // answers "OK", retried while it has not stored the link yet.
  void TellLinked(const std::shared_ptr<LinkSetup>& setup, int side, const char* cmd, int retries, AttemptStep next);
  void FailSharing(const std::shared_ptr<LinkSetup>& setup, const std::string& err);
  void DeviceShared(const std::shared_ptr<LinkSetup>& setup);
  void PublishConnection(const Connection& connection);
  // "conn_stop" with `reason` to both nodes but `spare_nid`, then deleted.
  void StopConnection(const std::string& cid, const std::string& reason, const std::string& spare_nid);
  void OnDisconnectRemoteDev(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  void OnSharedConnectionReport(Node& node, const Json::Value& packet);
  void OnReconnectDev(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet);
  // The "conns" a node lists at login against the model's: the model's
  // connections of the node that it does not list are stopped on the other
  // node and gone; listed ones the model lacks are taken over.
  void StopUnlistedConnections(Node& node, const Json::Value& listed);
  void AdoptListedConnections(Node& node, const Json::Value& listed);
  // "inf_nod" "conns": {cid: {"zip"}}.
  void OnConnectionsReport(Node& node, const Json::Value& conns);
  // Marks the node deleted, says goodbye with `reason` and tells its viewers.
  void DeleteNode(Node& node, const std::string& reason);

  // HTTPS forms (NodeRegistration.cpp).
  Registration Register(const Account& account, const std::map<std::string, std::string>& fields);
  Json::Value RemoveNodes(const std::string& uid, const std::string& hid, const std::string& reason);

  ServerConfig config_;
  std::shared_ptr<Core::WorkLoop> loop_;
  CertificateAuthority authority_;
  SSL::ContextPtr tls_context_;
  std::vector<std::shared_ptr<Net::TCPAcceptor>> tls_acceptors_;
  std::vector<std::atomic<int>> tls_ports_;
  std::shared_ptr<HttpsService> https_;
  std::shared_ptr<UdpProbe> probe_;
  std::shared_ptr<Relay> relay_;
  std::atomic<bool> running_{false};

  // On the loop.
  AccountModel model_;
  std::map<NodeLink*, std::shared_ptr<NodeLink>> links_;
  std::map<std::string, std::shared_ptr<NodeLink>> signed_in_;
  int hello_proto_;
  int hello_ping_;
  Encoding encoding_ = Encoding::kCbor;
  std::vector<LoginRefusal> refusals_;
  std::vector<Rule> rules_;
  Json::Value banners_{Json::objectValue};
  Core::WorkLoop::Handle sweep_task_ = 0;
  Core::WorkLoop::Handle save_task_ = 0;
  uint64_t next_tag_ = 1;
  std::vector<std::string> methods_;
  bool methods_forced_ = false;  // set by the scenario rather than configured
  bool connection_keys_ = true;
  // Attempts under way, by their "cid" or "chid".
  std::map<std::string, std::shared_ptr<LinkSetup>> setups_;
  struct Reconnect {
    std::weak_ptr<LinkSetup> setup;  // while its channel is being set up
    uint64_t done_ms = 0;            // when its channel was last put to use
  };
  std::map<std::string, Reconnect> reconnects_;  // by "cid"

  std::shared_ptr<StateWriter> state_writer_;  // set at Start when there is a state file
  EventLog events_;
};

}  // namespace tarvo::AccountServer
