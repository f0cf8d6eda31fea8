/*
 * Turns session state and events into JSON notifications and sends them to the registered
 * connections. A new connection goes through Add, which launches it and then sends it one round of
 * status messages; the Notify methods use Broadcast to repeat one send for each registered client.
 * Several Send methods serve both routes, so a change to one message changes the first status and
 * the later updates alike. The delegate supplies most of the data and is fetched anew under its
 * lock by each method that needs it; before Launch and after Terminate it is null, and sends that
 * depend on it are dropped.
 */
#include "common/Control/ClientRegistry.h"

#include <boost/system/error_code.hpp>

#include "common/Control/ControlCommands.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Logging.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"

namespace tarvo::Control {
namespace {

Json::Value Notification(const char* cmd) {
  Json::Value message(Json::objectValue);
  message["cmd"] = cmd;
  return message;
}

// A notification whose answer changes nothing; a failure is logged with
// `failure_line` (one "%s" for the error) at `level`.
void SendDirect(const std::shared_ptr<JSON::Connection>& client, const Json::Value& message, int level,
                const char* failure_line) {
  // The handlers may run after this function has returned, so they capture the level and the bare
  // pointer by value. The text behind `failure_line` is not copied and must outlive the request,
  // which string literals do.
  client->SendRequest(
      message, [](const Json::Value&) {},
      [level, failure_line](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        // Only kError is told apart; with any other level the failure is logged as debug.
        if (level == Core::Logging::kError) {
          logger.Error(failure_line, error.c_str());
        } else {
          logger.Debug(failure_line, error.c_str());
        }
      });
}

// A notification whose outcome the request helpers' default handlers log.
void SendNamed(const std::shared_ptr<JSON::Connection>& client, const Json::Value& message) {
  JSON::SendRequest("client", client, message, nullptr, nullptr);
}

}  // namespace

ClientRegistry::ClientRegistry(std::function<bool()> upgrade_required)
    : upgrade_required_(std::move(upgrade_required)) {}

// By now no shared pointer owns the registry, so the weak references in the connection handlers
// can no longer be locked, and a failure reported while Terminate closes the clients is ignored.
ClientRegistry::~ClientRegistry() { Terminate(); }

// A second call leaves the first delegate in place. Terminate clears `launched_`, so the registry
// can be launched again afterwards.
bool ClientRegistry::Launch(Delegate* delegate) {
  TARVO_LOGGER(logger);
  std::lock_guard guard(delegate_lock_);
  if (launched_) {
    logger.Error("Allready launched");
    return false;
  }
  if (!delegate) {
    logger.Error("Bad arguments");
    return false;
  }
  delegate_ = delegate;
  launched_ = true;
  return true;
}

// Does nothing unless launched, so an explicit call followed by the destructor's closes the
// clients once. The delegate is cleared first, so a command that arrives during the closing finds
// none and is dropped.
void ClientRegistry::Terminate() {
  TARVO_LOGGER(logger);
  {
    // This lock is released before `clients_lock_` is taken. Broadcast's senders take the two in
    // the opposite order, `clients_lock_` first and then this one through GetDelegate, so nesting
    // them here could deadlock.
    std::lock_guard guard(delegate_lock_);
    if (!launched_) return;
    launched_ = false;
    logger.Debug("Terminating...");
    delegate_ = nullptr;
  }
  std::set<Client> clients;
  {
    std::lock_guard guard(clients_lock_);
    // The swap empties the registry in one step, while the local set keeps the connections alive
    // until each has been closed. A failure handler that runs meanwhile finds nothing left to
    // erase.
    clients.swap(clients_);
  }
  if (clients.empty()) {
    logger.Debug("No control connections.");
  } else {
    logger.Debug("Will close %d control connections.", static_cast<int>(clients.size()));
  }
  // Closed outside the lock: a closing connection may report its failure,
  // which takes the lock.
  for (const Client& client : clients) client->Close();
  logger.Debug("Terminated.");
}

ClientRegistry::Delegate* ClientRegistry::GetDelegate() {
  std::lock_guard guard(delegate_lock_);
  return delegate_;
}

// A client counts from the moment Add inserts it, even before its launch has succeeded.
bool ClientRegistry::HasClients() {
  std::lock_guard guard(clients_lock_);
  return !clients_.empty();
}

// The registry must already be owned by a shared pointer, or `weak_from_this` yields an empty
// reference and both handlers do nothing. Returns false with the client not registered when there
// is no delegate, the client is null or its launch fails.
bool ClientRegistry::Add(std::shared_ptr<JSON::Connection> client) {
  TARVO_LOGGER(logger);
  Delegate* delegate = GetDelegate();
  if (!delegate || !client) {
    logger.Warning("Control is dead.");
    return false;
  }
  TARVO_CHECK_ON_LOOP(delegate->GetWorkLoop());
  // Both handlers hold the connection; they are released when it closes.
  std::weak_ptr<ClientRegistry> weak = weak_from_this();
  // The registry is held weakly because it owns the connection, which owns this handler; a strong
  // reference would close a cycle and keep all three alive.
  const auto on_command = [weak, client](const std::string& cmd, const std::string&, const Json::Value& request) {
    if (auto self = weak.lock()) self->OnCommand(client, cmd, request);
  };
  const auto on_failure = [weak, client](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->OnFailure(client, error.value(), error.message());
  };
  {
    std::lock_guard guard(clients_lock_);
    // Inserted before the launch, so that a failure reported as soon as the connection runs finds
    // an entry to erase. Inserting afterwards could put a dead connection back. It also means a
    // broadcast may reach the client ahead of its first status.
    clients_.insert(client);
  }
  if (!client->Launch(on_command, on_failure, delegate->GetWorkLoop())) {
    logger.Debug("Failed to launch Contol client connection.");
    std::lock_guard guard(clients_lock_);
    // Erasing by value does no harm if OnFailure has already removed the client.
    clients_.erase(client);
    return false;
  }
  logger.Debug("Sending current status to new Control client...");
  SendCurrentStatus(client);
  logger.Debug("Control client got current status.");
  return true;
}

// The order is service status, node info, device lists, banners, chat histories and connections.
// Pieces the delegate does not provide are skipped without stopping the rest, except that a
// connection list that is not an array ends the method.
void ClientRegistry::SendCurrentStatus(const Client& client) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  TARVO_CHECK_ON_LOOP(delegate->GetWorkLoop());
  const bool logged = delegate->ControlWantsServerLoginStatus();
  // Calling an empty `std::function` throws, so its presence is tested first.
  const bool upgrade = upgrade_required_ && upgrade_required_();
  SendServiceStatus(client);
  // Without a server login and with an upgrade demanded, the client gets just the service status
  // and this notice. With a login, the full status follows even when an upgrade is demanded.
  if (!logged && upgrade) {
    SendNamed(client, Notification("required_software_upgrade"));
    return;
  }
  SendNodeInfo(client);
  const SessionSnapshot snapshot = delegate->GetSessionSnapshot();
  for (const std::string& node_id : snapshot.node_ids) SendListDevs(client, node_id);
  SendBanner(client);
  for (const std::string& node_id : snapshot.node_ids) {
    std::string status;
    Json::Value history;
    if (delegate->ControlWantsChatHistory(node_id, status, history)) SendChatHistory(client, node_id, status, history);
  }
  Json::Value connections(Json::arrayValue);
  delegate->ControlWantsConnections(connections);
  if (!connections.isArray()) return;
  for (const Json::Value& connection : connections) {
    // The delegate's short keys are renamed on the way out: `cid` becomes `id_connection`,
    // `nid_server` becomes `id_comp`, `devid` becomes `id_device`, `st` becomes `status` and
    // `restore` becomes `auto_connect`.
    SendConnectionStatus(client, JSON::MemberText(connection, "cid"), JSON::MemberText(connection, "nid_server"),
                         JSON::MemberText(connection, "devid"), JSON::MemberText(connection, "st"),
                         JSON::GetBool(connection, "restore", false));
  }
}

void ClientRegistry::OnCommand(const Client& client, const std::string& cmd, const Json::Value& request) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  TARVO_CHECK_ON_LOOP(delegate->GetWorkLoop());
  // The qualified name is needed: inside the class, plain OnCommand finds the member, which hides
  // the namespace's function.
  tarvo::Control::OnCommand(*delegate, client, cmd, request);
}

void ClientRegistry::OnFailure(const Client& client, int code, const std::string& text) {
  TARVO_LOGGER(logger);
  logger.Warning("Control connection failed with error %d: %s", code, text.c_str());
  // Closed before the lock is taken, for the same reason as in Terminate.
  client->Close();
  std::lock_guard guard(clients_lock_);
  clients_.erase(client);
}

// The mutex is not recursive, so `send` must not call Add, HasClients or another Notify method.
// The set is ordered by pointer, so clients are not served in the order they joined.
void ClientRegistry::Broadcast(const std::function<void(const Client&)>& send) {
  std::lock_guard guard(clients_lock_);
  for (const Client& client : clients_) send(client);
}

void ClientRegistry::SendServiceStatus(const Client& client) {
  Delegate* delegate = GetDelegate();
  Json::Value status;
  // The delegate is asked once per client, so a broadcast to three clients queries it three times.
  if (!delegate || !delegate->ControlWantsServiceStatus(status)) return;
  Json::Value message = Notification("service_status");
  message["status"] = status;
  SendDirect(client, message, Core::Logging::kDebug, "Failed to send 'service_status': %s");
}

void ClientRegistry::SendNodeInfo(const Client& client) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  const SessionSnapshot snapshot = delegate->GetSessionSnapshot();
  Json::Value message = Notification("node_info");
  message["nid"] = snapshot.node_id;
  message["name"] = snapshot.node_name;
  message["server"] = snapshot.server;
  message["email"] = snapshot.email;
  // The array is created by the first append: ids "a" and "b" give ["a","b"], while with no ids
  // the message has no `nodes` member at all.
  for (const std::string& node_id : snapshot.node_ids) message["nodes"].append(node_id);
  SendDirect(client, message, Core::Logging::kDebug, "Failed to deliver 'node_info': %s");
}

void ClientRegistry::SendListDevs(const Client& client, const std::string& node_id) {
  Delegate* delegate = GetDelegate();
  Json::Value record(Json::objectValue);
  // The record itself becomes the message, so it must be an object for `cmd` to be set on it; a
  // `cmd` it already carries is overwritten.
  if (!delegate || !delegate->ControlWantsNodeInfo(node_id, record) || !record.isObject()) return;
  Json::Value message = record;
  message["cmd"] = "notify_list_devs";
  SendDirect(client, message, Core::Logging::kError, "Failed to 'notify_list_devs': %s");
}

void ClientRegistry::SendConnectionStatus(const Client& client, const std::string& connection_id,
                                          const std::string& node_id, const std::string& device_id,
                                          const std::string& status, bool auto_connect) {
  Json::Value message = Notification("connection_status");
  message["id_connection"] = connection_id;
  message["id_comp"] = node_id;
  message["id_device"] = device_id;
  // An empty status leaves the member out instead of sending an empty string. `stats` is likewise
  // optional, and the message goes out even without a delegate.
  if (!status.empty()) message["status"] = status;
  message["auto_connect"] = auto_connect;
  Json::Value stats;
  if (Delegate* delegate = GetDelegate(); delegate && delegate->ControlWantsConnectionStats(connection_id, stats)) {
    message["stats"] = stats;
  }
  SendDirect(client, message, Core::Logging::kError, "Failed to 'connection_status': %s");
}

void ClientRegistry::SendBanner(const Client& client) {
  TARVO_LOGGER(logger);
  Delegate* delegate = GetDelegate();
  Json::Value banners;
  if (!delegate || !delegate->ControlWantsBanners(banners)) {
    logger.Warning("Banners were not sent to client");
    return;
  }
  Json::Value message = Notification("banner");
  // The delegate's value is wrapped in a `banners` member here, whereas NotifyBanners sends its
  // argument as the whole of `x_banners`.
  message["x_banners"]["banners"] = banners;
  SendNamed(client, message);
}

void ClientRegistry::SendChatHistory(const Client& client, const std::string& node_id, const std::string& status,
                                     const Json::Value& history) {
  Json::Value message = Notification("chat_status");
  message["nid"] = node_id;
  message["status"] = status;
  message["msg"] = history;
  SendNamed(client, message);
}

void ClientRegistry::NotifyServiceStatus() {
  Broadcast([this](const Client& client) { SendServiceStatus(client); });
}

void ClientRegistry::NotifyNodeInfo() {
  Broadcast([this](const Client& client) { SendNodeInfo(client); });
}

void ClientRegistry::NotifyListDevs(const std::string& node_id) {
  // Capturing by reference works because Broadcast runs each send before it returns; a deferred
  // send would need copies.
  Broadcast([this, &node_id](const Client& client) { SendListDevs(client, node_id); });
}

void ClientRegistry::NotifyConnectionStatus(const std::string& connection_id, const std::string& node_id,
                                            const std::string& device_id, const std::string& status,
                                            bool auto_connect) {
  Broadcast([&](const Client& client) {
    SendConnectionStatus(client, connection_id, node_id, device_id, status, auto_connect);
  });
}

void ClientRegistry::NotifyBanners(const Json::Value& banners) {
  // The content is the same for each client, so the message is built once, before the lock is
  // taken.
  Json::Value message = Notification("banner");
  message["x_banners"] = banners;
  Broadcast([&message](const Client& client) { SendNamed(client, message); });
}

void ClientRegistry::NotifyRequiredSoftwareUpgrade() {
  Broadcast([](const Client& client) { SendNamed(client, Notification("required_software_upgrade")); });
}

// Uses the same `chat_status` command as SendChatHistory but without `msg`, so the client gets the
// status alone.
void ClientRegistry::NotifyChatStatus(const std::string& node_id, const std::string& status) {
  Json::Value message = Notification("chat_status");
  message["nid"] = node_id;
  message["status"] = status;
  Broadcast([&message](const Client& client) { SendNamed(client, message); });
}

void ClientRegistry::NotifyChatMessage(const std::string& node_id, const Json::Value& chat_message) {
  Json::Value message = Notification("chat_msg");
  message["nid"] = node_id;
  message["msg"] = chat_message;
  Broadcast([&message](const Client& client) { SendNamed(client, message); });
}

void ClientRegistry::NotifyChatMessageStatus(const std::string& node_id, const std::string& status,
                                             const Json::Value& history) {
  // Sends the same message a new client gets in its first status, with the history under `msg`.
  Broadcast([&](const Client& client) { SendChatHistory(client, node_id, status, history); });
}

}  // namespace tarvo::Control
