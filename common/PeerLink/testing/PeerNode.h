#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "common/Net/testing/TestCA.h"
#include "common/PeerLink/PeerConnector.h"
#include "common/Session/SessionInfo.h"

// Test helpers: a node's device connector with a delegate that records what
// it is told, and the account server's announcements for two such nodes.
namespace tarvo::PeerLink::Testing {

struct Report {
  std::string kind;  // "channel", "connection", "channel_failed", "connection_failed", "chat", "reconnect", "udp"
  std::string id;
  int error = 0;
  Json::Value parameters;
  std::shared_ptr<IO::Transport> transport;
};

class RecordingDelegate : public Session::DeviceConnector::Delegate {
 public:
  explicit RecordingDelegate(std::string node_id);
  ~RecordingDelegate() override;

  SessionSnapshot GetSessionSnapshot() override { return {}; }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop_; }
  SSL::ContextPtr GetSSLContext() override { return {}; }
  std::string GetNodeId() override { return node_id_; }
  std::string GetSessionName() override { return "peer-link-test"; }
  std::shared_ptr<Settings::User> GetUser() override { return {}; }

  void DeviceConnectorEstablishedChannel(const std::string& channel_id, const Json::Value& parameters,
                                         std::shared_ptr<IO::Transport> transport) override;
  void DeviceConnectorEstablishedConnection(const std::string& connection_id, const Json::Value& parameters,
                                            std::shared_ptr<IO::Transport> transport) override;
  void DeviceConnectorFailedToEstablishChannel(const std::string& channel_id, const std::string& phase,
                                               int error) override;
  void DeviceConnectorFailedToEstablishConnection(const std::string& connection_id, const std::string& device_id,
                                                  const std::string& phase, int error) override;
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Net::NATT::IPv4& address, uint16_t port,
                                        bool is_connection) override;
  void DeviceConnectorUsesChannelForChat(const std::string& node_id,
                                         std::shared_ptr<IO::Transport> transport) override;
  void DeviceConnectorReconnectingOK(const std::string& connection_id, std::shared_ptr<IO::Transport> transport,
                                     const std::string& key) override;

  // The first report of `kind` for `id` after the first `skip` of them;
  // false when none came in time.
  bool WaitFor(const std::string& kind, const std::string& id, Report& report,
               std::chrono::milliseconds timeout = std::chrono::seconds(20), size_t skip = 0);
  // The same for a report of any of `kinds`, counted together.
  bool WaitForAny(const std::vector<std::string>& kinds, const std::string& id, Report& report,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20), size_t skip = 0);
  std::vector<Report> Reports();
  // Waits until the loop has run what was posted to it so far.
  void Drain();

 private:
  void Record(Report report);

  const std::string node_id_;
  const std::shared_ptr<Core::WorkLoop> loop_;
  std::mutex lock_;
  std::condition_variable recorded_;
  std::vector<Report> reports_;
};

// Makes `ca`'s root the only one the process's TLS contexts trust.
void TrustOnly(const Net::Testing::TestCA& ca);

struct PeerNode {
  // A node whose certificate, issued by `ca`, names `common_name` ("node "
  // and the id when empty) and carries `serial`.
  PeerNode(Net::Testing::TestCA& ca, const std::string& node_id, long serial, ConnectorLimits limits = {},
           const std::string& common_name = "");
  ~PeerNode();

  // Launches the connector on a free loopback port.
  bool Launch();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  const std::string node_id;
  std::string serial_hex;
  RecordingDelegate delegate;
  SSL::ContextPtr context;
  std::shared_ptr<Session::DeviceConnector> connector;
  uint16_t port = 0;
};

// The account server's announcement of a device connection from
// `client` (uses the device) to `server` (shares it), as `receiver` gets it:
// "ssl_crt_other" is the other node's serial.
Json::Value ConnectionMessage(const std::string& cid, const PeerNode& client, const PeerNode& server,
                              const PeerNode& receiver, const std::string& phase = "1");
// A channel's announcement to `receiver` whose peer is `peer`.
Json::Value ChannelMessage(const std::string& chid, const PeerNode& peer, const std::string& phase = "1");

// Registers connection `cid` from `client` to `server`, or channel `chid`
// between `first` and `second`, on both nodes.
bool RegisterConnectionOnBoth(const std::string& cid, PeerNode& client, PeerNode& server);
bool RegisterChannelOnBoth(const std::string& chid, PeerNode& first, PeerNode& second);

// The address list of ConnectWithTCP holding `address` alone.
Json::Value Addresses(const std::string& address);

// Sends one framed packet and reads one back on the other side: true when
// the text arrived whole.
bool CarriesFramedPacket(const std::shared_ptr<IO::Transport>& from, const std::shared_ptr<IO::Transport>& to,
                         const std::string& text);

}  // namespace tarvo::PeerLink::Testing
