/*
 * Keeps the table of a session's device connections, keyed by connection id, each record joining
 * the account server's parameters to the transport that does the work. Add makes the record and
 * its transport, StartDeviceServer or StartDeviceClient sets the transport going, and the UT...
 * callbacks turn its progress into reports to the delegate. Ending has two stages: Close marks the
 * record and tells the transport to end, and UTTerminated later takes the record out, which is
 * what Terminate waits for. lock_ guards the table and the JSON kept in the records, while closing
 * and launched_ are also read without it. Launch must come first, as Add and both start calls
 * refuse without it.
 */
#include "common/Session/DeviceConnectionsImpl.h"

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Helpers.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/transport/PacketCipher.h"

namespace tarvo::SessionParts {
namespace {

// Logged for calls that arrive while launched_ is false, which covers the time before Launch as
// well as after Terminate.
constexpr char kDead[] = "DeviceConnections is dead.";

}  // namespace

DeviceConnectionsImpl::DeviceConnectionsImpl(DeviceConnectionsOptions options) : options_(std::move(options)) {}

DeviceConnectionsImpl::~DeviceConnectionsImpl() {
  // The transports are released with their records; one still running is
  // stopped first, as a transport must not be destroyed running. The last
  // reference may go with a transport's report, on the owner loop or on a
  // transport's own loop: a closing connection's transport has ended
  // already (only its end's report, which finds nobody, is left), and
  // ending it again from there would wait for its loop for nothing.
  std::map<std::string, ConnectionPtr> connections;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Swapping the table into a local map lets the transports be ended without holding lock_; the
    // records go when the local map does.
    connections.swap(connections_);
  }
  for (auto& [id, connection] : connections) {
    if (!connection->closing) connection->transport->Terminate();
  }
}

// Any other name counts as "no" and gives 0, so an unknown name is not reported as an error to Add
// or SetCompression.
int DeviceConnectionsImpl::CompressionKind(const std::string& name) {
  if (name == "lz4") return 2;
  if (name == "zlib") return 1;
  return 0;
}

// The way back from the number a transport reports with to the table's text key. It finds the
// record only if the id was plain decimal text: "42" becomes 42 in Add and "42" again here.
std::string DeviceConnectionsImpl::IdText(uint32_t number) { return std::to_string(number); }

// Empty when there is no delegate to ask, so callers must not take the result for a real node id
// without a check.
std::string DeviceConnectionsImpl::OwnNodeId() {
  DelegateHold delegate(delegate_);
  return delegate ? delegate->GetNodeId() : std::string();
}

// Null without a delegate; RefreshDevices tests for that before it posts.
std::shared_ptr<Core::WorkLoop> DeviceConnectionsImpl::OwnerLoop() {
  DelegateHold delegate(delegate_);
  return delegate ? delegate->GetWorkLoop() : nullptr;
}

bool DeviceConnectionsImpl::Launch(std::weak_ptr<Delegate> delegate) {
  TARVO_LOGGER(logger);
  if (launched_) {
    logger.Error("Already launched");
    return false;
  }
  // The delegate is put in place before launched_ turns true, so a call that sees the object
  // launched also has a delegate to report to.
  delegate_.Open(std::move(delegate));
  launched_ = true;
  return true;
}

void DeviceConnectionsImpl::Terminate() {
  TARVO_LOGGER(logger);
  // The exchange lets one caller alone run the shutdown. Clearing the flag before the ids are
  // collected also shuts out late arrivals: Add tests launched_ under lock_, so it has either
  // inserted its record before GetConnections gets the lock, or sees false and refuses.
  if (!launched_.exchange(false)) {
    logger.Debug("Already terminated");
    return;
  }
  logger.Info("Terminating...");
  // Works on a copy of the ids, as records may be removed by UTTerminated while the loop runs.
  // Close merely starts each ending.
  for (const std::string& id : GetConnections()) Close(id);
  // Bounded: a transport that never reports its end must not hold the
  // session's shutdown forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.terminate_wait_ms);
  {
    std::unique_lock<std::mutex> hold(lock_);
    while (!connections_.empty()) {
      logger.Info("Waiting for Peer Connections to terminate...");
      // Waits in slices of at most one second so that the log shows progress, and never past the
      // deadline. With terminate_wait_ms at 2500 and a transport that stays silent, the slices end
      // after 1, 2 and 2.5 seconds, and the last one leads to the error below.
      if (emptied_.wait_until(hold, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                              [this] { return connections_.empty(); })) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        logger.Error("%zu peer connections did not terminate in time", connections_.size());
        break;
      }
    }
  }
  // From here on no report reaches the delegate. One still under way keeps
  // it (and with it the session) until done, so giving up on it is safe.
  if (const size_t reports = delegate_.Close(deadline + std::chrono::seconds(1))) {
    logger.Warning("%zu reports to the session are still under way", reports);
  }
  logger.Info("Terminated.");
}

void DeviceConnectionsImpl::CancelIncomplete() {
  TARVO_LOGGER(logger);
  if (!launched_) {
    logger.Debug("Already terminated");
    return;
  }
  // What counts as incomplete is decided by the "st" that SetMasterInfo stored last. A record with
  // no master info, either not yet set or discarded as incomplete, gives an empty status and is
  // therefore closed too.
  const std::vector<std::string> incomplete = Select([](const Connection& connection) {
    const Json::Value& info = connection.master_info;
    const std::string status = info.isObject() ? JSON::MemberText(info, "st") : std::string();
    return status != "shared" && status != "reconnecting";
  });
  for (const std::string& id : incomplete) {
    // Looked up again because the record may have been removed since Select released lock_.
    const ConnectionPtr connection = FindConnection(id);
    if (!connection) continue;
    if (!connection->closing.exchange(true)) {
      connection->transport->Terminate();
      logger.Debug("incomplete connection #%s is closing", id.c_str());
    }
  }
}

// Takes lock_ itself, since PrepareStart and UTUpdated write into the parameters. It must not be
// called with lock_ held, as the mutex is not recursive.
std::string DeviceConnectionsImpl::ParameterText(const Connection& connection, const char* name) {
  std::lock_guard<std::mutex> hold(lock_);
  return JSON::MemberText(connection.parameters, name);
}

// The shared pointer keeps the record and its transport alive after lock_ is released, even if
// UTTerminated erases the entry meanwhile. Callers can thus use the transport without the lock,
// but must take lock_ again for the JSON members.
DeviceConnectionsImpl::ConnectionPtr DeviceConnectionsImpl::FindConnection(const std::string& connection_id) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = connections_.find(connection_id);
  return found == connections_.end() ? nullptr : found->second;
}

// `keep` runs under lock_, so it must not call a method here that takes the lock. The ids come in
// the map's text order, "10" before "9", and are a snapshot: a caller that acts on them has to
// look each one up again.
std::vector<std::string> DeviceConnectionsImpl::Select(const std::function<bool(const Connection&)>& keep) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, connection] : connections_) {
    if (keep(*connection)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> DeviceConnectionsImpl::GetConnections() {
  return Select([](const Connection&) { return true; });
}

// Leaves out the connections on their way out, which GetConnections still lists until UTTerminated
// has removed them.
std::vector<std::string> DeviceConnectionsImpl::GetConnectionIds() {
  return Select([](const Connection& connection) { return !connection.closing; });
}

// Closing connections are included, as the test looks at the parameters alone.
std::vector<std::string> DeviceConnectionsImpl::FindConnectionsByDevice(const std::string& server_node_id,
                                                                        const std::string& device_id) {
  return Select([&](const Connection& connection) {
    return JSON::MemberText(connection.parameters, "nid_server") == server_node_id &&
           JSON::MemberText(connection.parameters, "devid") == device_id;
  });
}

// The offer is the same member and value that Add looks for in a connection's parameters before it
// chooses the cipher.
Json::Value DeviceConnectionsImpl::HandshakeOffers() {
  Json::Value offers(Json::objectValue);
  offers[USB::Packet::kCipherOfferMember] = USB::Packet::kCipherOfferValue;
  return offers;
}

bool DeviceConnectionsImpl::Add(const std::string& connection_id, const Json::Value& parameters,
                                std::shared_ptr<IO::Transport> network) {
  TARVO_LOGGER(logger);
  auto connection = std::make_shared<Connection>();
  // Both questions to the delegate are asked before lock_ is taken, so the session is not called
  // from inside the lock here.
  const std::string own = OwnNodeId();
  const std::shared_ptr<Core::WorkLoop> owner_loop = OwnerLoop();
  std::lock_guard<std::mutex> hold(lock_);
  if (!launched_) {
    logger.Error(kDead);
    return false;
  }
  // A closing connection still occupies its id, so the same id can be added again only after
  // UTTerminated has erased the old record.
  if (connections_.count(connection_id) != 0) {
    logger.Error("Device connection #%s already registered", connection_id.c_str());
    return false;
  }
  connection->id = connection_id;
  connection->device_id = JSON::MemberText(parameters, "devid");
  const std::string server = JSON::MemberText(parameters, "nid_server");
  // The peer is the serving node unless that is this node. With own id "A", server "A" and client
  // "B" the peer is "B"; on node "B" the same parameters give "A".
  connection->peer_node_id = server != own ? server : JSON::MemberText(parameters, "nid_client");
  connection->parameters = parameters;
  uint32_t number = 0;
  try {
    size_t used = 0;
    const unsigned long long value = std::stoull(connection_id, &used, 10);
    // The whole text has to be a number that fits 32 bits. "12a" parses as 12 but uses two of its
    // three characters, and "4294967296" is one above the limit, so both leave `number` at 0. Text
    // with no leading number, or one too large for stoull, throws and ends the same way.
    if (used == connection_id.size() && value <= UINT32_MAX) number = static_cast<uint32_t>(value);
  } catch (const std::exception&) {
  }
  // The transport gets only a weak reference to this object; a strong one would form a cycle
  // through the table and keep both alive. weak_from_this also means that the object has to be
  // owned by a shared_ptr when Add is called.
  connection->transport =
      USB::Transport::Create({.connection_id = number,
                              .compression_kind = CompressionKind(JSON::MemberText(parameters, "zip")),
                              .keep_device = JSON::GetBool(parameters, "keepdev", false),
                              .network = std::move(network),
                              .delegate = weak_from_this(),
                              .owner_loop = owner_loop,
                              .translators = options_.translators,
                              .options = options_.transport});
  const std::string key = JSON::MemberText(parameters, "symmetric_key");
  if (!key.empty()) {
    Core::Tools::Bytes bytes;
    if (Core::Tools::Base64Decode(key, bytes)) {
      connection->transport->SetEncryptionKey(std::string(bytes.begin(), bytes.end()));
    } else {
      logger.Error("The symmetric key of connection #%s could not be Base64-decoded", connection_id.c_str());
    }
  }
  // The cipher is set only when the parameters carry exactly the offered value; otherwise the
  // transport keeps the cipher it was created with.
  if (JSON::MemberText(parameters, USB::Packet::kCipherOfferMember) == USB::Packet::kCipherOfferValue) {
    connection->transport->SetCipher(USB::Packet::Cipher::kAes256Gcm);
    logger.Info("Connection #%s seals its request bodies with AES-256-GCM", connection_id.c_str());
  }
  // Inserted under the same hold of lock_ as the duplicate test, so two calls with one id cannot
  // both succeed, and after the setup, so no other thread finds a half-prepared transport.
  connections_[connection_id] = connection;
  logger.Info("Connection #%s was registered", connection_id.c_str());
  return true;
}

bool DeviceConnectionsImpl::SetIoTransport(const std::string& connection_id, std::shared_ptr<IO::Transport> network,
                                           const std::string& key) {
  TARVO_LOGGER(logger);
  bool result = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!launched_) {
      logger.Debug(kDead);
      return false;
    }
    const auto found = connections_.find(connection_id);
    if (found == connections_.end()) {
      logger.Info("Connection #%s not found", connection_id.c_str());
      return false;
    }
    Core::Tools::Bytes bytes;
    if (!key.empty() && !Core::Tools::Base64Decode(key, bytes)) {
      logger.Warning("The transport of connection #%s is about to be updated, but its symmetric key could not be "
                     "Base64-decoded",
                     connection_id.c_str());
      bytes.clear();
    }
    result = found->second->transport->AttachConnection(std::move(network), std::string(bytes.begin(), bytes.end()));
  }
  // Reported after lock_ is released, because a delegate that asks about the connection, for
  // instance through IsConnectionReconnecting, would otherwise block on it. The report goes out
  // whatever AttachConnection returned; the early returns above send none.
  DelegateHold delegate(delegate_);
  if (delegate) delegate->DeviceConnectionReconnectStateChanged(connection_id);
  return result;
}

bool DeviceConnectionsImpl::Close(const std::string& connection_id) {
  TARVO_LOGGER(logger);
  const ConnectionPtr connection = FindConnection(connection_id);
  if (!connection) {
    logger.Error("Peer connection #%s was not registered", connection_id.c_str());
    return false;
  }
  logger.Info("Terminating peer connection #%s...", connection_id.c_str());
  // Only the call that turns `closing` from false to true ends the transport. A repeated Close, or
  // one after UTClosed, does nothing more and still returns true.
  if (!connection->closing.exchange(true)) {
    connection->transport->Terminate();
    logger.Info("Termination of peer connection #%s was started.", connection_id.c_str());
  }
  return true;
}

// The refresh is posted to the owner loop rather than run here, since the callers include
// transport reports. Connections that end during Terminate cause none, as launched_ is already
// false by then.
void DeviceConnectionsImpl::RefreshDevices() {
  if (!launched_ || !options_.refresh_devices) return;
  if (const std::shared_ptr<Core::WorkLoop> loop = OwnerLoop()) loop->Post(options_.refresh_devices);
}

// The common first step of both start calls. A null result comes with `code` set to what the
// caller must return; on success `code` is left alone. `dead_is_error` changes nothing but the log
// level.
DeviceConnectionsImpl::ConnectionPtr DeviceConnectionsImpl::PrepareStart(const std::string& connection_id,
                                                                       const std::string& phase,
                                                                       const Json::Value& command, bool dead_is_error,
                                                                       int& code) {
  TARVO_LOGGER(logger);
  if (!launched_) {
    if (dead_is_error) {
      logger.Error(kDead);
    } else {
      logger.Info(kDead);
    }
    code = kNotLaunched;
    return nullptr;
  }
  const ConnectionPtr connection = FindConnection(connection_id);
  if (!connection) {
    logger.Error("Peer connection #%s is not registered", connection_id.c_str());
    code = kNotRegistered;
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Both values have to be stored before the transport is started: UTLaunched hands the command to
  // the delegate and may run before the start call returns.
  connection->parameters["phase"] = phase;
  connection->start_message = command;
  return connection;
}

int DeviceConnectionsImpl::StartDeviceServer(const std::string& connection_id, const std::string& phase,
                                             std::shared_ptr<BaseDevice> device, int idle_seconds,
                                             const Json::Value& command) {
  int code = kStarted;
  const ConnectionPtr connection = PrepareStart(connection_id, phase, command, false, code);
  if (!connection) return code;
  // Zero and negative times both become 0, which means no idle limit; without the test a negative
  // value would wrap to a huge unsigned one.
  const uint32_t seconds = idle_seconds > 0 ? static_cast<uint32_t>(idle_seconds) : 0;
  bool started = false;
  // The runtime type of the device picks the kind of sharing. A null pointer or a device of
  // another type matches neither branch and ends as kRefused.
  if (std::dynamic_pointer_cast<USB::Device>(device)) {
    started = connection->transport->ShareUsbDevice(device, seconds);
  } else if (std::dynamic_pointer_cast<COM::Device>(device)) {
    started = connection->transport->ShareComDevice(device, seconds);
  }
  RefreshDevices();
  return started ? kStarted : kRefused;
}

int DeviceConnectionsImpl::StartDeviceClient(const std::string& connection_id, const std::string& phase,
                                             int idle_seconds, const Json::Value& command) {
  int code = kStarted;
  const ConnectionPtr connection = PrepareStart(connection_id, phase, command, true, code);
  if (!connection) return code;
  const uint32_t seconds = idle_seconds > 0 ? static_cast<uint32_t>(idle_seconds) : 0;
  const std::string server = ParameterText(*connection, "nid_server");
  DelegateHold delegate(delegate_);
  std::string name;
  // A stored port name is what marks the remote device as a serial port: with one the COM client
  // is started further down, without one, or without a delegate, the USB client.
  if (!delegate || !delegate->DeviceConnectionWantsComportName(connection->device_id, server, name)) {
    return connection->transport->StartUsbClient(seconds) ? kStarted : kRefused;
  }
  const std::string own = delegate->GetNodeId();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [id, other] : connections_) {
      // The connection being started is skipped, as it would always match its own name, and so are
      // those in which this node is not the using side.
      if (id == connection_id || JSON::MemberText(other->parameters, "nid_client") != own) continue;
      std::string other_name;
      // The delegate is asked with lock_ held, so its implementation must not call back into
      // methods here that take the lock. Example: "5" and "8" are both used by this node and both
      // stored as "COM7"; starting "8" while "5" is in the table, even closing, returns
      // kComPortBusy.
      if (delegate->DeviceConnectionWantsComportName(other->device_id,
                                                     JSON::MemberText(other->parameters, "nid_server"), other_name) &&
          other_name == name) {
        return kComPortBusy;
      }
    }
  }
  return connection->transport->StartComClient(name, seconds) ? kStarted : kRefused;
}

bool DeviceConnectionsImpl::SetCompression(const std::string& connection_id, const std::string& compression) {
  TARVO_LOGGER(logger);
  if (!launched_) {
    logger.Error(kDead);
    return false;
  }
  const ConnectionPtr connection = FindConnection(connection_id);
  if (!connection) {
    logger.Error("Peer connection #%s is not registered", connection_id.c_str());
    return false;
  }
  // Only the transport is told. The "zip" parameter kept with the record changes when the
  // transport reports the new value through UTUpdated.
  connection->transport->SetCompression(CompressionKind(compression));
  logger.Info("Compression of #%s changed to %s", connection_id.c_str(), compression.c_str());
  return true;
}

bool DeviceConnectionsImpl::SetComportName(const std::string& node_id, const std::string& device_id,
                                           const std::string& name) {
  TARVO_LOGGER(logger);
  if (!launched_) {
    logger.Error(kDead);
    return false;
  }
  const std::vector<std::string> ids = FindConnectionsByDevice(node_id, device_id);
  for (const std::string& id : ids) {
    const ConnectionPtr connection = FindConnection(id);
    if (!connection) continue;
    connection->transport->SetComPortName(name);
    logger.Info("Comport name of #%s changed to %s", id.c_str(), name.c_str());
  }
  // True when at least one connection matched at the time of the search, even if it was removed
  // before its turn in the loop.
  return !ids.empty();
}

bool DeviceConnectionsImpl::DisableKeepdev(const std::string& connection_id) {
  TARVO_LOGGER(logger);
  std::lock_guard<std::mutex> hold(lock_);
  if (!launched_) {
    logger.Error(kDead);
    return false;
  }
  const auto found = connections_.find(connection_id);
  if (found == connections_.end()) return false;
  // Changes the transport alone, which is also what IsKeepingDevice asks; "keepdev" in the stored
  // parameters and master info keeps its old value.
  found->second->transport->DisableKeepDevice();
  return true;
}

bool DeviceConnectionsImpl::FindClientConnection(const std::string& server_node_id, const std::string& device_id,
                                                 std::string& connection_id) {
  // Cleared first, so that a false result leaves an empty id and not the caller's old one.
  connection_id.clear();
  const std::string own = OwnNodeId();
  if (own.empty()) return false;
  const std::vector<std::string> ids = Select([&](const Connection& connection) {
    return JSON::MemberText(connection.parameters, "nid_client") == own &&
           JSON::MemberText(connection.parameters, "nid_server") == server_node_id &&
           JSON::MemberText(connection.parameters, "devid") == device_id;
  });
  if (ids.empty()) return false;
  // First in text order, so of "9" and "10" it is "10". A closing connection can be returned as
  // well.
  connection_id = ids.front();
  return true;
}

bool DeviceConnectionsImpl::GetConnectionInfo(const std::string& connection_id, Json::Value& info) {
  TARVO_LOGGER(logger);
  // Only an object or null may be passed in; anything else is left untouched. An unknown
  // connection, by contrast, leaves an empty object.
  if (!info.isObject() && !info.isNull()) {
    logger.Error("JSON type error");
    return false;
  }
  info = Json::Value(Json::objectValue);
  const ConnectionPtr connection = FindConnection(connection_id);
  if (!connection) {
    logger.Error("Peer connection #%s is not registered", connection_id.c_str());
    return false;
  }
  // The copy is made under lock_ because a start call or UTUpdated may be changing the parameters
  // on another thread.
  std::lock_guard<std::mutex> hold(lock_);
  info = connection->parameters;
  return true;
}

bool DeviceConnectionsImpl::GetConnectionStats(const std::string& connection_id, Json::Value& stats) {
  TARVO_LOGGER(logger);
  if (!stats.isObject() && !stats.isNull()) {
    logger.Error("JSON type error");
    return false;
  }
  const ConnectionPtr connection = FindConnection(connection_id);
  if (!connection) {
    logger.Error("Peer connection #%s is not registered", connection_id.c_str());
    return false;
  }
  uint64_t received = 0;
  uint64_t sent = 0;
  connection->transport->GetTrafficCounters(received, sent);
  // The counters are in bytes and the division is done in floating point, so 1536 bytes show as
  // 1.5. The values are added to what `stats` holds already; a null value turns into an object
  // with the first assignment.
  stats["kbytes_in"] = static_cast<double>(received) / 1024.0;
  stats["kbytes_out"] = static_cast<double>(sent) / 1024.0;
  bool activity = false;
  uint32_t idle_seconds = 0;
  connection->transport->GetStatus(activity, idle_seconds);
  // "idle_timeout" is present only when the transport reports that its idle count is running.
  if (activity) {
    Json::Value idle(Json::objectValue);
    idle["started"] = true;
    idle["seconds"] = idle_seconds;
    stats["idle_timeout"] = idle;
  }
  return true;
}

// Null has two meanings here: the connection is unknown, or its master info was not set or was
// discarded by SetMasterInfo.
Json::Value DeviceConnectionsImpl::GetMasterInfo(const std::string& connection_id) {
  TARVO_LOGGER(logger);
  const ConnectionPtr connection = FindConnection(connection_id);
  if (!connection) {
    logger.Debug("Peer connection #%s is not registered", connection_id.c_str());
    return Json::Value();
  }
  std::lock_guard<std::mutex> hold(lock_);
  return connection->master_info;
}

// Keeps a filtered copy of the server's record: only the members listed below, each with the
// expected type. A complete record replaces the old one entirely, and an incomplete one wipes it,
// so that stale data is not kept. A record that is not an object, or an unknown connection,
// changes nothing.
bool DeviceConnectionsImpl::SetMasterInfo(const std::string& connection_id, const Json::Value& record) {
  TARVO_LOGGER(logger);
  if (!record.isObject()) {
    logger.Error("JSON type error");
    return false;
  }
  const ConnectionPtr connection = FindConnection(connection_id);
  if (!connection) {
    logger.Debug("Peer connection #%s is not registered", connection_id.c_str());
    return false;
  }
  struct Member {
    const char* name;
    Json::ValueType type;
    bool required;
  };
  const bool relayed = JSON::MemberText(record, "link") == "redirector";
  // "redid" belongs to a relayed connection only.
  const Member members[] = {{"nid_server", Json::stringValue, true}, {"nid_client", Json::stringValue, true},
                            {"devid", Json::stringValue, true},      {"link", Json::stringValue, true},
                            {"redid", Json::stringValue, true},      {"keepdev", Json::booleanValue, false},
                            {"zip", Json::stringValue, true},        {"st", Json::stringValue, true}};
  Json::Value info(Json::objectValue);
  bool complete = true;
  for (const Member& member : members) {
    if (!relayed && std::string(member.name) == "redid") continue;
    // `record` is const, so looking up an absent member yields null and adds nothing to it.
    const Json::Value& value = record[member.name];
    if (value.type() == member.type) {
      info[member.name] = value;
      continue;
    }
    if (!value.isNull()) {
      logger.Debug("Type error while copying member %s: expected %d, got %d", member.name,
                   static_cast<int>(member.type), static_cast<int>(value.type()));
    }
    // Only "keepdev" is optional: if it is absent or has the wrong type it is left out and the
    // record still counts. Any other listed member that fails ends the loop and discards the
    // record.
    if (member.required) {
      complete = false;
      break;
    }
  }
  logger.Debug("master info: %s", JSON::ToString(info).c_str());
  if (!complete) {
    logger.Error("master info is incomplete! discard it.");
    logger.Debug("input info was: %s", JSON::ToString(record).c_str());
    std::lock_guard<std::mutex> hold(lock_);
    // With null master info CancelIncomplete treats this connection as one that was never set up.
    connection->master_info = Json::Value();
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  connection->master_info = std::move(info);
  return true;
}

bool DeviceConnectionsImpl::SetDeviceInfo(const std::string& connection_id, const Json::Value& record) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = connections_.find(connection_id);
  if (found == connections_.end()) return false;
  // Stored without a check of its type; GetConnectedDevices passes over anything but a non-empty
  // object.
  found->second->device_info = record;
  return true;
}

// The peer is fixed in Add before the record enters the table, so it is read here without lock_.
std::string DeviceConnectionsImpl::GetConnectionPeer(const std::string& connection_id) {
  const ConnectionPtr connection = FindConnection(connection_id);
  return connection ? connection->peer_node_id : std::string();
}

bool DeviceConnectionsImpl::IsConnectionOpen(const std::string& connection_id) {
  const ConnectionPtr connection = FindConnection(connection_id);
  return connection && !connection->closing;
}

// Asks the transport directly and does not look at `closing`, unlike IsConnectionOpen.
bool DeviceConnectionsImpl::IsConnectionReconnecting(const std::string& connection_id) {
  const ConnectionPtr connection = FindConnection(connection_id);
  return connection && connection->transport->IsReconnecting();
}

bool DeviceConnectionsImpl::IsKeepingDevice(const std::string& connection_id) {
  const ConnectionPtr connection = FindConnection(connection_id);
  return connection && connection->transport->IsKeepDevice();
}

std::map<std::string, Json::Value> DeviceConnectionsImpl::GetConnectedDevices(const std::string& node_id) {
  std::map<std::string, Json::Value> devices;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [id, connection] : connections_) {
    // A connection on its way out stays in the table until its end has been
    // reported; a device list built meanwhile must not show it in use.
    if (connection->closing) continue;
    if (JSON::MemberText(connection->parameters, "nid_server") != node_id) continue;
    // Until SetDeviceInfo has supplied a record there is nothing to list, so such a connection is
    // skipped.
    if (!connection->device_info.isObject() || connection->device_info.empty()) continue;
    Json::Value device = connection->device_info;
    // Works on a copy, so the members set below do not reach the stored master info. Without
    // master info the entry still carries its "cid".
    Json::Value record = connection->master_info.isObject() ? connection->master_info : Json::Value(Json::objectValue);
    record["cid"] = id;
    // The transport knows of a lost link by itself, so its state overrides the "st" last received
    // from the server.
    if (connection->transport->IsReconnecting()) record["st"] = "reconnecting";
    Json::Value list(Json::arrayValue);
    list.append(record);
    device["conn"] = list;
    // Keyed by device id: if two connections name the same device, the one later in id order
    // replaces the earlier, and "conn" holds a single record either way.
    devices[JSON::MemberText(connection->parameters, "devid")] = device;
  }
  return devices;
}

// False only when the connection is unknown or closing. If the delegate could not ask for a new
// link the result is still true, and OnKeepdevReconnectAgain can retry while the transport is
// waiting.
bool DeviceConnectionsImpl::DoReconnect(const std::string& connection_id) {
  TARVO_LOGGER(logger);
  if (!IsConnectionOpen(connection_id)) {
    logger.Warning("Unable to reconnect device connection #%s. Probably it was already disconnected",
                   connection_id.c_str());
    return false;
  }
  DelegateHold delegate(delegate_);
  if (delegate && delegate->DeviceConnectionWantsReconnect(connection_id)) {
    logger.Info("Trying to reconnect device connection #%s", connection_id.c_str());
  } else {
    logger.Warning("Failed to reconnect device connection #%s", connection_id.c_str());
    logger.Debug("Probably we lose connection to master server, we will try again later");
  }
  return true;
}

// Works in two passes: the ids are collected under lock_, then DoReconnect runs without it, since
// it takes the lock itself and calls the delegate.
void DeviceConnectionsImpl::RetryReconnecting(const std::function<bool(const Connection&)>& keep) {
  TARVO_LOGGER(logger);
  const std::vector<std::string> ids = Select([&](const Connection& connection) {
    if (!keep(connection) || !connection.transport->IsReconnecting()) return false;
    logger.Debug("connection %s is waiting for reconnect", connection.id.c_str());
    return true;
  });
  for (const std::string& id : ids) {
    logger.Debug("trying to reconnect connection %s...", id.c_str());
    DoReconnect(id);
  }
  logger.Debug("done");
}

void DeviceConnectionsImpl::OnKeepdevReconnectAgain() {
  TARVO_LOGGER(logger);
  logger.Debug("collecting connections waiting for reconnect...");
  RetryReconnecting([](const Connection&) { return true; });
}

// Matches the other end of the connection, so it covers those this node serves as well as those it
// uses.
void DeviceConnectionsImpl::OnKeepdevReconnectToNode(const std::string& node_id) {
  TARVO_LOGGER(logger);
  logger.Debug("collecting connections related to node %s waiting for reconnect...", node_id.c_str());
  RetryReconnecting([&](const Connection& connection) { return connection.peer_node_id == node_id; });
}

// Passes on the command PrepareStart stored, so that the session can answer it. The record stays
// in the table whatever `result` says; only UTTerminated removes it.
void DeviceConnectionsImpl::UTLaunched(uint32_t number, int result) {
  TARVO_LOGGER(logger);
  const std::string id = IdText(number);
  logger.Debug("Peer connection #%s was launched.", id.c_str());
  const ConnectionPtr connection = FindConnection(id);
  if (!connection) {
    logger.Error("Peer connection #%s was not registered", id.c_str());
    return;
  }
  connection->closing = false;
  Json::Value start_message;
  {
    // Copied under lock_ and reported after its release, so that the delegate may call back in.
    std::lock_guard<std::mutex> hold(lock_);
    start_message = connection->start_message;
  }
  DelegateHold delegate(delegate_);
  if (delegate) delegate->DeviceConnectionWasLaunched(id, start_message, result);
}

void DeviceConnectionsImpl::UTUpdated(uint32_t number, const Json::Value& parameters) {
  TARVO_LOGGER(logger);
  const std::string id = IdText(number);
  logger.Debug("Peer connection #%s was updated.", id.c_str());
  const ConnectionPtr connection = FindConnection(id);
  if (!connection) {
    logger.Error("Peer connection #%s was not registered", id.c_str());
    return;
  }
  // Compression is the one parameter kept from an update. A report without "zip" ends here and
  // does not reach the delegate; one with it is passed on whole.
  if (!parameters.isObject() || !parameters.isMember("zip")) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    connection->parameters["zip"] = parameters["zip"];
  }
  DelegateHold delegate(delegate_);
  if (delegate) delegate->DeviceConnectionParametersUpdated(id, parameters);
}

void DeviceConnectionsImpl::UTClosed(uint32_t number, int) {
  TARVO_LOGGER(logger);
  const std::string id = IdText(number);
  logger.Debug("Peer connection #%s was closed.", id.c_str());
  const ConnectionPtr connection = FindConnection(id);
  if (!connection) {
    logger.Error("Peer connection #%s was not registered", id.c_str());
    return;
  }
  // Marks the record but leaves it in place, so it drops out of the open connections while
  // UTTerminated can still find it. A later Close will not end the transport a second time.
  connection->closing = true;
}

void DeviceConnectionsImpl::UTTerminated(uint32_t number, int code) {
  TARVO_LOGGER(logger);
  const std::string id = IdText(number);
  logger.Debug("Peer connection #%s was terminated.", id.c_str());
  const ConnectionPtr connection = FindConnection(id);
  // A second report for the same connection finds no record and stops here, so the delegate hears
  // of one end only once.
  if (!connection) {
    logger.Debug("Peer connection #%s is not registered", id.c_str());
    return;
  }
  connection->closing = true;
  logger.Info("Notifying about removing connection #%s...", id.c_str());
  {
    // The delegate is told while the record is still in the table, so it can still ask for the
    // connection's parameters or master info during the report.
    DelegateHold delegate(delegate_);
    if (delegate) {
      // The steady clock keeps the length right when the wall clock is changed. Fractions are cut
      // off, so 59.9 seconds are reported as 59.
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - connection->created);
      delegate->DeviceConnectionWasTerminated(id, connection->device_id, ParameterText(*connection, "nid_server"),
                                              ParameterText(*connection, "phase"), code,
                                              static_cast<int64_t>(seconds.count()));
    }
  }
  logger.Info("Notifications about Peer connection #%s removing were sent.", id.c_str());
  logger.Info("Removing Peer connection #%s...", id.c_str());
  // Held to the end: the last removal wakes Terminate, which returns (and
  // the session may go) only once no report is under way.
  DelegateHold until_done(delegate_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    connections_.erase(id);
    if (connections_.empty()) emptied_.notify_all();
  }
  logger.Info("Peer connection #%s was removed.", id.c_str());
  // Asked for after the removal, so that the refresh does not find the ended connection in the
  // table.
  RefreshDevices();
}

// The change of state is reported before a new link is requested, and the result is DoReconnect's.
// The hold on the delegate ends with its block, as DoReconnect takes one of its own.
bool DeviceConnectionsImpl::UTWantsReconnect(uint32_t number) {
  const std::string id = IdText(number);
  {
    DelegateHold delegate(delegate_);
    if (delegate) delegate->DeviceConnectionReconnectStateChanged(id);
  }
  return DoReconnect(id);
}

// Nothing is closed here: the delegate is told that an end is wanted, and the connection runs on
// until Close is called for it.
void DeviceConnectionsImpl::UTInactivityTimeout(uint32_t number) {
  DelegateHold delegate(delegate_);
  if (delegate) delegate->DeviceConnectionWantsDisconnect(IdText(number));
}

}  // namespace tarvo::SessionParts
