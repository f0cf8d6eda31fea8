/*
 * Runs the service's life from launch to stop. Start brings up the driver links, TLS and network
 * info, queues the saved users' sessions on the loop and then listens for desktop clients.
 * Scheduled starts and connecting clients both go through StartSession, so they share one session
 * list keyed by e-mail. Device lists from the watcher are stored and passed on to the sessions.
 * The list, the devices and the watcher are shared between threads under one non-recursive lock,
 * so sessions are taken off the list under it but terminated after it is released.
 */
#include "daemon/win/Daemon.h"

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/Settings/User.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Net/NATT/NetInfo.h"
#include "common/Net/SSLContext.h"
#include "daemon/win/ControlHost.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/drivers/DriverLinks.h"
#include "tolmusb/win/multi/MultiConnectManager.h"
#include "tolmusb/win/multi/UsbTranslators.h"
#include "tolmusb/win/notes/Notifications.h"

namespace tarvo {
namespace {

// Used only while no "gui_port" value is stored; a successful launch writes the port in use to
// that setting.
constexpr char kDefaultPort[] = "11239";
constexpr char kDefaultHost[] = "127.0.0.1";

// The next port to try after a failed bind. Never 0 (which would let the
// system pick a port the desktop client cannot guess) and never below
// 10000: always in [10000, 40000).
std::string NextControlPort() { return std::to_string(Core::Tools::Random() % 30000 + 10000); }

}  // namespace

Daemon& Daemon::Instance() {
  // Lives until the process exits; the stop paths stop it first.
  static const auto* daemon = new std::shared_ptr<Daemon>(
      std::make_shared<Daemon>(CreateSessionFactory(), Core::WorkLoop::Main()));
  return **daemon;
}

Daemon::Daemon(std::shared_ptr<SessionFactory> factory, std::shared_ptr<Core::WorkLoop> loop)
    : factory_(std::move(factory)), loop_(std::move(loop)) {}

Daemon::~Daemon() = default;

bool Daemon::Start() {
  TARVO_LOGGER(logger);
  logger.Debug("Launching USB::Driver...");
  // A non-zero code means failure. This is the one part whose failure makes Start return false,
  // and nothing after it is launched then.
  if (const int error = USB::Driver::Launch()) {
    logger.Error("Failed to launch USB::Driver: %d", error);
    return false;
  }
  logger.Debug("USB::Driver launched.");
  // Before any session: a "conn_share" needs the maker of the sharing side.
  USB::MultiConnectManager::Instance()->SetTranslatorMaker(USB::MakeServerUsbTranslator);

  logger.Debug("Launching COM::Driver...");
  // A failure here is only logged, and the start goes on without the COM link.
  if (const int error = COM::Driver::Launch()) logger.Warning("Failed to launch COM::Driver: %d", error);

  logger.Debug("Initializing OpenSSL...");
  SSL::Initialize();
  logger.Debug("OpenSSL Initialized.");

  logger.Debug("Launching Net::Info...");
  Net::Info::Launch();
  logger.Debug("Net::Info launched.");

  logger.Debug("Schduling Sessions launch...");
  // The sessions are only queued here, so the control endpoint need not wait for them. The count
  // covers all saved users, including those skipped for lack of an e-mail or identity.
  if (const size_t count = ScheduleSessions()) {
    logger.Info("Launch of %lu Sessions was scheduled.", static_cast<unsigned long>(count));
  } else {
    logger.Info("No Sessions to launch.");
  }
  return LaunchControlHost();
}

bool Daemon::LaunchControlHost() {
  TARVO_LOGGER(logger);
  logger.Debug("Launching Control::Host...");
  std::string port = Core::Config::GetUtf8CStr("gui_port", kDefaultPort);
  const std::string host = Core::Config::GetUtf8CStr("gui_host", kDefaultHost);
  // The weak pointer keeps the host's callback from keeping the daemon alive, and locking it holds
  // the daemon for the length of one call. It works only for a daemon owned by a shared pointer.
  const auto on_connected = [weak = weak_from_this()](std::shared_ptr<Settings::User> user,
                                                      std::shared_ptr<JSON::Connection> connection) {
    if (auto self = weak.lock()) self->ControlClientConnected(user, connection);
  };
  // Blocks the caller until a bind succeeds, with a second between tries. Only the port changes
  // from one try to the next; the host stays as configured.
  while (!Control::Host::Setup(host, port, on_connected)) {
    port = NextControlPort();
    logger.Warning("Gonna retry launching Control::Host at %s:%s...", host.c_str(), port.c_str());
    Core::Tools::SleepSeconds(1);
  }
  // Published before it is announced: whoever reads the line may connect at
  // once, and the setting is where clients look for the port.
  Core::Config::SetUtf8("gui_port", port);
  logger.Info("Control::Host successfully launched at %s:%s.", host.c_str(), port.c_str());
  return true;
}

void Daemon::Stop() {
  // No log lines of its own: the parts log their stops.
  std::shared_ptr<USB::Notifications> watcher;
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    // Taken out under the lock but stopped after it: the watcher's thread may be waiting for this
    // lock in OnDevicesChanged, and joining it while holding the lock would deadlock. A second
    // Stop finds no watcher and skips it.
    watcher.swap(watcher_);
  }
  if (watcher) watcher->Stop();
  // Goes before the sessions are cleared, because a connecting client can create a new session.
  Control::Host::Terminate();
  ClearSessions();
  USB::Driver::Terminate();
  Net::Info::Terminate();
  SSL::Uninitialize();
}

size_t Daemon::ScheduleSessions() {
  const std::vector<std::string> names = Settings::User::ListUserNames();
  uint64_t delay_ms = 0;
  for (const std::string& name : names) {
    std::shared_ptr<Settings::User> user = Settings::User::Get(name, "");
    if (user->GetIdent().empty() || user->GetEmail().empty()) continue;
    loop_->PostDelayed(delay_ms, [weak = weak_from_this(), user] {
      if (auto self = weak.lock()) self->StartSession(user);
    });
    // Grows only for users that were posted. With three users of which the second has no identity,
    // the starts come at 0 and 1000 ms, and the result is still 3.
    delay_ms += 1000;
  }
  return names.size();
}

std::shared_ptr<Session> Daemon::StartSession(const std::shared_ptr<Settings::User>& user) {
  TARVO_LOGGER(logger);
  // Held from the lookup to the push_back, so two threads asking for the same user cannot both
  // find nothing and both create. For the same reason the factory must not call the logout
  // callback from inside Create: SessionLoggedOut takes this lock too.
  std::lock_guard guard(lock_);
  if (!user || user->GetEmail().empty() || user->GetIdent().empty()) {
    logger.Error("Bad arguments");
    return nullptr;
  }
  const std::string email = user->GetEmail();
  // One session per user: a client that connects while the user's
  // scheduled start is still queued must not get a second one.
  if (std::shared_ptr<Session> running = FindSessionLocked(email)) return running;
  logger.Info("Creating Session '%s'...", email.c_str());
  std::shared_ptr<Session> session =
      factory_->Create(user, [weak = weak_from_this()](std::shared_ptr<Settings::User> logged_out,
                                                      const std::string& reason) {
        if (auto self = weak.lock()) self->SessionLoggedOut(logged_out, reason);
      });
  if (!session) {
    logger.Error("Failed to create session '%s'", email.c_str());
    return nullptr;
  }
  sessions_.push_back(session);
  // OnDevicesChanged reaches only the sessions listed at that moment, so a later one gets the last
  // known list here.
  if (!devices_.empty()) session->UpdateDevices(devices_);
  logger.Info("Session '%s' created.", email.c_str());
  return session;
}

std::shared_ptr<Session> Daemon::FindSession(const std::shared_ptr<Settings::User>& user) {
  if (!user) return nullptr;
  std::lock_guard guard(lock_);
  return FindSessionLocked(user->GetEmail());
}

// The caller must hold lock_. E-mails are compared exactly, case included.
std::shared_ptr<Session> Daemon::FindSessionLocked(const std::string& email) {
  for (const std::shared_ptr<Session>& session : sessions_) {
    if (session->GetUser()->GetEmail() == email) return session;
  }
  return nullptr;
}

void Daemon::ClearSessions() {
  TARVO_LOGGER(logger);
  logger.Debug("Shutting down sessions...");
  std::unique_lock guard(lock_);
  // The list can change whenever the lock is let go, so each round looks at the front again
  // instead of keeping an iterator.
  while (!sessions_.empty()) {
    std::shared_ptr<Session> session = sessions_.front();
    sessions_.erase(sessions_.begin());
    guard.unlock();
    session->Terminate();
    // Dropped before locking again, so that a destructor run by this last reference does not run
    // under the lock.
    session.reset();
    guard.lock();
  }
  guard.unlock();
  logger.Debug("All sessions are down.");
}

void Daemon::SessionLoggedOut(const std::shared_ptr<Settings::User>& user, const std::string& reason) {
  TARVO_LOGGER(logger);
  user->SetLogoutReason(reason);
  // Cleared and saved before the lookup, so the identity goes even if the session was already
  // removed, and StartSession refuses this record from here on.
  user->SetIdent("");
  user->Save();
  const std::string email = user->GetEmail();
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if ((*it)->GetUser()->GetEmail() != email) continue;
      // The copy keeps the session alive past the erase. Whoever takes a session off the list,
      // this method or ClearSessions, is the one that terminates it.
      session = *it;
      sessions_.erase(it);
      break;
    }
  }
  if (!session) {
    logger.Info("Session '%s' logged out and already removed.", email.c_str());
    return;
  }
  logger.Info("Session '%s' logged out; removing Session and Identity...", email.c_str());
  session->Terminate();
  session.reset();
  logger.Info("Session and Identity '%s' removed.", email.c_str());
}

void Daemon::ControlClientConnected(const std::shared_ptr<Settings::User>& user,
                                    const std::shared_ptr<JSON::Connection>& connection) {
  TARVO_LOGGER(logger);
  const std::string email = user ? user->GetEmail() : std::string();
  // A null user is turned down in there. So is a record without an identity, even if a session for
  // its e-mail is running, as that check comes before the lookup.
  std::shared_ptr<Session> session = StartSession(user);
  if (!session) {
    logger.Error("Unable to create Session '%s'", email.c_str());
    connection->Close();
    return;
  }
  if (session->AddControlClient(connection)) {
    logger.Debug("Control connection was added to Session '%s'", email.c_str());
  } else {
    logger.Error("Failed to add Control client to Session '%s'", email.c_str());
    // Only the connection is dropped; the session stays listed and running.
    connection->Close();
  }
}

void Daemon::OnDevicesChanged(const Session::Devices& devices) {
  TARVO_LOGGER(logger);
  if (devices.empty()) {
    logger.Debug("Looks like there are no USB devices attached");
  } else {
    logger.Debug("USB devices:");
    for (const auto& [id, device] : devices) {
      if (auto usb = std::dynamic_pointer_cast<USB::Device>(device)) {
        logger.Debug("  %s (%s)", usb->GetDisplayName().c_str(), device->GetId().c_str());
      } else if (std::dynamic_pointer_cast<COM::Device>(device)) {
        logger.Debug("  %s", device->GetId().c_str());
      }
    }
  }
  std::lock_guard guard(lock_);
  // Stored and handed out under one lock: a session being created meanwhile either is in the list
  // already or reads the new devices_ in StartSession, so none misses the change.
  devices_ = devices;
  for (const std::shared_ptr<Session>& session : sessions_) session->UpdateDevices(devices_);
}

void Daemon::WatchDevices() { WatchDevices(USB::Notifications::Get()); }

void Daemon::WatchDevices(std::shared_ptr<USB::Notifications> watcher) {
  TARVO_LOGGER(logger);
  logger.Debug("Launching USB::Notifications...");
  {
    // A stop that came first (a signal's, from another thread) leaves it unwatched.
    std::lock_guard guard(lock_);
    if (stopped_) return;
    watcher_ = watcher;
  }
  // Called without the lock, since the listener takes it in OnDevicesChanged.
  watcher->Launch([weak = weak_from_this()](DeviceMap devices) {
    if (auto self = weak.lock()) self->OnDevicesChanged(devices);
  });
  logger.Debug("USB::Notifications launched.");
}

size_t Daemon::SessionCount() {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

}  // namespace tarvo
