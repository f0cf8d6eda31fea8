// The controller's event queue and its event sources.
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllEvents.h"
#include "gui/windows/common/DllModel.h"

namespace tarvo::control {

namespace {
// A push moves a waiting fire to 10 ms from now, so a quick burst ends in one callback and the
// client reads its events together.
constexpr uint64_t kFireDelayMs = 10;
// Caps how often pushes may set the timer between two fires. With pushes 5 ms apart from 0 ms, the
// tenth at 45 ms sets the fire for 55 ms and the eleventh leaves it there; without the cap a
// steady stream would put the callback off for good.
constexpr int kMaxRearms = 10;
}  // namespace

// True means that queueing is on, not that the event was stored: an equal waiting event or a full
// queue gives true as well.
bool CDllController::PushEvent(std::shared_ptr<IDllEvent> event) {
  bool queued = false;
  bool began_dropping = false;
  {
    std::lock_guard guard(queue_lock_);
    if (events_enabled_) {
      queued = true;
      // Both are read with queue_lock_ held, so an override of GetName or GetId must not call a
      // controller method that takes this lock.
      std::string name = event->GetName();
      std::string id = event->GetId();
      bool equal = false;
      for (const WaitingEvent& waiting : queue_) {
        if (waiting.name == name && waiting.id == id) {
          equal = true;
          break;
        }
      }
      if (!equal && queue_.size() < kMaxQueuedEvents) {
        queue_.push_back({std::move(name), std::move(id), std::move(event)});
      } else if (!equal) {
        // One line per run of drops: the next read ends the run.
        began_dropping = !said_queue_full_;
        said_queue_full_ = true;
      }
    }
    // Set even while queueing is off: HasPendingEvents then lets the callback fire as a bare
    // signal with nothing to read.
    fire_pending_ = true;
  }
  if (began_dropping) {
    TARVO_LOGGER(logger);
    logger.Error("event queue full (%zu events): new events are dropped until the client reads",
                 kMaxQueuedEvents);
  }
  ScheduleFire();
  return queued;
}

void CDllController::ScheduleFire() {
  {
    std::unique_lock fire(fire_lock_, std::try_to_lock);
    // A running fire looks again at its end.
    if (!fire.owns_lock()) return;
    if (fire_count_ >= kMaxRearms) return;
    ++fire_count_;
  }
  const auto loop = GetWorkLoop();
  if (!loop) return;
  std::lock_guard timer(timer_lock_);
  const auto clock = GetClock();
  // Cancelling the earlier timer is what joins a burst; left running, it would fire once for each
  // push.
  if (pending_fire_ != 0) clock->Cancel(loop, pending_fire_);
  pending_fire_ = clock->PostDelayed(loop, kFireDelayMs, [this] { DoFireCallback(); });
}

void CDllController::DoFireCallback() {
  bool again;
  {
    std::unique_lock fire(fire_lock_, std::try_to_lock);
    if (!fire.owns_lock()) return;
    fire_count_ = 0;
    if (const EventCallback callback = event_callback_.load()) {
      TARVO_LOGGER(logger);
      logger.Trace("firing the event callback");
      {
        std::lock_guard guard(queue_lock_);
        // Cleared before the call, so a push made while the callback runs sets it again and the
        // check below sees it. Clearing it afterwards would wipe out that push.
        fire_pending_ = false;
      }
      callback();
    }
    again = HasPendingEvents();
  }
  // Runs after the fire lock is released, because ScheduleFire try-locks the same mutex and gives
  // up when it is held.
  if (again) ScheduleFire();
}

// Unread events alone do not count: once a fire has cleared fire_pending_, a client that leaves
// events in the queue is called again only after another push.
bool CDllController::HasPendingEvents() {
  std::lock_guard guard(queue_lock_);
  return fire_pending_ && (!events_enabled_ || !queue_.empty());
}

void CDllController::SetEventCallback(EventCallback callback) {
  // Not under the fire lock: a callback that changes or clears itself runs
  // with it held, and waiting for it there would stop the loop for good.
  event_callback_.store(callback);
  {
    std::lock_guard guard(queue_lock_);
    // Until EnableEventCallback is first called, queueing follows the callback: on with one, off
    // with null. After that call the explicit choice stays, whatever callback is set.
    if (!enabled_set_explicitly_) events_enabled_ = callback != nullptr;
  }
  if (HasPendingEvents()) ScheduleFire();
}

void CDllController::EnableEventCallback(bool enable) {
  std::lock_guard guard(queue_lock_);
  enabled_set_explicitly_ = true;
  events_enabled_ = enable;
}

bool CDllController::IsEventCallbackEnabled() const {
  std::lock_guard guard(queue_lock_);
  return events_enabled_;
}

std::string CDllController::GetEvents(int maximum) {
  size_t length;
  {
    std::lock_guard guard(queue_lock_);
    length = queue_.size();
  }
  if (length == 0) return {};
  // The count taken above also bounds a negative maximum, so events pushed during the read wait
  // for the next one. A maximum of 0 with events waiting gives "[]", not the empty text.
  const size_t limit = maximum < 0 ? length : static_cast<size_t>(maximum);
  Json::Value events(Json::arrayValue);
  for (size_t i = 0; i < limit; ++i) {
    Json::Value event;
    if (!PopEvent(event)) break;
    events.append(std::move(event));
  }
  return Core::JsonText::WriteCompact(events);
}

bool CDllController::PopEvent(Json::Value& event) {
  // Checked before anything is taken out, so events stay queued while there is no model to
  // describe them.
  if (!GetModel()) return false;
  std::shared_ptr<IDllEvent> oldest;
  {
    std::lock_guard guard(queue_lock_);
    if (queue_.empty()) return false;
    oldest = std::move(queue_.front().event);
    queue_.pop_front();
    said_queue_full_ = false;
  }
  // Must run with queue_lock_ released: the misc_info and login_required events read their texts
  // through FillMiscInfo and GetServerError, which take that lock.
  event = oldest->ToEventJson(*this);
  return true;
}

void CDllController::FillMiscInfo(Json::Value& object) const {
  std::lock_guard guard(queue_lock_);
  object["email"] = account_email_;
  object["server_version"] = server_version_;
}

std::string CDllController::GetServerError() const {
  std::lock_guard guard(queue_lock_);
  return server_error_;
}

std::string CDllController::GetAccountEmail() const {
  std::lock_guard guard(queue_lock_);
  return account_email_;
}

void CDllController::OnModelStatusChanged() { PushEvent(std::make_shared<CDllEventStatus>()); }

void CDllController::OnModelNodeChanged(const std::string& node_id) {
  // The node id is the event's id, so three changes of node "A" and one of "B" before a read leave
  // two events.
  PushEvent(std::make_shared<CDllEventComputer>(node_id));
}

void CDllController::OnAccountInfo(const std::string& email, const std::string& server) {
  if (email.empty() && server.empty()) return;
  {
    std::lock_guard guard(queue_lock_);
    // An empty text means "not told" and keeps the value held. The event is pushed after both are
    // stored, since its body is read from here later.
    if (!email.empty()) account_email_ = email;
    if (!server.empty()) server_version_ = server;
  }
  if (!email.empty()) {
    if (const auto model = GetModel()) model->SetAccountEmail(email);
  }
  PushEvent(std::make_shared<CDllEventMiscInfo>());
}

void CDllController::OnBanners(const Json::Value& banners) {
  const auto model = GetModel();
  if (!model) return;
  const Json::Value changed = model->UpdateBanners(banners);
  if (changed.isNull() || ((changed.isArray() || changed.isObject()) && changed.empty())) return;
  Json::Value body(Json::objectValue);
  // Set for a full replacement too: UpdateBanners has already turned it into a difference, with
  // the dropped banners marked invalid.
  body["partial"] = true;
  body["banners"] = changed;
  PushEvent(std::make_shared<CDllEventBanner>(body));
}

void CDllController::OnConnectionStatus(const Json::Value& record) {
  PushEvent(std::make_shared<CDllEventConnectionStatus>(record));
}

void CDllController::OnChatMessage(const Json::Value& message) {
  PushEvent(std::make_shared<IDllChatEvent>("chat_message", message));
}

void CDllController::OnChatStatus(const Json::Value& message) {
  PushEvent(std::make_shared<IDllChatEvent>("chat_status", message));
}

void CDllController::OnRequiredSoftwareUpgrade() {
  // Pushes nothing itself; the model's status callback reports the change.
  if (const auto model = GetModel()) model->SetUpgradeRequired();
}

}  // namespace tarvo::control
