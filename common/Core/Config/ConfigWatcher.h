#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "common/Core/Config/Config.h"
#include "platform/registry/Registry.h"

// The subscription table of Config and the thread that waits for changes of
// the service key and reports changed readings. Config keeps one for the
// whole process and never stops it; tests make their own and stop them by
// destroying them.
namespace tarvo::Core {

class ConfigWatcher {
 public:
  ConfigWatcher() = default;
  // Stops and joins the thread.
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // See Config::Subscribe. Any thread.
  bool Subscribe(const std::string& name, Config::Callback callback);

  // Where the thread is: tests wait for kWaiting before they write, so that
  // their change is the one that wakes it.
  enum class Phase { kIdle, kWaiting, kReporting, kEnded };
  // True once the thread is in `phase`, false after `timeout`. Any thread.
  bool WaitForPhase(Phase phase, std::chrono::milliseconds timeout);

 private:
  // The text, the number, or the empty reading (the empty text).
  using Reading = std::variant<std::string, uint32_t>;

  struct Subscription {
    Reading reading;
    Config::Callback callback;
  };

  void Run();
  void RunLoop();
  // A notification armed on `key`, or none (the failure printed).
  static std::unique_ptr<platform::registry::ChangeNotification> Arm(const platform::registry::Key& key);
  void SetPhase(Phase phase);
  // One pass over the table after a notification.
  void ReportChanges();
  // Waits `milliseconds` or until stopped; false when stopped.
  bool Pause(int milliseconds);

  std::mutex lock_;  // guards everything below
  std::condition_variable stopped_signal_;
  std::condition_variable phase_signal_;
  Phase phase_ = Phase::kIdle;
  std::map<std::string, Subscription> subscriptions_;  // ascending byte order
  std::unique_ptr<platform::registry::ChangeNotification> armed_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarvo::Core
