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

std::shared_ptr<Session> Session::Create(std::shared_ptr<Settings::User> user, LogoutCallback logout,
                                         const Parts& parts) {
  TARVO_LOGGER(logger);
  auto session = std::make_shared<SessionImpl>(std::move(user), std::move(logout), parts);
  if (!session->OwnIdentity().SetupIdentity(session->GetUser()->GetIdent()) || !session->ScheduleConnectToMaster(0)) {
    logger.Error("Failed to setup Identity or connect to Master Server.");
    return {};
  }
  return session;
}

SessionImpl::SessionImpl(std::shared_ptr<Settings::User> user, LogoutCallback logout, const Parts& parts)
    : user_(std::move(user)),
      logout_(std::move(logout)),
      parts_(SessionParts::WithIdleDefaults(parts)),
      local_devices_(std::make_unique<SessionParts::LocalDevices>(user_, *this)),
      status_flags_([this] {
        if (control_) control_->NotifyServiceStatus();
      }) {
  TARVO_LOGGER(logger);
  logger.Info("Constructing Session '%s'...", user_->GetEmail().c_str());
  control_ = parts_.control();
  device_connector_ = parts_.device_connector();
  device_connections_ = parts_.device_connections();
  nodes_manager_ = parts_.nodes_manager();
  chat_manager_ = parts_.chat_manager();

  work_loop_ = Core::WorkLoop::Create(("session:" + user_->GetName()).c_str());
  work_loop_->Launch(1);
  reports_ = std::make_unique<SessionParts::MasterReports>(work_loop_, *this);
  accounts_ = std::make_unique<SessionParts::AccountRecords>(user_, nodes_manager_, control_, *reports_, *this);
  addresses_ = std::make_shared<SessionParts::NodeAddresses>(user_, parts_.local_network(), work_loop_, *this);
  const SessionParts::Subsystems subsystems{work_loop_,        parts_.timings,      user_,          control_,
                                            device_connector_, device_connections_, nodes_manager_, chat_manager_};
  reconnect_ = std::make_shared<SessionParts::AutoReconnect>(subsystems, parts_.reconnect_clock, *this);
  identity_ = std::make_shared<SessionParts::Identity>(subsystems, status_flags_, *this);
  requests_ = std::make_unique<SessionParts::ClientRequests>(
      subsystems,
      SessionParts::ClientRequests::Owned{*local_devices_, *reports_, *accounts_, *reconnect_, status_flags_}, *this);
  node_events_ = std::make_unique<SessionParts::NodeEvents>(subsystems, *reports_, *reconnect_, status_flags_, *this);
  connection_events_ = std::make_shared<SessionParts::ConnectionEvents>(subsystems, *reports_, *reconnect_, *this);
  commands_ = std::make_unique<SessionParts::ConnectionCommands>(
      subsystems, SessionParts::ConnectionCommands::Owned{*local_devices_, *reports_, *addresses_, *reconnect_}, *this);

  uint16_t port = user_->GetP2PPort();
  if (!device_connector_->Launch(connection_events_.get(), port)) port = 0;
  addresses_->WatchInterfaces();
  chat_manager_->Launch(this);
  logger.Info("Chat manager is initialized.");
  listen_port_ = port;
  if (port != 0) {
    addresses_->WatchMappings(port);
    SetStatusFlag(LISTEN_PORT, true);
  } else {
    logger.Error("Device Connector is not listening TCP port.");
    SetStatusFlag(LISTEN_PORT, false);
  }
  user_->SetP2PPort(port);
  user_->Save();

  SetStatusFlag(USB_DRIVER_OK, parts_.usb_driver_check());
  SetStatusFlag(COM_DRIVER_OK, parts_.com_driver_check());
  control_->Launch(requests_.get());
  logger.Info("Session '%s' constructed.", user_->GetEmail().c_str());
}

SessionImpl::~SessionImpl() {
  TARVO_LOGGER(logger);
  logger.Info("Destructing Session '%s'...", user_->GetEmail().c_str());
  if (!terminating_) {
    logger.Warning("Session '%s' is not yet terminated, forcing...", user_->GetEmail().c_str());
    Terminate();
    logger.Info("Continuing Session '%s' destruction after termination...", user_->GetEmail().c_str());
  }
  control_->Terminate();
  if (work_loop_) {
    work_loop_->Terminate(true);
    work_loop_.reset();
  }
  reconnect_->TerminateAutoReconnect();
  logger.Info("Session '%s' destructed.", user_->GetEmail().c_str());
}

void SessionImpl::Terminate() {
  TARVO_LOGGER(logger);
  if (terminating_.exchange(true)) return;
  logger.Info("Terminating Session '%s'...", user_->GetEmail().c_str());
  device_connector_->Terminate();
  device_connections_->Terminate();
  chat_manager_->Terminate();
  addresses_->Stop();
  nodes_manager_->Terminate();
  accounts_->ClearInvitations();
  Deactivate();
  WaitForRunningOperations();
}

void SessionImpl::WaitForRunningOperations() {
  // A running operation (a connection attempt above all) holds the session.
  // Once it is over the caller's reference is the last one, so the session
  // ends on the caller's thread, which joins the session's worker; ended on
  // that worker instead, the worker would outlive an orderly exit.
  if (work_loop_->IsCurrentThread()) return;
  constexpr int kMaxRounds = 16;
  for (int round = 0; round < kMaxRounds; ++round) {
    work_loop_->CancelAll();
    work_loop_->PostAndWait([] {});
    if (work_loop_->GetQueueSize() == 0) return;
  }
}

std::shared_ptr<Settings::User> SessionImpl::GetUser() { return user_; }

void SessionImpl::UpdateDevices(const Devices& devices) {
  if (work_loop_->IsCurrentThread()) {
    local_devices_->Apply(devices);
    return;
  }
  auto self = shared_from_this();
  work_loop_->PostAndWait([self, &devices] { self->local_devices_->Apply(devices); });
}

bool SessionImpl::AddControlClient(std::shared_ptr<JSON::Connection> client) {
  TARVO_LOGGER(logger);
  logger.Info("Got new Control client to Session '%s'.", user_->GetEmail().c_str());
  // A user who only works through the desktop client is active too, and
  // renewal waits for activity.
  SessionParts::RecordActivity(*user_);
  if (work_loop_->IsCurrentThread()) return control_->Add(std::move(client));
  bool added = false;
  auto self = shared_from_this();
  // The registry adopts the client and builds its status burst on the
  // session loop, where the state it reads is kept.
  if (!work_loop_->PostAndWait([self, &client, &added] { added = self->control_->Add(std::move(client)); })) {
    return false;
  }
  return added;
}

void SessionImpl::Activate(const Json::Value& answer) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string email = user_->GetEmail();
  const Json::Value accounts = answer.isObject() ? answer["x_accs"] : Json::Value();
  const Json::Value banners = answer.isObject() ? answer["x_banners"] : Json::Value();
  {
    std::unique_lock<std::mutex> hold(state_lock_);
    logger.Info("Activating Session '%s'...", email.c_str());
    if (activated_) {
      hold.unlock();
      logger.Error("Session '%s' is already activated.", email.c_str());
      return;
    }
    // A number is read as its decimal text, as every id of the protocol.
    const std::string node_id = JSON::MemberText(answer, "nid");
    const std::string server = JSON::MemberText(answer, "server");
    user_->SetNodeId(node_id);
    activated_ = true;
    node_id_ = node_id;
    server_ = server;
  }
  // The connector keeps listening across a lost link, so the port it
  // listens on is reported again with every sign-in.
  SetStatusFlag(LISTEN_PORT, listen_port_ != 0);
  SetStatusFlag(SERVER_LOGGED, true);
  identity_->VerifyIdentityExpiration();
  device_connections_->Launch(connection_events_.get());
  accounts_->ClearInvitations();
  nodes_manager_->Launch(node_events_.get());
  accounts_->UpdateAccounts(accounts);
  control_->NotifyNodeInfo();
  accounts_->UpdateBanners(banners);
  chat_online_ = true;
  chat_manager_->Launch(this);
  accounts_->ResendStoredInvitations();
  SendPendingReports();
  auto self = shared_from_this();
  work_loop_->PostDelayed(parts_.timings.keep_device_retry_ms,
                          [self] { self->device_connections_->OnKeepdevReconnectAgain(); });
  connection_events_->StartStatsTimer();
  logger.Info("Session '%s' activated.", email.c_str());
}

void SessionImpl::Deactivate() {
  TARVO_LOGGER(logger);
  const std::string email = user_->GetEmail();
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    logger.Info("Deactivating Session '%s'...", email.c_str());
    activated_ = false;
    chat_online_ = false;
  }
  local_devices_->ClearPending();
  addresses_->ClearPending();
  work_loop_->CancelAll();
  std::shared_ptr<JSON::Connection> link;
  {
    std::lock_guard<std::mutex> hold(master_lock_);
    link.swap(master_connection_);
  }
  if (link) {
    logger.Info("Shutting down JSON connection with Master...");
    link->Close();
    logger.Info("JSON connection with Master is down.");
  }
  reconnect_->TerminateAutoReconnect();
  device_connector_->CancelAll();
  device_connections_->CancelIncomplete();
  SwitchToOfflineMode();
  SetStatusFlag(LISTEN_PORT, false);
  logger.Info("Session '%s' deactivated.", email.c_str());
}

void SessionImpl::SwitchToOfflineMode() {
  std::vector<std::string> changed;
  nodes_manager_->SetOfflineMode(changed);
  for (const std::string& node_id : changed) control_->NotifyListDevs(node_id);
}

void SessionImpl::NotifyLogout(const std::string& reason) {
  TARVO_LOGGER(logger);
  const std::string email = user_->GetEmail();
  if (reason.empty()) {
    logger.Info("Session '%s' is logging out...", email.c_str());
  } else {
    logger.Info("Session '%s' is logging out due to '%s'...", email.c_str(), reason.c_str());
  }
  SetStatusFlag(SSL_CRT_VALID, false);
  SetStatusFlag(SSL_CRT_EXISTS, false);
  LogoutCallback logout;
  {
    std::lock_guard<std::mutex> hold(logout_lock_);
    logout.swap(logout_);
  }
  if (!logout) {
    logger.Info("Session '%s' logged out.", email.c_str());
    return;
  }
  logger.Info("Logging out Session '%s'...", email.c_str());
  Core::WorkLoop::Main()->Post([logout, user = user_, reason, email] {
    TARVO_LOGGER(logger);
    logout(user, reason);
    logger.Info("Session '%s' logged out.", email.c_str());
  });
}

void SessionImpl::SetRequiredSoftwareUpgrade() {
  parts_.require_software_upgrade();
  control_->NotifyRequiredSoftwareUpgrade();
}

void SessionImpl::SetStatusFlag(int flag, bool value) { status_flags_.Set(flag, value); }

SessionSnapshot SessionImpl::GetSessionSnapshot() {
  SessionSnapshot snapshot;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    snapshot.node_id = node_id_;
    snapshot.server = server_;
  }
  snapshot.node_name = user_->GetNodeName();
  snapshot.email = user_->GetEmail();
  snapshot.node_ids = nodes_manager_->GetAccountNodeIds();
  return snapshot;
}

std::shared_ptr<Core::WorkLoop> SessionImpl::GetWorkLoop() { return work_loop_; }

SSL::ContextPtr SessionImpl::GetSSLContext() { return identity_->Context(); }

std::string SessionImpl::GetNodeId() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return node_id_;
}

std::string SessionImpl::GetSessionName() { return user_->GetName(); }

bool SessionImpl::IsActivated() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return activated_;
}

void SessionImpl::PostLogout(const std::string& reason, bool upgrade_first) {
  auto self = shared_from_this();
  work_loop_->Post([self, reason, upgrade_first] {
    if (upgrade_first) self->SetRequiredSoftwareUpgrade();
    self->NotifyLogout(reason);
  });
}

}  // namespace tarvo
