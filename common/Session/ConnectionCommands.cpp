/*
 * Runs the account server's commands that open, link and end connections ("cid") and channels
 * ("chid") between two nodes. An id is first registered with the device connector and then linked
 * over TCP or UDP; once the device connections know it, a device server or client can be started
 * on it. UDP takes two steps: one registers the id and prepares the puncher, the next brings the
 * peer's endpoint. A returned code is the answer to the command, while std::nullopt means the
 * answer went out already or follows once the device side reports.
 */
#include "common/Session/ConnectionCommands.h"

#include <boost/system/error_code.hpp>
#include <set>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/MaskSecrets.h"
#include "common/Net/Tools.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/DeviceConnector.h"
#include "common/Session/DeviceOwners.h"
#include "common/Session/NodesManager.h"

namespace tarvo::SessionParts {
namespace {

// "udp_addr" as a dotted IPv4 address and a decimal port; false for anything
// else (an IPv6 endpoint, a missing port, a port with other characters).
bool ParseUdpEndpoint(const std::string& text, Net::NATT::IPv4& address, uint16_t& port) {
  std::string host;
  std::string port_text;
  Net::Tools::SplitHostPort(text, host, port_text);
  boost::system::error_code error;
  address = boost::asio::ip::make_address_v4(host, error);
  // At most five digits keeps std::stoul from overflowing, and the empty check keeps it from
  // throwing on text without a number.
  if (error || port_text.empty() || port_text.size() > 5) return false;
  for (const char digit : port_text) {
    // std::stoul alone would read "50x" as 50 and accept a leading sign or space, so each
    // character is checked first.
    if (digit < '0' || digit > '9') return false;
  }
  const unsigned long value = std::stoul(port_text);
  // Five digits can still exceed a port: "70000" gets this far, and the cast would turn it into
  // 4464.
  if (value > 0xFFFF) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The command as indented text for the log, its connection key masked.
std::string LoggedCommand(const Json::Value& command) {
  // Masking changes the value in place, so it works on a copy and the command itself keeps its
  // key.
  Json::Value copy = command;
  JSON::MaskSecrets(copy);
  return JSON::ToStyledString(copy);
}

// Appends each text of `addresses` to `list`; with `seen`, only those not
// listed yet.
void AppendAddresses(const Json::Value& addresses, Json::Value& list, std::set<std::string>* seen) {
  // A const command without "tcp_addr" yields a null value here, which adds nothing to the list.
  if (!addresses.isArray()) return;
  for (const Json::Value& address : addresses) {
    const std::string text = JSON::StringForm(address);
    // insert() reports false in `second` for a text already in the set, so the first occurrence
    // keeps its place.
    if (seen && !seen->insert(text).second) continue;
    list.append(text);
  }
}

}  // namespace

// Both structs are copied, but the members of `owned` are references, so the copy still works on
// the session's own parts.
ConnectionCommands::ConnectionCommands(const Subsystems& session, const Owned& owned, Delegate& delegate)
    : session_(session), owned_(owned), delegate_(delegate) {}

// A lock counts only on the node named as server, so the node id is compared before the user's
// settings are asked. `debug_level` changes the level of the log line, not the result.
bool ConnectionCommands::IsDeviceLockedHere(const std::string& device_id, const std::string& server_node_id,
                                            bool debug_level) {
  TARVO_LOGGER(logger);
  if (delegate_.GetNodeId() != server_node_id || !session_.user->IsDeviceLocked(device_id)) return false;
  if (debug_level) {
    logger.Debug("Device is locked '%s'", device_id.c_str());
  } else {
    logger.Error("Device is locked '%s'", device_id.c_str());
  }
  return true;
}

// Registers the connection and, for `with_tcp`, goes on to connect. Registration comes first and
// its failure ends the command, so no link is tried for an id the connector refused.
CommandResult ConnectionCommands::do_connect(const Json::Value& command, bool with_tcp) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string device_id = JSON::MemberText(command, "devid");
  const std::string client_node_id = JSON::MemberText(command, "nid_client");
  const std::string server_node_id = JSON::MemberText(command, "nid_server");
  const std::string relay_id = JSON::MemberText(command, "redid");
  // Recorded ahead of the checks, so a command that is refused below still counts as activity.
  RecordActivity(*session_.user);
  if (IsDeviceLockedHere(device_id, server_node_id, false)) return "access_denied";
  if (!session_.device_connector->RegisterConnection(connection_id, command)) {
    logger.Error("Unable to register connection '%s'", connection_id.c_str());
    return "error";
  }
  if (!with_tcp) return "OK";
  Json::Value addresses(Json::arrayValue);
  // With a relay only the addresses of the command are tried; the peer's own endpoints serve
  // direct links alone.
  if (relay_id.empty()) {
    // The peer is whichever end this node is not: on node "17", server "17" and client "20" give
    // "20", and so do server "20" and client "17".
    const std::string peer = delegate_.GetNodeId() == server_node_id ? client_node_id : server_node_id;
    AppendAddresses(session_.nodes_manager->GetNodeTCPAddresses(peer), addresses, nullptr);
  }
  AppendAddresses(command["tcp_addr"], addresses, nullptr);
  // The list may be empty here; it is handed over all the same, and the connector's refusal
  // becomes "tcp_error".
  return session_.device_connector->ConnectWithTCP(connection_id, addresses, relay_id) ? "OK" : "tcp_error";
}

// The channel counterpart of do_connect. The command names the peer directly and no device, so
// there is no lock to check; a channel to this node itself is refused before anything is
// registered.
CommandResult ConnectionCommands::do_connect_channel(const Json::Value& command, bool with_tcp) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string channel_id = JSON::MemberText(command, "chid");
  const std::string peer = JSON::MemberText(command, "peer_nid");
  RecordActivity(*session_.user);
  if (peer == delegate_.GetNodeId()) return "bad_node";
  if (!session_.device_connector->RegisterChannel(channel_id, command)) {
    logger.Error("Unable to register channel '%s'", channel_id.c_str());
    return "error";
  }
  if (!with_tcp) return "OK";
  const std::string relay_id = JSON::MemberText(command, "redid");
  Json::Value addresses(Json::arrayValue);
  // One set serves both calls below, so an address that is known for the peer and also listed in
  // the command is tried once, at its first position.
  std::set<std::string> seen;
  if (relay_id.empty()) {
    AppendAddresses(session_.nodes_manager->GetNodeTCPAddresses(peer), addresses, &seen);
  }
  AppendAddresses(command["tcp_addr"], addresses, &seen);
  return session_.device_connector->ConnectWithTCP(channel_id, addresses, relay_id) ? "OK" : "tcp_error";
}

CommandResult ConnectionCommands::OnMaster_conn_accept(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  return do_connect(command, false);
}

// do_connect makes the loop check for this one.
CommandResult ConnectionCommands::OnMaster_conn_tcp(Json::Value& command) { return do_connect(command, true); }

CommandResult ConnectionCommands::OnMaster_chan_accept(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  return do_connect_channel(command, false);
}

CommandResult ConnectionCommands::OnMaster_chan_tcp(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  return do_connect_channel(command, true);
}

// Handles both UDP steps, told apart by "udp_addr". Without it the connection is registered and
// its puncher prepared; with it the connector is asked to punch towards the peer for an id
// registered earlier.
CommandResult ConnectionCommands::OnMaster_conn_udp(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string device_id = JSON::MemberText(command, "devid");
  const std::string server_node_id = JSON::MemberText(command, "nid_server");
  const std::string phase = JSON::MemberText(command, "phase");
  if (IsDeviceLockedHere(device_id, server_node_id, false)) return "access_denied";

  // The member's presence decides, not its content: an unreadable "udp_addr" is an error and does
  // not fall back to the first step.
  if (command.isMember("udp_addr")) {
    Net::NATT::IPv4 peer;
    uint16_t port = 0;
    if (!ParseUdpEndpoint(JSON::MemberText(command, "udp_addr"), peer, port)) {
      logger.Error("Bad addresses in packet: '%s'", LoggedCommand(command).c_str());
      return "error";
    }
    if (!session_.device_connector->ConnectWithUDP(connection_id, peer, port)) {
      logger.Error("Connector's ConnectWithUDP failed");
      return "error";
    }
    return "OK";
  }

  const Net::NATT::IPv4 local = owned_.addresses.GetLocalUDPAddress();
  // Checked before registering, so a refused command leaves no ticket behind and the same id can
  // be registered once an address is known.
  if (local.is_unspecified()) {
    logger.Warning("Won't perform any UDP connections until local UDP address will be defined by Net::Info.");
    return "error";
  }
  if (!session_.device_connector->RegisterConnection(connection_id, command)) {
    logger.Error("Unable to register connection '%s'", connection_id.c_str());
    return "error";
  }
  logger.Debug("Performing connect with peer connection '%s' with UDP", connection_id.c_str());
  // The server hears "OK" before the puncher's endpoint that preparing it
  // reports.
  delegate_.RespondToMaster(command, "OK");
  // The answer is already out, so a failure can only reach the server as a "disconnected" report.
  // The last argument tells a connection (true) from a channel (false).
  if (!session_.device_connector->PrepareUDP2(connection_id, local, true)) {
    logger.Error("Failed to prepare UDP for connection '%s'", connection_id.c_str());
    owned_.reports.SendConnectionInfo(connection_id, phase, "disconnected", "tcp_error", 0);
  }
  // Returning a code here would answer the command a second time.
  return std::nullopt;
}

// First UDP step of a channel, in the same order as for a connection: check the local address,
// register, answer, then prepare. The second step is a command of its own, OnMaster_chan_udp.
CommandResult ConnectionCommands::OnMaster_chan_udp_start(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string channel_id = JSON::MemberText(command, "chid");
  const std::string peer = JSON::MemberText(command, "peer_nid");
  RecordActivity(*session_.user);
  if (peer == delegate_.GetNodeId()) return "bad_node";
  const Net::NATT::IPv4 local = owned_.addresses.GetLocalUDPAddress();
  if (local.is_unspecified()) {
    logger.Warning("Unable to start UDP connections: no local UDP address is known yet.");
    return "error";
  }
  if (!session_.device_connector->RegisterChannel(channel_id, command)) {
    logger.Error("Unable to register channel '%s' (UDP)", channel_id.c_str());
    return "error";
  }
  delegate_.RespondToMaster(command, "OK");
  logger.Debug("Starting new UDP channel %s ...", channel_id.c_str());
  if (!session_.device_connector->PrepareUDP2(channel_id, local, false)) {
    logger.Error("Failed to prepare UDP for channel '%s'", channel_id.c_str());
    owned_.reports.SendChannelInfo(channel_id, JSON::MemberText(command, "phase"), "disconnected", "");
  }
  return std::nullopt;
}

// Second UDP step of a channel. Nothing is registered here, so it depends on an earlier
// OnMaster_chan_udp_start for the same id.
CommandResult ConnectionCommands::OnMaster_chan_udp(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string channel_id = JSON::MemberText(command, "chid");
  Net::NATT::IPv4 peer;
  uint16_t port = 0;
  if (!ParseUdpEndpoint(JSON::MemberText(command, "udp_addr"), peer, port)) {
    logger.Warning("Bad UDP address in cmd: '%s'", LoggedCommand(command).c_str());
    return "error";
  }
  if (!session_.device_connector->ConnectWithUDP(channel_id, peer, port)) {
    logger.Error("Connect via UPD cannot be started");
    return "error";
  }
  return "OK";
}

// Ends a connection in whichever state it is: established ones are closed, pending ones cancelled,
// and unknown ids reported "aborted". The answer is "OK" in all three cases, even when the close
// itself is still to come.
CommandResult ConnectionCommands::OnMaster_conn_stop(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string reason = JSON::MemberText(command, "reason");
  const std::string phase = JSON::MemberText(command, "phase");
  Json::Value record(Json::objectValue);
  std::string pending_phase;
  if (session_.device_connections->GetConnectionInfo(connection_id, record)) {
    const std::string device_id = JSON::MemberText(record, "devid");
    const std::string server_node_id = JSON::MemberText(record, "nid_server");
    const std::string current_phase = JSON::MemberText(record, "phase");
    // A differing phase is logged but does not stop the close; a command without a phase is not
    // compared.
    if (!phase.empty() && phase != current_phase) {
      logger.Warning("bad connection phase (expected %s, got %s)", current_phase.c_str(), phase.c_str());
    }
    // Only the reason "disconnect" ends automatic reconnection; after any other reason it stays as
    // it was.
    if (reason == "disconnect") owned_.reconnect.DisableAutoReconnect(device_id, server_node_id);
    const bool serial_port = !session_.user->GetComportVirtualName(device_id, server_node_id).empty();
    // The node that uses the device closes at once, and so does the sharing node of a serial port.
    if (delegate_.GetNodeId() != server_node_id || serial_port) {
      session_.device_connections->Close(connection_id);
    } else if (session_.device_connections->IsConnectionReconnecting(connection_id)) {
      // Keeping the device is switched off before the close, while the connection is still there
      // to be changed.
      session_.device_connections->DisableKeepdev(connection_id);
      session_.device_connections->Close(connection_id);
    } else {
      // The peer ends its side first, so the shared device is given back
      // only once nothing uses it any more.
      const std::weak_ptr<Session::DeviceConnections> weak = session_.device_connections;
      session_.loop->PostDelayed(session_.timings.shared_device_close_ms, [weak, connection_id] {
        if (const auto connections = weak.lock()) connections->Close(connection_id);
      });
    }
  } else if (session_.device_connector->GetPhase(connection_id, pending_phase)) {
    if (!phase.empty() && phase != pending_phase) {
      logger.Warning("bad connection phase (expected %s, got %s)", pending_phase.c_str(), phase.c_str());
    }
    session_.device_connector->Cancel(connection_id);
  } else {
    // No record has a phase for this id, so the report repeats the one from the command.
    owned_.reports.SendConnectionInfo(connection_id, phase, "aborted", reason, 0);
  }
  return "OK";
}

// Channels are looked up in the connector alone. Unlike in OnMaster_conn_stop, an empty phase is
// compared too, so it is logged as a mismatch when the pending one is not empty.
CommandResult ConnectionCommands::OnMaster_chan_stop(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string channel_id = JSON::MemberText(command, "chid");
  const std::string phase = JSON::MemberText(command, "phase");
  std::string pending_phase;
  if (session_.device_connector->GetPhase(channel_id, pending_phase)) {
    if (phase != pending_phase) {
      logger.Warning("bad channel phase (expected '%s', got '%s')", pending_phase.c_str(), phase.c_str());
    }
    session_.device_connector->Cancel(channel_id);
  } else {
    owned_.reports.SendChannelInfo(channel_id, phase, "aborted", "");
  }
  return "OK";
}

// Starts serving a local device on an established connection. The checks run from connection to
// lock to device, and the device is claimed last; on success the answer waits until the device
// side reports its launch.
CommandResult ConnectionCommands::OnMaster_conn_share(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string phase = JSON::MemberText(command, "phase");
  RecordActivity(*session_.user);
  Json::Value record(Json::objectValue);
  if (!session_.device_connections->GetConnectionInfo(connection_id, record)) return "no_connection_id";
  const std::string device_id = JSON::MemberText(record, "devid");
  const std::string server_node_id = JSON::MemberText(record, "nid_server");
  if (IsDeviceLockedHere(device_id, server_node_id, true)) return "access_denied";
  const Session::Devices found = owned_.devices.Find(device_id);
  if (found.empty()) return "no_device_id";
  const std::shared_ptr<BaseDevice> device = found.begin()->second;
  // Every refusal above leaves the device unclaimed, so only a failed start has a claim to give
  // back.
  if (!delegate_.CommandsClaimDevice(device_id)) {
    logger.Error("Failed to claim device '%s'", device_id.c_str());
    return "no_device_id";
  }
  const int started = session_.device_connections->StartDeviceServer(
      connection_id, phase, device, session_.user->GetDisconnectTimeout(device_id), command);
  if (started != Session::DeviceConnections::kStarted) {
    // Without this the session would go on owning a device that it does not serve.
    DeviceOwners::ClearDeviceOwner(device_id);
    return "internal_error";
  }
  logger.Debug("USB Device Server for connection #%s started", connection_id.c_str());
  return std::nullopt;
}

// Starts the using side of an established connection. As with sharing, a successful start is
// answered only when the launch result arrives.
CommandResult ConnectionCommands::OnMaster_conn_add_remote(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string connection_id = JSON::MemberText(command, "cid");
  const std::string phase = JSON::MemberText(command, "phase");
  RecordActivity(*session_.user);
  Json::Value record(Json::objectValue);
  if (!session_.device_connections->GetConnectionInfo(connection_id, record)) return "no_connection_id";
  const std::string device_id = JSON::MemberText(record, "devid");
  const std::string server_node_id = JSON::MemberText(record, "nid_server");
  if (IsDeviceLockedHere(device_id, server_node_id, false)) return "access_denied";
  // The idle timeout comes from what the sharing node has published about its device, not from
  // this user's own settings as in OnMaster_conn_share.
  const int idle_seconds = session_.nodes_manager->GetIdleTimeoutForDevice(server_node_id, device_id);
  const int started = session_.device_connections->StartDeviceClient(connection_id, phase, idle_seconds, command);
  if (started == Session::DeviceConnections::kStarted) {
    logger.Debug("USB Device Client for connection #%s started", connection_id.c_str());
    return std::nullopt;
  }
  // Only a busy port has a code of its own; any other failed start is answered as an unknown
  // connection.
  return started == Session::DeviceConnections::kComPortBusy ? "device_busy" : "no_connection_id";
}

CommandResult ConnectionCommands::OnMaster_chan_use(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  return session_.device_connector->UseChannel(command) ? "OK" : "error";
}

}  // namespace tarvo::SessionParts
