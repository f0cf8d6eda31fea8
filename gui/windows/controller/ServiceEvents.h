#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "gui/windows/controller/ControllerHost.h"

namespace tarvo::gui {

// The controller's part that takes the service's events: it reads each
// batch the link hands over, logs every event, turns it into model changes
// and queues what the windows must show on the window thread; a command's
// result goes on to the commands part. Runs on the link's thread, never on
// the window thread (its work would then stall the windows); the event
// methods check it. The follow-ups of node changes run on the controller's
// own loop.
class ServiceEvents {
 public:
  // `host` outlives the part.
  explicit ServiceEvents(ControllerHost& host);
  ~ServiceEvents();
  ServiceEvents(const ServiceEvents&) = delete;
  ServiceEvents& operator=(const ServiceEvents&) = delete;

  // The link's call when events wait: reads them all and handles each in
  // order.
  void OnDllEventCallback();
  void ProcessDllEvents(const Json::Value& event);
  // One line in the "JSON" log, secrets masked; never connection statuses.
  // Any thread.
  static void LogServiceEvent(const Json::Value& event);

  // The service link's state (PipeState) as the last status event gave it.
  // Any thread.
  int GetServiceState() const { return pipe_state_.load(); }
  static int PipeStateFromString(const std::string& word);

  void OnDllEvent_LoginRequired(const Json::Value& event);
  void OnDllEvent_StatusChanged(const Json::Value& event);
  void OnDllEvent_ComputerChanged(const Json::Value& event);
  void OnDllEvent_ConnectionStatus(const Json::Value& event);
  void OnDllEvent_MiscInfo(const Json::Value& event);
  void OnDllEvent_Banner(const Json::Value& event);
  void OnDllEvent_ChatMessage(const Json::Value& event);
  void OnDllEvent_ChatStatus(const Json::Value& event);

 private:
  using EventHandler = std::function<void(const Json::Value&)>;

  // Follow-ups of the computer-changed event, on the controller's loop.
  void ScheduleErrorPruning(const SubtreePtr& subtree);
  void ScheduleFoldCleanUp();

  ControllerHost& host_;
  std::map<std::string, EventHandler> event_handlers_;
  std::atomic<int> pipe_state_{kPipeDisconnected};

  mutable std::mutex follow_ups_lock_;  // guards the two follow-up members below
  // One pending pruning per node; the fold clean-up is shared.
  std::map<std::string, IDelayedRunner::Handle> prune_follow_ups_;
  IDelayedRunner::Handle fold_follow_up_ = 0;
};

}  // namespace tarvo::gui
