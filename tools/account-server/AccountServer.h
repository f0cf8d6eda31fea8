#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/account-server/AccountModel.h"
#include "tools/account-server/ServerConfig.h"

namespace tarvo::AccountServer {

// The account server nodes sign in to, with the hooks tests and demos script
// it by (the same operations the control socket offers as line JSON).
//
// One work loop owns every account, node and link; TLS handshakes run on the
// acceptors' threads and frames are read on each transport's loop, and all
// of them post to that loop. Every method below may be called from any thread
// but the server's own loop, and waits for the loop to have done it.
//
// Events are what the server saw, as JSON objects with a "type":
// "frame" {"dir": "in"/"out", "nid" (or "nids" for one frame to several
// nodes, which a "nid" pattern matches by any of them), "frame"}, "link" {"nid", "st":
// "connected"/"closed"}, "probe" {"from"}, "https" {"path", "status"},
// "relay" {"st": "paired"/"refused"/"expired"/"closed", "link", ...}.
class AccountServer {
 public:
  using EventHandler = std::function<void(const Json::Value& event)>;

  // How frames to nodes are encoded: CBOR (ZBOR above 2048 bytes, as nodes
  // send), JSON text, or always ZBOR.
  enum class Encoding { kCbor, kJson, kZbor };
  enum class ProbeMode { kAnswer, kDrop, kRemapPort };

  struct Registration {
    std::string error;  // empty on success, else the HTTPS status text
    std::string nid;
    std::string certificate;  // the node's PEM followed by the root
  };

  static std::shared_ptr<AccountServer> Create(ServerConfig config);

  AccountServer() = default;
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;
  virtual ~AccountServer() = default;

  // Reads the authority from the configured folder, restores the state file,
  // and listens on every configured port (0 picks a free one). False, with
  // `error`, when something could not start; nothing keeps running then.
  virtual bool Start(std::string& error) = 0;
  // Closes every link and listener. Any number of times.
  virtual void Stop() = 0;

  // The ports in use (0 for none): TLS by position in "tls_ports", HTTPS,
  // the UDP probe.
  virtual int TlsPort(size_t index) = 0;
  virtual int HttpsPort() = 0;
  virtual int ProbePort() = 0;
  virtual std::string RootPem() = 0;

  // "account": false when the e-mail is taken. The password is kept hashed.
  virtual bool AddAccount(const std::string& email, const std::string& password, bool confirmed) = 0;
  // "key": false when the account is unknown.
  virtual bool AddKey(const std::string& key, const std::string& email, KeyState state) = 0;
  // Registers a node as "/nodes/add" does, without password or token.
  virtual Registration RegisterNode(const std::string& email, const std::string& hid, const std::string& name,
                                    const std::string& request) = 0;
  // "hello": for links made from now on.
  virtual void SetHello(int proto, int ping) = 0;
  virtual void SetEncoding(Encoding encoding) = 0;
  // "close_port": stops listening on the TLS port at `index`.
  virtual void ClosePort(size_t index) = 0;
  // "refuse_login": the next `count` logins that match get `err`.
  virtual void RefuseLogin(const Json::Value& match, const std::string& err, int count) = 0;
  // "rule": before the default handling of a node's request or answer that
  // matches: {"reply": {"err", ...payload}}, {"delay_ms": n}, {"drop": true}
  // or {"close": true}. Rules are tried in the order they were added. A
  // malformed rule is not added: the error says which member is wrong.
  virtual std::string AddRule(const Json::Value& match, const Json::Value& action) = 0;
  // "send": a raw frame to node `nid`, or to every signed-in node for "*";
  // the number of nodes it went to.
  virtual int Send(const std::string& nid, const Json::Value& packet) = 0;
  // "goodbye" {"reason"}, then the link closes 5 s later.
  virtual bool Goodbye(const std::string& nid, const std::string& reason) = 0;
  // "banner": adds or replaces a banner and sends it to every signed-in node.
  virtual void SetBanner(const std::string& id, const Json::Value& banner) = 0;
  // "drop": closes the link without "goodbye".
  virtual bool Drop(const std::string& nid) = 0;
  // "probe"
  virtual void SetProbeMode(ProbeMode mode) = 0;
  // "methods": the order in which links between nodes are tried from now
  // on, of "tcp" (the using node connects), "reverse_tcp", "udp" and
  // "relay"; an error text naming a method it does not know (nothing
  // changed then), else empty.
  virtual std::string SetMethods(const std::vector<std::string>& methods) = 0;
  // "connection_keys": whether device connections set up from now on get a
  // symmetric key (on at start); without one their packets go in the clear.
  virtual void SetConnectionKeys(bool on) = 0;
  // The relay's port, 0 when it does not run.
  virtual int RelayPort() = 0;
  // "state": the model as JSON (no password hashes).
  virtual Json::Value State() = 0;

  // The number of events so far; a later Wait from it sees only newer ones.
  virtual uint64_t EventCursor() = 0;
  // "wait": the first event from `since` on whose members (or, when the
  // event lacks one, its "frame"'s) hold `match`; false when none came
  // within `timeout_ms`.
  virtual bool Wait(const Json::Value& match, int timeout_ms, uint64_t since, Json::Value* event) = 0;
  // "subscribe": every event from now on, on the loop that made it; the
  // handler must not call into the server. Returns an id for Unsubscribe.
  virtual int Subscribe(EventHandler handler) = 0;
  virtual void Unsubscribe(int id) = 0;
};

// Why `match` and `action` make no rule (see AddRule), or empty.
std::string CheckRule(const Json::Value& match, const Json::Value& action);

// The "match" test: every member of `pattern` is in `value` with an equal
// value, objects compared member by member the same way.
bool MatchesPattern(const Json::Value& pattern, const Json::Value& value);

}  // namespace tarvo::AccountServer
