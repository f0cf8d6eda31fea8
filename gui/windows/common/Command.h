#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Core/Clock.h"
#include "common/Core/WorkLoop.h"

namespace tarvo::JSON {
class Connection;
}

// The base of every command the desktop client sends to the service and of
// every handler of the service's notifications.
namespace tarvo::control {

class CCommandManager;

// A delayed operation on a work loop, cancelled when restarted, cancelled or
// destroyed, so it never outlives its owner.
class CommandTimer {
 public:
  ~CommandTimer() { Cancel(); }
  void Start(std::shared_ptr<Core::Clock> clock, std::shared_ptr<Core::WorkLoop> loop, int64_t milliseconds,
             Core::WorkLoop::Function operation);
  void Cancel();

 private:
  std::shared_ptr<Core::Clock> clock_;
  std::shared_ptr<Core::WorkLoop> loop_;
  Core::WorkLoop::Handle handle_ = 0;
};

class ICommand {
 public:
  using ConnectionPtr = std::shared_ptr<JSON::Connection>;

  virtual ~ICommand() { CancelTimeout(); }
  // The request with "cmd" and this tag.
  virtual Json::Value BuildRequest(const std::string& /*tag*/) { return Json::Value(Json::objectValue); }
  // A notification of the service; the link's loop, without the manager's lock.
  virtual void OnNotify(const ConnectionPtr& /*connection*/, const Json::Value& /*message*/) {}
  // The first message with the command's tag that carries "err"; the link's
  // loop, without the manager's lock, so it may send again.
  virtual void OnAnswer(const ConnectionPtr& /*connection*/, const Json::Value& /*message*/) {}
  // 0: none.
  virtual int GetTimeoutMs() { return 0; }
  // No answer in time, or the manager dropped every pending command. Runs
  // with the manager's (non-recursive) lock held: it must not call the
  // manager.
  virtual void OnTimeout() {}
  void CancelTimeout() { timer_.Cancel(); }

  CommandTimer& timer() { return timer_; }

 private:
  CommandTimer timer_;
};

class CCommandWithManager : public ICommand {
 public:
  explicit CCommandWithManager(CCommandManager* manager) : manager_(manager) {}

  // {"cmd", "tag" of the message, "err": "OK"} on the connection.
  static void ReplyOk(const ConnectionPtr& connection, const Json::Value& message);

 protected:
  CCommandManager* manager_;
};

// Answers every notification "OK" and ignores every answer.
class CDefaultHandler : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  void OnNotify(const ConnectionPtr& connection, const Json::Value& message) override { ReplyOk(connection, message); }
};

}  // namespace tarvo::control
