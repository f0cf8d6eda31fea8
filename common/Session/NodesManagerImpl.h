#pragma once

#include <json/value.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Session/NodesManager.h"

namespace tarvo {
namespace Core {
struct WorkLoop;
}

namespace SessionParts {

// The limits of the reachability probes.
struct ProbeLimits {
  // Probes that run at once (the prober's threads).
  int threads = 5;
  // Probes queued or running at most; an address past it is not probed
  // (a later report that lists it again tries again).
  size_t max_pending = 32;
  // Addresses of one node report looked at, at most.
  size_t max_addresses_per_report = 16;
  // Pause before connecting.
  uint64_t start_delay_ms = 1000;
  // The connect waits this many times 100 ms at most.
  int connect_waits = 299;
  // The TLS handshake with the probed node and its shutdown, at most.
  uint64_t tls_timeout_ms = 10000;
};

// An IPv4 or IPv6 address with a port, in the order the address lists use:
// IPv4 first, by value; IPv6 by bytes, then scope; then the port.
struct Endpoint {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  uint32_t scope = 0;
  uint16_t port = 0;

  // From "host" and "port" texts holding an address literal and a decimal
  // number; false otherwise.
  static bool Parse(const std::string& host, const std::string& port, Endpoint& endpoint);
  std::string Host() const;
  // "a.b.c.d:port" or "[v6]:port".
  std::string Text() const;
  auto Key() const { return std::make_tuple(v6, bytes, scope, port); }
  bool operator<(const Endpoint& other) const { return Key() < other.Key(); }
  bool operator==(const Endpoint& other) const { return Key() == other.Key(); }
};

// The session's picture of the nodes it works with, as the account server
// reports them, and which of them this node reaches directly.
class NodesManagerImpl : public Session::NodesManager, public std::enable_shared_from_this<NodesManagerImpl> {
 public:
  explicit NodesManagerImpl(ProbeLimits limits = {});
  ~NodesManagerImpl() override;

  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  bool SetOfflineMode(std::vector<std::string>& changed) override;
  std::vector<std::string> GetAccountNodeIds() override;
  void Reset() override;
  void UpdateNode(const std::string& node_id, const std::string& owner_email, const Json::Value& record) override;
  void ProcessNetworkInterfaces(const std::string& node_id, const Json::Value& record) override;
  Json::Value MergeInviteField(const std::string& invite_id, const Json::Value& record,
                               const std::string& key) override;
  void UpdateInvites(const Json::Value& account) override;
  void UpdateConnections(const Json::Value& account) override;
  void SetAccountEmail(const std::string& account_id, const std::string& email) override;
  std::string GetAccountEmail(const std::string& account_id) override;
  bool GetDeviceInfo(const std::string& node_id, const std::string& device_id, Json::Value& record) override;
  bool GetConnectionInfo(const std::string& node_id, const std::string& device_id, Json::Value& connections) override;
  int GetIdleTimeoutForDevice(const std::string& node_id, const std::string& device_id) override;
  Json::Value GetNodeTCPAddresses(const std::string& node_id) override;
  bool GetNodeInfo(const std::string& node_id, Json::Value& record) override;
  bool GetInviteInfo(const std::string& node_id, const std::string& device_id, Json::Value& invites) override;
  std::vector<std::string> GetConnectionIds() override;
  std::string GetNodeStatus(const std::string& node_id) override;
  bool IsOwnAccountNode(const std::string& node_id) override;
  bool IsNodeVisible(const std::string& node_id) override;
  void UpdateConnectionReconnectState(const std::string& connection_id) override;
  bool GetConnectionDevice(const std::string& connection_id, std::string& node_id, std::string& device_id) override;

  // Connects to `endpoint` and checks that node `node_id` answers there;
  // on a prober thread.
  void ProbeEndpoint(const std::string& node_id, const Endpoint& endpoint);

 private:
  struct Node {
    std::string id;
    std::string name;
    std::string owner_email;
    std::string status;
    std::string serial;
    std::map<std::string, Json::Value> devices;
    // Device id -> {connection id: entry}.
    std::map<std::string, Json::Value> connections;
    std::set<Endpoint> endpoints;
    bool external_address = false;
    bool udp = false;
    bool direct = false;
    std::map<std::string, std::set<std::string>> invites;

    // This node reaches it: told so, or at a confirmed address.
    bool Reached() const { return direct || !endpoints.empty(); }
  };

  Node& Entry(const std::string& node_id);
  Node* Find(const std::string& node_id);
  bool Visible(const std::string& node_id, bool* has_endpoints);
  void DumpNodeInfo(const Node& node);
  Delegate* GetDelegate();
  void QueueProbe(const std::string& node_id, const Endpoint& endpoint);
  // A node of another account that still has a reason to stay reachable.
  bool InvitedBy(const std::string& own, const std::string& email);
  void Hide(Node& node, std::set<std::string>& hidden);
  // The connection ids of the entries of every node's known devices.
  std::set<std::string> ConnectionIdsOfDevices();
  std::shared_ptr<Core::WorkLoop> Prober();

  const ProbeLimits limits_;
  std::atomic<bool> launched_{false};
  std::atomic<Delegate*> delegate_{nullptr};
  // Guards the nodes, the connection index and the nodes' fields. Nothing
  // calls the delegate while holding it: what the session is told or asked
  // is gathered under it and said once it is released. Taken before
  // accounts_lock_ where both are held.
  std::mutex lock_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, std::pair<std::string, std::string>> connection_index_;
  // Guards accounts_ (account id -> e-mail) and invites_ (the invitation
  // records as merged from the reports).
  std::mutex accounts_lock_;
  std::map<std::string, std::string> accounts_;
  std::map<std::string, Json::Value> invites_;
  // Guards prober_, the loop the probes run on (made at Launch, let go at
  // Terminate).
  std::mutex prober_lock_;
  std::shared_ptr<Core::WorkLoop> prober_;
  std::atomic<size_t> pending_probes_{0};
};

}  // namespace SessionParts
}  // namespace tarvo
