/*
 * Carries out the server's commands for device connections ("cid") and channels ("chid"). Setting
 * one up registers it with the device connector, which is then given TCP addresses or, in two
 * steps, a UDP endpoint to try. conn_share and conn_add_remote instead take a connection that the
 * device connections already know and start its device server or client. A returned code is the
 * answer to the server; nullopt means that the method has answered itself or that the answer
 * follows later, as DeviceConnectionWasLaunched sends it.
 */
#include <boost/system/error_code.hpp>
#include <set>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/MaskSecrets.h"
#include "common/Net/Tools.h"
#include "common/Session/LaunchResult.h"
#include "common/Session/SessionImpl.h"

// The account server's commands that set up, start and stop the channels and
// device connections between this node and its peers. Each runs on the
// session loop and answers with a result code, or answers itself.
namespace tarvo {
namespace {

// "udp_addr" as a dotted IPv4 address and a decimal port; false for anything
// else (an IPv6 endpoint, a missing port, a port with other characters).
bool ParseUdpEndpoint(const std::string& text, Net::NATT::IPv4& address, uint16_t& port) {
  // `port` is written only on success, while `address` is overwritten in any case, so the outputs
  // count only when the result is true.
  std::string host;
  std::string port_text;
  Net::Tools::SplitHostPort(text, host, port_text);
  boost::system::error_code error;
  address = boost::asio::ip::make_address_v4(host, error);
  // Five characters at most, all of them digits as checked below, mean that stoul cannot throw.
  // The largest text, "99999", still parses and is then refused by the range check, as is "65536".
  if (error || port_text.empty() || port_text.size() > 5) return false;
  for (const char digit : port_text) {
    if (digit < '0' || digit > '9') return false;
  }
  const unsigned long value = std::stoul(port_text);
  if (value > 0xFFFF) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The command as indented text for the log, its connection key masked.
std::string LoggedCommand(const Json::Value& command) {
  // Masking works in place, so it is done on a copy and the command keeps its real key.
  Json::Value copy = command;
  JSON::MaskSecrets(copy);
  return JSON::ToStyledString(copy);
}

// Appends each text of `addresses` to `list`; with `seen`, only those not
// listed yet.
void AppendAddresses(const Json::Value& addresses, Json::Value& list, std::set<std::string>* seen) {
  // A missing member reads as null and ends here too, so callers need not check for it.
  if (!addresses.isArray()) return;
  for (const Json::Value& address : addresses) {
    const std::string text = JSON::StringForm(address);
    // insert reports false for a text already in the set. The first occurrence keeps its place, so
    // the order of the addresses survives.
    if (seen && !seen->insert(text).second) continue;
    list.append(text);
  }
}

}  // namespace

// The methods here that call this do so before their own checks, so a command that ends up refused
// counts as activity too.
void SessionImpl::RecordActivity() {
  user_->SetActivity(true);
  user_->Save();
}

// A lock counts only on the node that shares the device: when `server_node_id` is another node the
// result is false, whatever the user's settings hold. `debug_level` changes only how loudly a
// refusal is logged.
bool SessionImpl::IsDeviceLockedHere(const std::string& device_id, const std::string& server_node_id,
                                     bool debug_level) {
  TARVO_LOGGER(logger);
  if (GetNodeId() != server_node_id || !user_->IsDeviceLocked(device_id)) return false;
  if (debug_level) {
    logger.Debug("Device is locked '%s'", device_id.c_str());
  } else {
    logger.Error("Device is locked '%s'", device_id.c_str());
  }
  return true;
}

// Common to conn_accept, which only registers the connection, and conn_tcp, which also starts
// connecting. The lock is checked before registering, so a refused command leaves nothing behind
// in the connector.
SessionImpl::CommandResult SessionImpl::do_connect(const Json::Value& command, bool with_tcp) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string device_id = JSON::MemberText(command, "devid");
  const std::string client_node_id = JSON::MemberText(command, "nid_client");
  const std::string server_node_id = JSON::MemberText(command, "nid_server");
  const std::string relay_id = JSON::MemberText(command, "redid");
  RecordActivity();
  if (IsDeviceLockedHere(device_id, server_node_id, false)) return "access_denied";
  if (!device_connector_->RegisterConnection(connection_id, command)) {
    logger.Error("Unable to register connection '%s'", connection_id.c_str());
    return "error";
  }
  if (!with_tcp) return "OK";
  Json::Value addresses(Json::arrayValue);
  // Through a relay only the addresses in the command are used; the peer's own ones are added just
  // for a direct connection.
  if (relay_id.empty()) {
    // The peer is the other end: with server 17 and client 18, node 17 looks up the addresses of
    // 18, and node 18 those of 17.
    const std::string peer = GetNodeId() == server_node_id ? client_node_id : server_node_id;
    AppendAddresses(nodes_manager_->GetNodeTCPAddresses(peer), addresses, nullptr);
  }
  // The command's addresses follow the known ones. Without a `seen` set an address present in both
  // lists is passed on twice.
  AppendAddresses(command["tcp_addr"], addresses, nullptr);
  return device_connector_->ConnectWithTCP(connection_id, addresses, relay_id) ? "OK" : "tcp_error";
}

// The channel's counterpart of do_connect. A channel command names its peer directly and no
// device, so there is no lock to check, but a channel from this node to itself is refused before
// it is registered.
SessionImpl::CommandResult SessionImpl::do_connect_channel(const Json::Value& command, bool with_tcp) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string channel_id = JSON::MemberText(command, "chid");
  const std::string peer = JSON::MemberText(command, "peer_nid");
  RecordActivity();
  if (peer == GetNodeId()) return "bad_node";
  if (!device_connector_->RegisterChannel(channel_id, command)) {
    logger.Error("Unable to register channel '%s'", channel_id.c_str());
    return "error";
  }
  if (!with_tcp) return "OK";
  const std::string relay_id = JSON::MemberText(command, "redid");
  Json::Value addresses(Json::arrayValue);
  // Shared by both calls below, so duplicates are dropped across the lists: known addresses A, B
  // and a command with B, C give A, B, C.
  std::set<std::string> seen;
  if (relay_id.empty()) {
    AppendAddresses(nodes_manager_->GetNodeTCPAddresses(peer), addresses, &seen);
  }
  AppendAddresses(command["tcp_addr"], addresses, &seen);
  return device_connector_->ConnectWithTCP(channel_id, addresses, relay_id) ? "OK" : "tcp_error";
}

SessionImpl::CommandResult SessionImpl::OnMaster_conn_accept(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  return do_connect(command, false);
}

SessionImpl::CommandResult SessionImpl::OnMaster_conn_tcp(Json::Value& command) { return do_connect(command, true); }

SessionImpl::CommandResult SessionImpl::OnMaster_chan_accept(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  return do_connect_channel(command, false);
}

SessionImpl::CommandResult SessionImpl::OnMaster_chan_tcp(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  return do_connect_channel(command, true);
}

// Serves both steps of a UDP connection, told apart by "udp_addr". Without it the connection is
// registered and its local endpoint prepared; with it the connector is pointed at the peer's
// endpoint. Channels have a command for each step, chan_udp_start and chan_udp.
SessionImpl::CommandResult SessionImpl::OnMaster_conn_udp(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string device_id = JSON::MemberText(command, "devid");
  const std::string server_node_id = JSON::MemberText(command, "nid_server");
  const std::string phase = JSON::MemberText(command, "phase");
  if (IsDeviceLockedHere(device_id, server_node_id, false)) return "access_denied";

  if (command.isMember("udp_addr")) {
    Net::NATT::IPv4 peer;
    uint16_t port = 0;
    if (!ParseUdpEndpoint(JSON::MemberText(command, "udp_addr"), peer, port)) {
      logger.Error("Bad addresses in packet: '%s'", LoggedCommand(command).c_str());
      return "error";
    }
    if (!device_connector_->ConnectWithUDP(connection_id, peer, port)) {
      logger.Error("Connector's ConnectWithUDP failed");
      return "error";
    }
    return "OK";
  }

  // Checked before registering, so a node that does not know its local UDP address yet refuses
  // without leaving a registered connection.
  const Net::NATT::IPv4 local = GetLocalUDPAddress();
  if (local.is_unspecified()) {
    logger.Warning("Won't perform any UDP connections until local UDP address will be defined by Net::Info.");
    return "error";
  }
  if (!device_connector_->RegisterConnection(connection_id, command)) {
    logger.Error("Unable to register connection '%s'", connection_id.c_str());
    return "error";
  }
  logger.Debug("Performing connect with peer connection '%s' with UDP", connection_id.c_str());
  // The server hears "OK" before the puncher's endpoint that preparing it
  // reports.
  RespondToMaster(command, "OK");
  // The command has been answered by now, so a failure can only reach the server as a "conn_info"
  // report.
  if (!device_connector_->PrepareUDP2(connection_id, local, true)) {
    logger.Error("Failed to prepare UDP for connection '%s'", connection_id.c_str());
    reports_->SendConnectionInfo(connection_id, phase, "disconnected", "tcp_error", 0);
  }
  // An empty result, since returning a code here would answer the command a second time.
  return std::nullopt;
}

// The first step of a UDP channel: registers it and prepares the local endpoint, in the same order
// as conn_udp. The refusals come before "OK" is sent, so each of them can still be the command's
// answer.
SessionImpl::CommandResult SessionImpl::OnMaster_chan_udp_start(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string channel_id = JSON::MemberText(command, "chid");
  const std::string peer = JSON::MemberText(command, "peer_nid");
  RecordActivity();
  if (peer == GetNodeId()) return "bad_node";
  const Net::NATT::IPv4 local = GetLocalUDPAddress();
  if (local.is_unspecified()) {
    logger.Warning("Unable to start UDP connections: no local UDP address is known yet.");
    return "error";
  }
  if (!device_connector_->RegisterChannel(channel_id, command)) {
    logger.Error("Unable to register channel '%s' (UDP)", channel_id.c_str());
    return "error";
  }
  RespondToMaster(command, "OK");
  logger.Debug("Starting new UDP channel %s ...", channel_id.c_str());
  if (!device_connector_->PrepareUDP2(channel_id, local, false)) {
    logger.Error("Failed to prepare UDP for channel '%s'", channel_id.c_str());
    // The empty last argument is the TCP address, which a UDP channel does not have; the report
    // then goes out without "tcp_addr".
    reports_->SendChannelInfo(channel_id, JSON::MemberText(command, "phase"), "disconnected", "");
  }
  return std::nullopt;
}

// The second step of a UDP channel, run once the peer's endpoint is known. It registers nothing
// itself and passes the channel's id to the connector as it came.
SessionImpl::CommandResult SessionImpl::OnMaster_chan_udp(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string channel_id = JSON::MemberText(command, "chid");
  Net::NATT::IPv4 peer;
  uint16_t port = 0;
  if (!ParseUdpEndpoint(JSON::MemberText(command, "udp_addr"), peer, port)) {
    logger.Warning("Bad UDP address in cmd: '%s'", LoggedCommand(command).c_str());
    return "error";
  }
  if (!device_connector_->ConnectWithUDP(channel_id, peer, port)) {
    logger.Error("Connect via UPD cannot be started");
    return "error";
  }
  return "OK";
}

// Looks for the connection among the established ones first, then among those the connector is
// still setting up. One that neither knows is reported as "aborted", so the server can settle its
// own record. The answer is "OK" in every case, and a phase that does not match is logged without
// stopping the command.
SessionImpl::CommandResult SessionImpl::OnMaster_conn_stop(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string reason = JSON::MemberText(command, "reason");
  const std::string phase = JSON::MemberText(command, "phase");
  Json::Value record(Json::objectValue);
  std::string pending_phase;
  if (device_connections_->GetConnectionInfo(connection_id, record)) {
    const std::string device_id = JSON::MemberText(record, "devid");
    const std::string server_node_id = JSON::MemberText(record, "nid_server");
    const std::string current_phase = JSON::MemberText(record, "phase");
    if (!phase.empty() && phase != current_phase) {
      logger.Warning("bad connection phase (expected %s, got %s)", current_phase.c_str(), phase.c_str());
    }
    // Only the reason "disconnect" ends automatic reconnection for the device; a stop for another
    // reason leaves it as it is.
    if (reason == "disconnect") DisableAutoReconnect(device_id, server_node_id);
    // A stored virtual port name for this device and node marks the connection as a serial port.
    const bool serial_port = !user_->GetComportVirtualName(device_id, server_node_id).empty();
    // The node that uses the device closes at once, and so does either side of a serial port. What
    // remains below is a USB device that this node shares.
    if (GetNodeId() != server_node_id || serial_port) {
      device_connections_->Close(connection_id);
    } else if (device_connections_->IsConnectionReconnecting(connection_id)) {
      // The link is already lost, so there is no peer to wait for. Keeping the device is switched
      // off first, then the connection is closed.
      device_connections_->DisableKeepdev(connection_id);
      device_connections_->Close(connection_id);
    } else {
      // The peer ends its side first, so the shared device is given back
      // only once nothing uses it any more.
      auto self = shared_from_this();
      // The task holds the session and a copy of the id, so both outlive this command; with the
      // default timing it runs 10000 ms later.
      work_loop_->PostDelayed(parts_.timings.shared_device_close_ms,
                              [self, connection_id] { self->device_connections_->Close(connection_id); });
    }
  } else if (device_connector_->GetPhase(connection_id, pending_phase)) {
    // The server may leave the phase out; an empty one is not compared.
    if (!phase.empty() && phase != pending_phase) {
      logger.Warning("bad connection phase (expected %s, got %s)", pending_phase.c_str(), phase.c_str());
    }
    device_connector_->Cancel(connection_id);
  } else {
    reports_->SendConnectionInfo(connection_id, phase, "aborted", reason, 0);
  }
  return "OK";
}

// Unlike conn_stop, this asks the connector alone, and an empty phase is logged as a mismatch as
// well. A channel the connector does not know is reported as "aborted", and the answer is "OK"
// either way.
SessionImpl::CommandResult SessionImpl::OnMaster_chan_stop(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string channel_id = JSON::MemberText(command, "chid");
  const std::string phase = JSON::MemberText(command, "phase");
  std::string pending_phase;
  if (device_connector_->GetPhase(channel_id, pending_phase)) {
    if (phase != pending_phase) {
      logger.Warning("bad channel phase (expected '%s', got '%s')", pending_phase.c_str(), phase.c_str());
    }
    device_connector_->Cancel(channel_id);
  } else {
    reports_->SendChannelInfo(channel_id, phase, "aborted", "");
  }
  return "OK";
}

// Starts the sharing side of a known connection. The checks run from cheap to binding: the
// connection's record, the device's lock, its presence on this computer, and only then the claim
// on it. The device and server node come from the stored record, not from the command.
SessionImpl::CommandResult SessionImpl::OnMaster_conn_share(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string phase = JSON::MemberText(command, "phase");
  RecordActivity();
  Json::Value record(Json::objectValue);
  if (!device_connections_->GetConnectionInfo(connection_id, record)) return "no_connection_id";
  const std::string device_id = JSON::MemberText(record, "devid");
  const std::string server_node_id = JSON::MemberText(record, "nid_server");
  if (IsDeviceLockedHere(device_id, server_node_id, true)) return "access_denied";
  const Devices found = local_devices_->Find(device_id);
  if (found.empty()) return "no_device_id";
  const std::shared_ptr<BaseDevice> device = found.begin()->second;
  // The session becomes the device's owner before the server starts, so every failure after this
  // point has to give the device back.
  if (!SetDeviceOwner(device_id, shared_from_this())) {
    logger.Error("Failed to claim device '%s'", device_id.c_str());
    return "no_device_id";
  }
  const int started = device_connections_->StartDeviceServer(connection_id, phase, device,
                                                             user_->GetDisconnectTimeout(device_id), command);
  if (started != Session::DeviceConnections::kStarted) {
    // Undoes the claim above; otherwise the device would stay owned by a session that does not
    // serve it.
    ClearDeviceOwner(device_id);
    return "internal_error";
  }
  logger.Debug("USB Device Server for connection #%s started", connection_id.c_str());
  // Success here means that the start was accepted. No code is returned, because the command
  // itself went along with the start and its outcome is answered through
  // DeviceConnectionWasLaunched.
  return std::nullopt;
}

// The using side's counterpart of conn_share. The device sits on the server node, so nothing is
// looked up or claimed locally, and the lock matters only if this node is itself that server.
SessionImpl::CommandResult SessionImpl::OnMaster_conn_add_remote(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string phase = JSON::MemberText(command, "phase");
  RecordActivity();
  Json::Value record(Json::objectValue);
  if (!device_connections_->GetConnectionInfo(connection_id, record)) return "no_connection_id";
  const std::string device_id = JSON::MemberText(record, "devid");
  const std::string server_node_id = JSON::MemberText(record, "nid_server");
  if (IsDeviceLockedHere(device_id, server_node_id, false)) return "access_denied";
  int idle_seconds = 0;
  // The idle timeout is looked up by node and device together, since the device belongs to the
  // server node.
  idle_seconds = nodes_manager_->GetIdleTimeoutForDevice(server_node_id, device_id);
  const int started = device_connections_->StartDeviceClient(connection_id, phase, idle_seconds, command);
  if (started == Session::DeviceConnections::kStarted) {
    logger.Debug("USB Device Client for connection #%s started", connection_id.c_str());
    return std::nullopt;
  }
  // A busy serial port has a code of its own. Other failures to start give "no_connection_id",
  // even though the connection's record was found above.
  return started == Session::DeviceConnections::kComPortBusy ? "device_busy" : "no_connection_id";
}

// Hands the whole command to the connector, which picks out what it needs; a refusal becomes a
// plain "error".
SessionImpl::CommandResult SessionImpl::OnMaster_chan_use(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  return device_connector_->UseChannel(command) ? "OK" : "error";
}

// Sends the late answer to a launch. `command` has to be the one that asked for it, because
// RespondToMaster takes the name, the tag and the id of the answer from it. A `result` of 0 is
// success, and LaunchResultCode turns the number into the code the server gets.
void SessionImpl::DeviceConnectionWasLaunched(const std::string& connection_id, const Json::Value& command,
                                              int result) {
  TARVO_LOGGER(logger);
  logger.Debug("USB Device Server for connection #%s %s", connection_id.c_str(),
               result == 0 ? "started" : "failed to start");
  RespondToMaster(command, LaunchResultCode(result));
}

}  // namespace tarvo
