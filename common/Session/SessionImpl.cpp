/*
 * Runs the life of a session from creation to destruction. Create builds it, launches chat, sets
 * up the identity and queues the first connection attempt; the login answer then leads to
 * Activate, which starts the parts that live while signed in. Deactivate undoes a sign-in, while
 * Terminate also stops the parts and the loop for good. Work that touches loop-bound state is
 * posted to the session loop, and posted operations hold a shared reference so that the session
 * outlives them. Small locks guard the sign-in state, the server link and the logout callback
 * separately.
 */
#include "common/Session/SessionImpl.h"

#include <utility>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Session/IdleParts.h"

namespace tarvo {

using SessionStatus::COM_DRIVER_OK;
using SessionStatus::LISTEN_PORT;
using SessionStatus::SERVER_LOGGED;
using SessionStatus::SSL_CRT_EXISTS;
using SessionStatus::SSL_CRT_VALID;
using SessionStatus::USB_DRIVER_OK;

// Returns null when the identity cannot be set up or the attempt cannot be queued. Success means
// only that an attempt is queued, not that the session is signed in.
std::shared_ptr<Session> Session::Create(std::shared_ptr<Settings::User> user, LogoutCallback logout,
                                         const Parts& parts) {
  TARVO_LOGGER(logger);
  auto session = std::make_shared<SessionImpl>(std::move(user), std::move(logout), parts);
  // The chat manager keeps the session through a reference that the
  // constructor cannot make yet.
  session->LaunchChat();
  logger.Info("Chat manager is initialized.");
  // The identity comes first, and if it fails no connection attempt is queued. On failure the
  // local reference is dropped, and the destructor terminates a session that was not yet
  // terminated.
  if (!session->OwnIdentity().SetupIdentity(session->GetUser()->GetIdent()) || !session->ScheduleConnectToMaster(0)) {
    logger.Error("Failed to setup Identity or connect to Master Server.");
    return {};
  }
  return session;
}

// The order matters throughout: the subsystems, then the loop, then the parts that copy them, and
// last the launches that can call into those parts. shared_from_this cannot be used in here, as no
// shared pointer owns the session yet.
SessionImpl::SessionImpl(std::shared_ptr<Settings::User> user, LogoutCallback logout, const Parts& parts)
    : logout_(std::move(logout)),
      parts_(SessionParts::WithIdleDefaults(parts)),
      local_devices_(std::make_unique<SessionParts::LocalDevices>(user, *this)),
      status_flags_([this] {
        // The flags exist before the constructor body creates the control registry, so a change
        // that early has nobody to notify.
        if (subsystems_.control) subsystems_.control->NotifyServiceStatus();
      }) {
  subsystems_.timings = parts_.timings;
  // Moved only now, because the initializer list still needed `user` for the local devices. From
  // here on the parameter is null and `subsystems_.user` must be used.
  subsystems_.user = std::move(user);
  TARVO_LOGGER(logger);
  logger.Info("Constructing Session '%s'...", subsystems_.user->GetEmail().c_str());
  subsystems_.control = parts_.control();
  subsystems_.device_connector = parts_.device_connector();
  subsystems_.device_connections = parts_.device_connections();
  subsystems_.nodes_manager = parts_.nodes_manager();
  subsystems_.chat_manager = parts_.chat_manager();

  subsystems_.loop = Core::WorkLoop::Create(("session:" + subsystems_.user->GetName()).c_str());
  subsystems_.loop->Launch(1);
  // Made before the account records, which take a reference to it.
  reports_ = std::make_unique<SessionParts::MasterReports>(subsystems_.loop, *this);
  accounts_ = std::make_unique<SessionParts::AccountRecords>(subsystems_.user, subsystems_.nodes_manager,
                                                             subsystems_.control, *reports_, *this);
  addresses_ =
      std::make_shared<SessionParts::NodeAddresses>(subsystems_.user, parts_.local_network(), subsystems_.loop, *this);
  // From here on parts copy `subsystems_`, so its members must be filled in by now: one set later
  // would be missing from the copies. Reconnection comes before the requests, events and commands,
  // which refer to it.
  reconnect_ = std::make_shared<SessionParts::AutoReconnect>(subsystems_, parts_.reconnect_clock, *this);
  identity_ = std::make_shared<SessionParts::Identity>(subsystems_, status_flags_, *this);
  requests_ = std::make_unique<SessionParts::ClientRequests>(
      subsystems_,
      SessionParts::ClientRequests::Owned{*local_devices_, *reports_, *accounts_, *reconnect_, status_flags_}, *this);
  node_events_ = std::make_unique<SessionParts::NodeEvents>(subsystems_, *reports_, *reconnect_, status_flags_, *this);
  connection_events_ = std::make_shared<SessionParts::ConnectionEvents>(subsystems_, *reports_, *reconnect_, *this);
  commands_ = std::make_unique<SessionParts::ConnectionCommands>(
      subsystems_, SessionParts::ConnectionCommands::Owned{*local_devices_, *reports_, *addresses_, *reconnect_}, *this);

  uint16_t port = subsystems_.user->GetP2PPort();
  // The connector gets a plain pointer to the connection events, so these must exist before it
  // launches. A port of 0 stands for "not listening" from here on.
  if (!subsystems_.device_connector->Launch(connection_events_.get(), port)) port = 0;
  addresses_->WatchInterfaces();
  listen_port_ = port;
  if (port != 0) {
    // Port mappings are watched only when there is a port to map, while the interfaces are watched
    // either way.
    addresses_->WatchMappings(port);
    SetStatusFlag(LISTEN_PORT, true);
  } else {
    logger.Error("Device Connector is not listening TCP port.");
    SetStatusFlag(LISTEN_PORT, false);
  }
  // Saves the outcome as well as the port, so a failed launch stores 0.
  subsystems_.user->SetP2PPort(port);
  subsystems_.user->Save();

  SetStatusFlag(USB_DRIVER_OK, parts_.usb_driver_check());
  SetStatusFlag(COM_DRIVER_OK, parts_.com_driver_check());
  // Launched last: a client's request may use the parts and read the status flags, which are ready
  // by now.
  subsystems_.control->Launch(requests_.get());
  logger.Info("Session '%s' constructed.", subsystems_.user->GetEmail().c_str());
}

// Also ends what Terminate leaves running: the control registry, and the loop if Terminate was
// called on the loop's own thread.
SessionImpl::~SessionImpl() {
  TARVO_LOGGER(logger);
  logger.Info("Destructing Session '%s'...", subsystems_.user->GetEmail().c_str());
  if (!terminating_) {
    logger.Warning("Session '%s' is not yet terminated, forcing...", subsystems_.user->GetEmail().c_str());
    // shared_from_this throws once destruction has begun, so nothing that Terminate reaches in the
    // session may rely on it.
    Terminate();
    logger.Info("Continuing Session '%s' destruction after termination...", subsystems_.user->GetEmail().c_str());
  }
  subsystems_.control->Terminate();
  if (subsystems_.loop) {
    subsystems_.loop->Terminate(true);
    // Releases only the session's own reference; the parts still hold theirs through their copies
    // of the subsystems.
    subsystems_.loop.reset();
  }
  reconnect_->TerminateAutoReconnect();
  logger.Info("Session '%s' destructed.", subsystems_.user->GetEmail().c_str());
}

// The parts that bring in new work are stopped first, then the sign-in is undone, and the loop
// goes last because Deactivate still uses it.
void SessionImpl::Terminate() {
  TARVO_LOGGER(logger);
  // The exchange lets exactly one caller through. A second caller returns at once, possibly while
  // the first is still at work.
  if (terminating_.exchange(true)) return;
  logger.Info("Terminating Session '%s'...", subsystems_.user->GetEmail().c_str());
  subsystems_.device_connector->Terminate();
  subsystems_.device_connections->Terminate();
  subsystems_.chat_manager->Terminate();
  addresses_->Stop();
  subsystems_.nodes_manager->Terminate();
  accounts_->ClearInvitations();
  Deactivate();
  StopWorkLoop();
}

// Does nothing when called on the loop's own thread, since a thread cannot join itself; the
// destructor ends the loop in that case.
void SessionImpl::StopWorkLoop() {
  // What is queued is dropped here and a running operation (a connection
  // attempt above all) is waited for. Merely waiting for the queue to drain
  // was not enough: an attempt's completion could still post an operation
  // holding the session, whose end then ran on the session's own worker,
  // which nobody could join, and the worker outlived an orderly exit.
  if (subsystems_.loop->IsCurrentThread()) return;
  subsystems_.loop->Terminate(true);
}

std::shared_ptr<Settings::User> SessionImpl::GetUser() { return subsystems_.user; }

// Returns only after the devices have been applied or the loop has refused the operation.
void SessionImpl::UpdateDevices(const Devices& devices) {
  // On the loop itself the call is made directly: posting and waiting there would wait for an
  // operation that could not start until this one returned.
  if (subsystems_.loop->IsCurrentThread()) {
    local_devices_->Apply(devices);
    return;
  }
  auto self = shared_from_this();
  // Capturing `devices` by reference relies on the wait, which keeps the caller's object alive
  // while the operation runs.
  subsystems_.loop->PostAndWait([self, &devices] { self->local_devices_->Apply(devices); });
}

bool SessionImpl::AddControlClient(std::shared_ptr<JSON::Connection> client) {
  TARVO_LOGGER(logger);
  logger.Info("Got new Control client to Session '%s'.", subsystems_.user->GetEmail().c_str());
  // A user who only works through the desktop client is active too, and
  // renewal waits for activity.
  SessionParts::RecordActivity(*subsystems_.user);
  if (subsystems_.loop->IsCurrentThread()) return subsystems_.control->Add(std::move(client));
  // Written on the loop and read only after the wait, so it needs no lock of its own.
  bool added = false;
  auto self = shared_from_this();
  // The registry adopts the client and builds its status burst on the
  // session loop, where the state it reads is kept.
  if (!subsystems_.loop->PostAndWait(
          [self, &client, &added] { added = self->subsystems_.control->Add(std::move(client)); })) {
    // The loop did not run the operation, so the client was not added.
    return false;
  }
  return added;
}

// Runs once for each sign-in; a second call without a Deactivate between them logs an error and
// changes nothing. The active flag, node id and server are set together before any part is
// launched, so a part that asks for them at once gets the new values.
void SessionImpl::Activate(const Json::Value& answer) {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  TARVO_LOGGER(logger);
  const std::string email = subsystems_.user->GetEmail();
  // An answer that is not an object yields null here, as does one without the member, so the
  // updates below always get a value to work on.
  const Json::Value accounts = answer.isObject() ? answer["x_accs"] : Json::Value();
  const Json::Value banners = answer.isObject() ? answer["x_banners"] : Json::Value();
  {
    std::unique_lock<std::mutex> hold(state_lock_);
    logger.Info("Activating Session '%s'...", email.c_str());
    if (activated_) {
      // Released early so that the error is logged without the lock.
      hold.unlock();
      logger.Error("Session '%s' is already activated.", email.c_str());
      return;
    }
    // A number is read as its decimal text, as every id of the protocol.
    const std::string node_id = JSON::MemberText(answer, "nid");
    const std::string server = JSON::MemberText(answer, "server");
    subsystems_.user->SetNodeId(node_id);
    activated_ = true;
    node_id_ = node_id;
    server_ = server;
  }
  // The connector keeps listening across a lost link, so the port it
  // listens on is reported again with every sign-in.
  SetStatusFlag(LISTEN_PORT, listen_port_ != 0);
  SetStatusFlag(SERVER_LOGGED, true);
  identity_->VerifyIdentityExpiration();
  // The connections report on their own threads, and a report may run on
  // past their stop's bounded wait: each keeps the whole session, whose
  // parts it reports into, until it is done.
  subsystems_.device_connections->Launch(
      std::shared_ptr<Session::DeviceConnections::Delegate>(shared_from_this(), connection_events_.get()));
  accounts_->ClearInvitations();
  subsystems_.nodes_manager->Launch(node_events_.get());
  // Comes after the nodes manager has been launched, as the account records work on that manager.
  accounts_->UpdateAccounts(accounts);
  subsystems_.control->NotifyNodeInfo();
  accounts_->UpdateBanners(banners);
  chat_online_ = true;
  LaunchChat();
  accounts_->ResendStoredInvitations();
  SendPendingReports();
  auto self = shared_from_this();
  // Gives kept devices another try some time after sign-in. The operation holds the session until
  // it runs or is dropped by the CancelAll in Deactivate.
  subsystems_.loop->PostDelayed(subsystems_.timings.keep_device_retry_ms,
                          [self] { self->subsystems_.device_connections->OnKeepdevReconnectAgain(); });
  connection_events_->StartStatsTimer();
  logger.Info("Session '%s' activated.", email.c_str());
}

void SessionImpl::LaunchChat() {
  // A chat channel reports on its own loop, and such a report may run on
  // past the chat manager's bounded stop: each keeps the whole session
  // until it is done.
  subsystems_.chat_manager->Launch(weak_from_this());
}

// Leaves the loop running, so the session can sign in again; only Terminate goes on to stop it.
void SessionImpl::Deactivate() {
  TARVO_LOGGER(logger);
  const std::string email = subsystems_.user->GetEmail();
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    logger.Info("Deactivating Session '%s'...", email.c_str());
    // The node id and server are not cleared, so GetNodeId and the snapshot go on giving the
    // values of the last sign-in.
    activated_ = false;
    chat_online_ = false;
  }
  local_devices_->ClearPending();
  addresses_->ClearPending();
  // Operations queued under the old sign-in are dropped before the link is closed, so they do not
  // run against a session that is no longer signed in.
  subsystems_.loop->CancelAll();
  std::shared_ptr<JSON::Connection> link;
  {
    std::lock_guard<std::mutex> hold(master_lock_);
    // The link is taken out under the lock but closed after it is released, so closing cannot
    // block or deadlock those who need `master_lock_`. A repeated call finds no link and skips
    // this step.
    link.swap(master_connection_);
  }
  if (link) {
    logger.Info("Shutting down JSON connection with Master...");
    link->Close();
    logger.Info("JSON connection with Master is down.");
  }
  reconnect_->TerminateAutoReconnect();
  subsystems_.device_connector->CancelAll();
  subsystems_.device_connections->CancelIncomplete();
  SwitchToOfflineMode();
  SetStatusFlag(LISTEN_PORT, false);
  logger.Info("Session '%s' deactivated.", email.c_str());
}

void SessionImpl::SwitchToOfflineMode() {
  std::vector<std::string> changed;
  // The manager fills `changed` with the nodes affected, and clients get one notice for each; if
  // nothing changed they hear nothing.
  subsystems_.nodes_manager->SetOfflineMode(changed);
  for (const std::string& node_id : changed) subsystems_.control->NotifyListDevs(node_id);
}

void SessionImpl::NotifyLogout(const std::string& reason) {
  TARVO_LOGGER(logger);
  const std::string email = subsystems_.user->GetEmail();
  if (reason.empty()) {
    logger.Info("Session '%s' is logging out...", email.c_str());
  } else {
    logger.Info("Session '%s' is logging out due to '%s'...", email.c_str(), reason.c_str());
  }
  // Cleared on every call, also on a repeated one that finds the callback already used.
  SetStatusFlag(SSL_CRT_VALID, false);
  SetStatusFlag(SSL_CRT_EXISTS, false);
  LogoutCallback logout;
  {
    std::lock_guard<std::mutex> hold(logout_lock_);
    // Swapping with an empty function takes the callback away under the lock, so of several
    // callers only the first runs it.
    logout.swap(logout_);
  }
  if (!logout) {
    logger.Info("Session '%s' logged out.", email.c_str());
    return;
  }
  logger.Info("Logging out Session '%s'...", email.c_str());
  // Runs on the main loop and captures the user, not the session, so the callback may release the
  // session, and a queued logout does not keep it alive.
  Core::WorkLoop::Main()->Post([logout, user = subsystems_.user, reason, email] {
    TARVO_LOGGER(logger);
    logout(user, reason);
    logger.Info("Session '%s' logged out.", email.c_str());
  });
}

void SessionImpl::SetRequiredSoftwareUpgrade() {
  // The flag is raised before the clients are told, so it already holds when they hear of it.
  parts_.require_software_upgrade();
  subsystems_.control->NotifyRequiredSoftwareUpgrade();
}

void SessionImpl::SetStatusFlag(int flag, bool value) { status_flags_.Set(flag, value); }

// Only the node id and server are read together under the lock. The rest comes from the user and
// the nodes manager afterwards, so a sign-in between the two steps can show in one half and not in
// the other.
SessionSnapshot SessionImpl::GetSessionSnapshot() {
  SessionSnapshot snapshot;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    snapshot.node_id = node_id_;
    snapshot.server = server_;
  }
  snapshot.node_name = subsystems_.user->GetNodeName();
  snapshot.email = subsystems_.user->GetEmail();
  snapshot.node_ids = subsystems_.nodes_manager->GetAccountNodeIds();
  return snapshot;
}

std::shared_ptr<Core::WorkLoop> SessionImpl::GetWorkLoop() { return subsystems_.loop; }

SSL::ContextPtr SessionImpl::GetSSLContext() { return identity_->Context(); }

// Gives "0" until the first sign-in. It returns a copy, so the result stays valid after the lock
// is released.
std::string SessionImpl::GetNodeId() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return node_id_;
}

std::string SessionImpl::GetSessionName() { return subsystems_.user->GetName(); }

bool SessionImpl::IsActivated() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return activated_;
}

// Returns before the logout has happened. With `upgrade_first` the clients learn of the required
// upgrade before the logout callback is posted; the captured reference keeps the session until
// both are done.
void SessionImpl::PostLogout(const std::string& reason, bool upgrade_first) {
  auto self = shared_from_this();
  subsystems_.loop->Post([self, reason, upgrade_first] {
    if (upgrade_first) self->SetRequiredSoftwareUpgrade();
    self->NotifyLogout(reason);
  });
}

}  // namespace tarvo
