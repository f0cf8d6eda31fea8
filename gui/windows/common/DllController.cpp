/*
 * Keeps the desktop client connected to the service. Start makes the command manager and a work
 * loop, and a timer on that loop calls CheckPipe, which connects when there is no link; messages
 * then go to the manager and changes of the link state to the model. The state and the silence
 * mask are kept under state_lock_, the shared pointers under members_lock_. Start takes the second
 * while holding the first, so the opposite order could deadlock. A model has to be set before
 * Start, and after Stop the controller cannot be started again.
 */
#include "gui/windows/common/DllController.h"

#include <ctime>
#include <utility>

#include "common/Control/ServiceLink.h"
#include "common/Core/Logging.h"
#include "common/Core/LogWriters.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/System/DataFolder.h"
#include "common/Core/System/SystemInfo.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLContext.h"
#include "gui/windows/common/CommandManager.h"
#include "gui/windows/common/DllModel.h"
#include "gui/windows/common/LoginFsm.h"

namespace tarvo::control {

namespace {

constexpr uint64_t kPipeTimerMs = 200;
// The number of timer ticks skipped between checks. With 4 the next check comes on the fifth tick,
// 5 * 200 = 1000 ms later; with 2 it comes after 3 * 200 = 600 ms.
constexpr int kCountdownConnected = 4;
constexpr int kCountdownDisconnected = 2;
constexpr int64_t kPingSeconds = 10;
constexpr int32_t kDllLogSize = 10485760;
constexpr int32_t kDllLogFiles = 5;

// The names are looked up by the state's number, so their order has to follow the values of
// LinkState; a number outside 0 to 6 gives "unknown".
const char* StateName(int32_t state) {
  static const char* const kNames[] = {"EPS_not_connected",      "EPS_still_not_connected",
                                       "EPS_connected",          "EPS_disconnected",
                                       "EPS_still_disconnected", "EPS_connected_but_dont_talking",
                                       "EPS_busy"};
  return state >= 0 && state <= 6 ? kNames[state] : "unknown";
}

// The link's lines at the levels the client logs them: the failures that
// need a look at error level, the made link at info, and the rest, which
// come every 600 ms while the service is down, at debug.
void LogLinkStep(const Core::Logging::Logger& logger, Control::LinkStep step, const std::string& line) {
  switch (step) {
    case Control::LinkStep::kNoConnector:
      // The client's own words for the connector it could not make.
      logger.Error("Failed to create TCPConnector. So we're unable to connect to Master Server.");
      break;
    case Control::LinkStep::kNotTheService:
    case Control::LinkStep::kNoTransport: logger.Error("%s", line.c_str()); break;
    case Control::LinkStep::kConnected: logger.Info("%s", line.c_str()); break;
    case Control::LinkStep::kNotConnected:
    case Control::LinkStep::kTransportReady: logger.Debug("%s", line.c_str()); break;
  }
}

// The client's own log, only when the desktop client set up none.
void EnsureLogging() {
  if (Core::Logging::IsConfigured()) return;
  auto* writer = Core::Logging::CreateRotatingFileWriter(
      Core::Tools::GetDataFolder(Core::Tools::IsRunningAsService()), "dll", ".log", kDllLogSize, kDllLogFiles);
  Core::Logging::SetLevel(Core::Logging::kInfo, 0);
  if (writer) Core::Logging::AddWriter(writer, 0);
}

}  // namespace

// The login gets a plain pointer, as no shared pointer to the controller exists yet while it is
// being constructed.
CDllController::CDllController()
    : login_(std::make_shared<CLoginFsm>(this)), proxy_settings_(ProxySettings::CreateDefault()) {}

CDllController::~CDllController() {
  // Stop joins the loop, so no timer operation can still be using `this` when the members below
  // are released.
  if (started_) Stop();
  std::shared_ptr<CCommandManager> manager;
  {
    std::lock_guard guard(members_lock_);
    manager = std::move(manager_);
    loop_.reset();
  }
  // Commands still held by a finishing job must not reach a controller
  // that is gone.
  if (manager) manager->SetLink(nullptr);
  SetModel(nullptr);
}

// Returns a copy of the pointer, so the model stays alive for the caller even if another thread
// replaces it once the lock is released. The other getters work the same way.
std::shared_ptr<CDllModel> CDllController::GetModel() const {
  std::lock_guard guard(members_lock_);
  return model_;
}

std::shared_ptr<Core::WorkLoop> CDllController::GetWorkLoop() const {
  std::lock_guard guard(members_lock_);
  return loop_;
}

// The clock is used without a null check wherever something is posted, so it must not be null.
void CDllController::SetClock(std::shared_ptr<Core::Clock> clock) {
  std::lock_guard guard(members_lock_);
  clock_ = std::move(clock);
}

std::shared_ptr<Core::Clock> CDllController::GetClock() const {
  std::lock_guard guard(members_lock_);
  return clock_;
}

std::shared_ptr<CCommandManager> CDllController::GetManager() const {
  std::lock_guard guard(members_lock_);
  return manager_;
}

std::shared_ptr<JSON::Connection> CDllController::GetConnection() const {
  std::lock_guard guard(members_lock_);
  return connection_;
}

LinkState CDllController::GetLinkState() const {
  std::lock_guard guard(state_lock_);
  return link_state_;
}

void CDllController::SetModel(std::shared_ptr<CDllModel> model) {
  std::shared_ptr<CDllModel> previous;
  {
    std::lock_guard guard(members_lock_);
    previous = std::exchange(model_, model);
  }
  // Done outside the lock, since the model's callbacks lead back into this class, whose getters
  // take the same lock. The old model is cleared before the new one is linked, so setting the same
  // model twice leaves it linked.
  if (previous) previous->ClearCallbacks();
  if (!model) return;
  // The model lives no longer than the controller links it: Stop and the
  // destructor clear these callables first.
  model->SetStatusChangedCallback([this] { OnModelStatusChanged(); });
  model->SetNodeChangedCallback([this](const std::string& node_id) { OnModelNodeChanged(node_id); });
}

void CDllController::EnsureStarted() {
  bool started;
  {
    // The lock is released before Start is called, because Start takes it itself. Two threads may
    // both get that far; Start checks again and only one goes on.
    std::lock_guard guard(state_lock_);
    started = started_ || stopped_;
  }
  if (!started) Start();
}

void CDllController::Start() {
  {
    std::lock_guard guard(state_lock_);
    if (!GetModel() || started_ || stopped_) return;
    // Set under the same lock as the check, so a second caller returns at once instead of making
    // another manager.
    started_ = true;
  }
  EnsureLogging();
  SSL::Initialize();
  auto manager = CCommandManager::Create(this);
  {
    std::lock_guard guard(members_lock_);
    if (!loop_) {
      loop_ = Core::WorkLoop::Create("wl:dll");
      loop_->Launch(1);
    }
    manager_ = manager;
  }
  // The first check runs on the calling thread, so the link may already be up when Start returns.
  // The timer is set only afterwards, which keeps it from running a check at the same time.
  CheckPipe();
  GetClock()->PostDelayed(GetWorkLoop(), kPipeTimerMs, [this] { OnPipeTimer(); });
}

void CDllController::Stop() {
  // Comes before the started check, so a controller that never started still lets go of its model.
  if (const auto model = GetModel()) model->ClearCallbacks();
  {
    std::lock_guard guard(state_lock_);
    if (!started_) return;
    started_ = false;
    // Set before the connection is closed; otherwise a timer tick in between would see a lost link
    // and connect again.
    stopped_ = true;
  }
  std::shared_ptr<JSON::Connection> connection;
  {
    std::lock_guard guard(members_lock_);
    connection = std::move(connection_);
  }
  if (connection) connection->Close();
  if (const auto manager = GetManager()) manager->CancelAll();
  // Waits for the running operation to end, so no lock may be held here: that operation may need
  // one of them.
  if (const auto loop = GetWorkLoop()) loop->Terminate(true);
  SSL::Uninitialize();
}

// The timer's operations capture `this`: they run on the loop that Stop
// terminates (and joins) before the controller can go.
void CDllController::OnPipeTimer() {
  const auto loop = GetWorkLoop();
  TARVO_CHECK_ON_LOOP(loop);
  // The check's answer sets the next wait, so a lost service is looked for more often than a
  // working link is looked at.
  if (pipe_countdown_ == 0) {
    pipe_countdown_ = CheckPipe() ? kCountdownConnected : kCountdownDisconnected;
  } else {
    --pipe_countdown_;
  }
  // The timer lives by posting itself again. A return of 0 means nothing was posted, and the chain
  // ends here.
  if (GetClock()->PostDelayed(loop, kPipeTimerMs, [this] { OnPipeTimer(); }) == 0) {
    TARVO_LOGGER(logger);
    logger.Debug("pipe timer not restared. Workloop is %s", loop->IsActive() ? "active" : "stopped");
  }
}

bool CDllController::CheckPipe() {
  // Limits the trace line to one per connection, where it would otherwise come with each check; a
  // lost link resets it.
  static bool said_still_connected = false;
  TARVO_LOGGER(logger);
  if (IsConnected()) {
    if (!said_still_connected) logger.Trace("still connected.");
    said_still_connected = true;
    return true;
  }
  {
    // A stop under way has closed the link on purpose.
    std::lock_guard guard(state_lock_);
    if (stopped_) return false;
  }
  logger.Debug("No connection to service(daemon).");
  said_still_connected = false;
  const std::string identity =
      "daemon-" + Core::Tools::GetConsoleUser() + "-" + std::to_string(static_cast<int64_t>(std::time(nullptr))) + "-";
  std::shared_ptr<JSON::Connection> connection = Control::ConnectToService(
      identity, [&logger](Control::LinkStep step, const std::string& line) { LogLinkStep(logger, step, line); });
  if (!connection) {
    AdvanceOnFailure();
    return false;
  }
  logger.Info("pipe is connected, start reading");
  {
    // The silence of the old connection must not count against the new one, so the mask is cleared
    // together with the state and before a message can arrive.
    std::lock_guard guard(state_lock_);
    link_state_ = EPS_connected;
    silence_mask_ = 0;
  }
  const auto manager = GetManager();
  // Commands left from the previous connection are cancelled before the new one is in use, so only
  // the old ones are hit.
  if (manager) manager->CancelAll();
  if (const auto model = GetModel()) model->OnPipeConnected(true);
  {
    std::lock_guard guard(members_lock_);
    // Stored before Launch, because OnMessageFromPipe takes the connection from this member and
    // the first message may come at once.
    connection_ = connection;
  }
  connection->Launch(
      [this](const std::string& cmd, const std::string& tag, const Json::Value& message) {
        OnMessageFromPipe(cmd, tag, message);
      },
      [this](const boost::system::error_code&) { OnErrorFromPipe(); }, GetWorkLoop());
  connection->SetPingInterval(kPingSeconds, false);
  if (manager) manager->SendGetProxySettings(connection, -1);
  return true;
}

// Moves the state one step per failed check and tells the model only of real news. After a lost
// link the first failure gives EPS_disconnected and tells the model, the second gives
// EPS_still_disconnected silently, and further ones change nothing.
void CDllController::AdvanceOnFailure() {
  TARVO_LOGGER(logger);
  bool tell_model = false;
  {
    std::lock_guard guard(state_lock_);
    const LinkState before = link_state_;
    switch (before) {
      case EPS_not_connected:
        link_state_ = EPS_still_not_connected;
        tell_model = true;
        break;
      case EPS_connected:
        logger.Debug("pipe disconnected");
        link_state_ = EPS_disconnected;
        tell_model = true;
        break;
      case EPS_disconnected:
        link_state_ = EPS_still_disconnected;
        break;
      case EPS_connected_but_dont_talking:
        link_state_ = EPS_disconnected;
        tell_model = true;
        break;
      case EPS_busy:
        // The model is not told here; the next failure starts from EPS_not_connected and tells it
        // then.
        link_state_ = EPS_not_connected;
        break;
      // Covers the two "still" states, which a failure leaves as they are. The return skips both
      // the transition line and the model.
      default:
        logger.Info("default (%d)", static_cast<int>(before));
        return;
    }
    logger.Info("%s -> %s", StateName(before), StateName(link_state_));
  }
  // The model is called after the lock is released, so it may ask for the link state in turn.
  if (tell_model) {
    if (const auto model = GetModel()) model->OnPipeConnected(false);
  }
}

void CDllController::OnMessageFromPipe(const std::string&, const std::string&, const Json::Value& message) {
  if (const auto manager = GetManager()) manager->Parse(GetConnection(), Core::JsonText::WriteCompact(message));
}

// Only drops the connection and leaves the state alone: the next check finds no link and either
// connects again or lets AdvanceOnFailure record the loss. Moving the pointer out under the lock
// means that this and Stop cannot both close it.
void CDllController::OnErrorFromPipe() {
  TARVO_LOGGER(logger);
  logger.Debug("pipe error occured");
  std::shared_ptr<JSON::Connection> connection;
  {
    std::lock_guard guard(members_lock_);
    connection = std::move(connection_);
  }
  if (connection) connection->Close();
}

void CDllController::OnServiceTalking(int channel, bool talking) {
  // Each channel is one bit of the mask, and shifting a 32-bit value by a number outside 0 to 31
  // is undefined.
  if (channel < 0 || channel > 31) return;
  TARVO_LOGGER(logger);
  enum { kNothing, kBroken, kTalkingAgain } change = kNothing;
  {
    std::lock_guard guard(state_lock_);
    const bool was_quiet_free = silence_mask_ == 0;
    if (talking) {
      silence_mask_ &= ~(1u << channel);
    } else {
      silence_mask_ |= 1u << channel;
    }
    // Only the step between "none silent" and "some silent" counts. If channel 2 falls silent the
    // mask goes from 0 to 4 and the link is broken; channel 0 makes it 5, channel 2 talking again
    // makes it 1, both without effect; channel 0 talking brings 0 and the link is back.
    if ((silence_mask_ == 0) == was_quiet_free) return;
    if (link_state_ == EPS_connected && silence_mask_ != 0) {
      logger.Info("pipe connected but service don't talking");
      link_state_ = EPS_connected_but_dont_talking;
      change = kBroken;
    } else if (link_state_ == EPS_connected_but_dont_talking && silence_mask_ == 0) {
      logger.Info("pipe connected and service again talking");
      link_state_ = EPS_connected;
      change = kTalkingAgain;
    }
  }
  if (change == kNothing) return;
  if (const auto model = GetModel()) model->SetBroken(change == kBroken);
  // The list of local devices may have changed while the service was silent, so it is asked for
  // again.
  if (change == kTalkingAgain) {
    const auto connection = GetConnection();
    const auto manager = GetManager();
    if (connection && manager) manager->RequestLocalDevices(connection);
  }
}

}  // namespace tarvo::control
