/*
 * Waits on a background thread for changes under the service key and calls back for the subscribed
 * names whose reading differs from the remembered one. The first subscription starts the thread;
 * each round arms a notification, waits, arms the next and then compares the whole table. One lock
 * covers the table, the phase and the stop flag, and is let go for the wait and the callbacks.
 */
#include "common/Core/Config/ConfigWatcher.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "common/Core/Config/ConfigStore.h"

namespace tarvo::Core {

using namespace platform::registry;

namespace {

constexpr int kRetryPauseMs = 1000;

}  // namespace

ConfigWatcher::~ConfigWatcher() {
  {
    // Flag and cancel share one hold of the lock that RunLoop takes to publish armed_: the thread
    // either sees the flag there, or has published already and is cancelled here.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    if (armed_) armed_->Cancel();
  }
  stopped_signal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ConfigWatcher::Subscribe(const std::string& name, Config::Callback callback) {
  std::lock_guard<std::mutex> guard(lock_);
  // Starting from the empty reading makes a value already present, say 4, count as changed at the
  // next notification; subscribing by itself reports nothing.
  subscriptions_[name] = Subscription{Reading(std::string()), std::move(callback)};
  if (!started_) {
    started_ = true;
    thread_ = std::thread(&ConfigWatcher::Run, this);
  }
  return true;
}

bool ConfigWatcher::Pause(int milliseconds) {
  std::unique_lock<std::mutex> guard(lock_);
  // The flag is tested before sleeping too, so a stop set just before the pause ends it at once.
  return !stopped_signal_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

bool ConfigWatcher::WaitForPhase(Phase phase, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return phase_signal_.wait_for(guard, timeout, [&] { return phase_ == phase; });
}

void ConfigWatcher::SetPhase(Phase phase) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    phase_ = phase;
  }
  phase_signal_.notify_all();
}

void ConfigWatcher::Run() {
  RunLoop();
  SetPhase(Phase::kEnded);
}

std::unique_ptr<ChangeNotification> ConfigWatcher::Arm(const Key& key) {
  std::unique_ptr<ChangeNotification> notification = ChangeNotification::Create();
  if (!notification) {
    std::fprintf(stderr, "Config: Unable to create event\n");
    return nullptr;
  }
  const Status status = notification->Arm(key, true,
                                          REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                              REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "Config: RegNotifyChangeKeyValue() failed: %ld\n", status);
    return nullptr;
  }
  return notification;
}

void ConfigWatcher::RunLoop() {
  Key key;
  // Without the key nothing can be watched, now or later.
  if (ConfigStore::OpenKey(KEY_NOTIFY, key) != ERROR_SUCCESS) return;
  std::unique_ptr<ChangeNotification> next;
  for (;;) {
    // Empty on the first round, after a failed Arm and after a failed wait, whose notification is
    // not used again.
    if (!next) next = Arm(key);
    if (!next) {
      if (!Pause(kRetryPauseMs)) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      armed_ = std::move(next);
      phase_ = Phase::kWaiting;
    }
    phase_signal_.notify_all();
    // Waited on without the lock, so other threads can subscribe or stop; only this thread
    // replaces armed_, which keeps the object alive meanwhile.
    const ChangeNotification::WaitResult result = armed_->Wait(-1);
    std::unique_ptr<ChangeNotification> notification;
    {
      std::lock_guard<std::mutex> guard(lock_);
      notification = std::move(armed_);
      phase_ = Phase::kReporting;
    }
    if (result == ChangeNotification::WaitResult::kCancelled) return;
    if (result != ChangeNotification::WaitResult::kSignalled) {
      std::fprintf(stderr, "Config: WaitForSingleObject() failed\n");
      if (!Pause(kRetryPauseMs)) return;
      continue;
    }
    // Armed before the values are read: a change made while they are read
    // and reported wakes the next wait, where one armed after the report
    // would count it as already seen and leave it for the change after it.
    next = Arm(key);
    ReportChanges();
  }
}

void ConfigWatcher::ReportChanges() {
  std::vector<std::pair<std::string, Config::Callback>> changed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [name, subscription] : subscriptions_) {
      if (!Config::HasValue(name)) {
        // An absent value reads as the empty text: deleting a 5 reports once, and a name that
        // stays absent reports nothing more.
        if (subscription.reading != Reading(std::string())) {
          subscription.reading = std::string();
          changed.emplace_back(name, subscription.callback);
        }
        continue;
      }
      ValueType type = REG_NONE;
      std::vector<uint8_t> data;
      Reading current;
      std::string text;
      uint32_t number = 0;
      // A failed read keeps the remembered reading, so the difference is still found on a later
      // pass.
      if (!ConfigStore::ReadValue(name, type, data)) continue;
      if (ConfigStore::TextOf(type, data, text)) {
        current = std::move(text);
      } else if (type == REG_DWORD && DwordFromData(data, number)) {
        current = number;
      } else {
        continue;  // another type keeps the remembered reading
      }
      // The variant compares the kind first, so the number 1 differs from the text "1", while 4
      // written over 4 is no change.
      if (current != subscription.reading) {
        subscription.reading = std::move(current);
        changed.emplace_back(name, subscription.callback);
      }
    }
  }
  // Called outside the lock, so a callback may subscribe.
  for (const auto& [name, callback] : changed) {
    // Subscribing with an empty callback keeps the entry but silences it.
    if (callback) callback(name.c_str());
  }
}

}  // namespace tarvo::Core
