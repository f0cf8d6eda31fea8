/*
 * Gives tests whole peers within one process: each PeerNode has a connector with its own
 * certificate, and a delegate that records every call as a Report. A test trusts the root with
 * TrustOnly, creates and launches the nodes, registers the same id on both and then waits for
 * reports. Calls may come in on other threads, so the record is guarded by lock_, and waiting
 * tests are woken through recorded_. CarriesFramedPacket finally shows whether the resulting
 * transports really carry data.
 */
#include "common/PeerLink/testing/PeerNode.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "common/Net/Transport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/PeerLink/PeerLinkWire.h"

namespace tarvo::PeerLink::Testing {

RecordingDelegate::RecordingDelegate(std::string node_id)
    : node_id_(std::move(node_id)), loop_(Core::WorkLoop::Create("peerlink:test")) {
  loop_->Launch();
}

RecordingDelegate::~RecordingDelegate() { loop_->Terminate(true); }

void RecordingDelegate::Record(Report report) {
  std::lock_guard<std::mutex> hold(lock_);
  reports_.push_back(std::move(report));
  // All waiters are woken, since each may be waiting for a different kind or id.
  recorded_.notify_all();
}

void RecordingDelegate::DeviceConnectorEstablishedChannel(const std::string& channel_id,
                                                          const Json::Value& parameters,
                                                          std::shared_ptr<IO::Transport> transport) {
  // The report shares ownership of the transport, so the link's object lives at least as long as
  // the record.
  Record({"channel", channel_id, 0, parameters, std::move(transport)});
}

void RecordingDelegate::DeviceConnectorEstablishedConnection(const std::string& connection_id,
                                                             const Json::Value& parameters,
                                                             std::shared_ptr<IO::Transport> transport) {
  Record({"connection", connection_id, 0, parameters, std::move(transport)});
}

void RecordingDelegate::DeviceConnectorFailedToEstablishChannel(const std::string& channel_id,
                                                                const std::string& phase, int error) {
  // Here the parameters are the phase as a bare string, whereas a failed connection records an
  // object with "devid" and "phase".
  Record({"channel_failed", channel_id, error, Json::Value(phase), {}});
}

void RecordingDelegate::DeviceConnectorFailedToEstablishConnection(const std::string& connection_id,
                                                                   const std::string& device_id,
                                                                   const std::string& phase, int error) {
  Json::Value parameters;
  parameters["devid"] = device_id;
  parameters["phase"] = phase;
  Record({"connection_failed", connection_id, error, parameters, {}});
}

void RecordingDelegate::DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Net::NATT::IPv4& address,
                                                         uint16_t port, bool is_connection) {
  Json::Value parameters;
  parameters["address"] = address.to_string();
  parameters["port"] = port;
  parameters["is_connection"] = is_connection;
  Record({"udp", id, 0, parameters, {}});
}

void RecordingDelegate::DeviceConnectorUsesChannelForChat(const std::string& node_id,
                                                          std::shared_ptr<IO::Transport> transport) {
  // The call names no channel, so the report's id is the peer's node id, and a test must wait for
  // "chat" with that.
  Record({"chat", node_id, 0, {}, std::move(transport)});
}

void RecordingDelegate::DeviceConnectorReconnectingOK(const std::string& connection_id,
                                                      std::shared_ptr<IO::Transport> transport,
                                                      const std::string& key) {
  Record({"reconnect", connection_id, 0, Json::Value(key), std::move(transport)});
}

bool RecordingDelegate::WaitFor(const std::string& kind, const std::string& id, Report& report,
                                std::chrono::milliseconds timeout, size_t skip) {
  return WaitForAny({kind}, id, report, timeout, skip);
}

bool RecordingDelegate::WaitForAny(const std::vector<std::string>& kinds, const std::string& id, Report& report,
                                   std::chrono::milliseconds timeout, size_t skip) {
  std::unique_lock<std::mutex> hold(lock_);
  // The whole record is searched at each wake, so a report that came before the call counts too.
  // Nothing is consumed: the same wait repeated gives the same report, and `skip` is the way to a
  // later one.
  return recorded_.wait_for(hold, timeout, [&] {
    size_t seen = 0;
    for (const Report& one : reports_) {
      if (one.id != id || std::find(kinds.begin(), kinds.end(), one.kind) == kinds.end()) continue;
      // Compares the count before raising it: with skip 1 the first match gives 0 and is passed
      // over, the second gives 1 and is returned.
      if (seen++ == skip) {
        report = one;
        return true;
      }
    }
    return false;
  });
}

std::vector<Report> RecordingDelegate::Reports() {
  std::lock_guard<std::mutex> hold(lock_);
  return reports_;
}

void RecordingDelegate::Drain() {
  // An empty task queued behind those already posted; when it has run, so have they.
  loop_->PostAndWait([] {});
}

void TrustOnly(const Net::Testing::TestCA& ca) {
  SSL::Initialize();
  SSL::TrustSettings settings = SSL::DefaultTrustSettings();
  const std::string root = ca.RootPem();
  // The function holds its own copy of the text, because the settings stay in force for the
  // process after this call returns.
  settings.root_certificate = [root] { return root; };
  SSL::SetTrustSettings(settings);
}

PeerNode::PeerNode(Net::Testing::TestCA& ca, const std::string& id, long serial, ConnectorLimits limits,
                   const std::string& common_name)
    : node_id(id), delegate(id), connector(CreateDeviceConnector(limits)) {
  char hex[32];
  // Upper-case without leading zeros: 171 gives "AB" and 10 gives "A", which CanonicalSerial
  // brings to whole bytes. A 64-bit long needs at most 16 digits, so the buffer is large enough.
  std::snprintf(hex, sizeof(hex), "%lX", serial);
  serial_hex = hex;
  // By default the certificate names the node's own id; a test passes `common_name` to get one
  // that names something else.
  const auto issued = ca.Issue(common_name.empty() ? "node " + id : common_name, serial);
  context = SSL::CreateContext(issued.identity, "");
  connector->SetSSLContext(context);
}

// The connector was given a pointer to `delegate`, a member of this object, so it is stopped
// before the members are destroyed.
PeerNode::~PeerNode() { connector->Terminate(); }

bool PeerNode::Launch() {
  port = static_cast<uint16_t>(Net::Testing::FreeLoopbackPort());
  return connector->Launch(&delegate, port);
}

Json::Value ConnectionMessage(const std::string& cid, const PeerNode& client, const PeerNode& server,
                              const PeerNode& receiver, const std::string& phase) {
  Json::Value message;
  message["cid"] = cid;
  message["devid"] = "USB/VID_1234&PID_5678&REV_0100";
  message["nid_client"] = client.node_id;
  message["nid_server"] = server.node_id;
  message["phase"] = phase;
  message["zip"] = "lz4";
  // Each node is told the other's serial, so the message for the client carries the server's. The
  // comparison is by address: `receiver` must be the very object passed as client or server.
  message["ssl_crt_other"] = (&receiver == &client ? server : client).serial_hex;
  return message;
}

Json::Value ChannelMessage(const std::string& chid, const PeerNode& peer, const std::string& phase) {
  Json::Value message;
  message["chid"] = chid;
  message["peer_nid"] = peer.node_id;
  message["peer_crt"] = peer.serial_hex;
  message["phase"] = phase;
  return message;
}

bool RegisterConnectionOnBoth(const std::string& cid, PeerNode& client, PeerNode& server) {
  // The server registers first, and the client gets its ticket only if that worked.
  return server.connector->RegisterConnection(cid, ConnectionMessage(cid, client, server, server)) &&
         client.connector->RegisterConnection(cid, ConnectionMessage(cid, client, server, client));
}

bool RegisterChannelOnBoth(const std::string& chid, PeerNode& first, PeerNode& second) {
  // The second node registers first; each one's message names the other as its peer.
  return second.connector->RegisterChannel(chid, ChannelMessage(chid, first)) &&
         first.connector->RegisterChannel(chid, ChannelMessage(chid, second));
}

Json::Value Addresses(const std::string& address) {
  Json::Value list(Json::arrayValue);
  list.append(address);
  return list;
}

bool CarriesFramedPacket(const std::shared_ptr<IO::Transport>& from, const std::shared_ptr<IO::Transport>& to,
                         const std::string& text) {
  // Shared with the callbacks, so that one that runs after the wait below has timed out still
  // finds a valid promise.
  auto body = std::make_shared<std::promise<std::string>>();
  std::future<std::string> received = body->get_future();
  const bool queued = to->RecvExact(kHeaderSize, [to, body](const uint8_t* data, size_t size, int error) {
    const Header header = DecodeHeader(data);
    // A failed read, another packet type or a refused second read answers with an empty string, so
    // the wait ends at once instead of after ten seconds.
    if (error || size != kHeaderSize || header.type != kChatPacket ||
        !to->RecvExact(header.size, [body](const uint8_t* bytes, size_t count, int failed) {
          body->set_value(failed ? std::string() : std::string(reinterpret_cast<const char*>(bytes), count));
        })) {
      body->set_value({});
    }
  });
  const std::vector<uint8_t> packet = MakePacket(kChatPacket, text);
  if (!queued || from->Send(packet.data(), packet.size()) != static_cast<int>(packet.size())) return false;
  if (received.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  // The packet closes its text with a 0 byte, so "hi" arrives as three bytes. The empty answer of
  // a failure can therefore never pass, not even for an empty text.
  return received.get() == text + std::string(1, '\0');
}

}  // namespace tarvo::PeerLink::Testing
