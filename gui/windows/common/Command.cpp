/*
 * Implements the restartable timer behind command time-outs and the plain "OK" reply to a message
 * of the service.
 */
#include "gui/windows/common/Command.h"

#include "common/JSON/Connection.h"

namespace tarvo::control {

void CommandTimer::Start(std::shared_ptr<Core::Clock> clock, std::shared_ptr<Core::WorkLoop> loop,
                         int64_t milliseconds, Core::WorkLoop::Function operation) {
  // Comes before the members change, because the old handle belongs to the old clock and loop.
  Cancel();
  clock_ = std::move(clock);
  loop_ = std::move(loop);
  if (clock_ && loop_) handle_ = clock_->PostDelayed(loop_, static_cast<uint64_t>(milliseconds), std::move(operation));
}

void CommandTimer::Cancel() {
  if (handle_ != 0 && clock_ && loop_) clock_->Cancel(loop_, handle_);
  handle_ = 0;
}

void CCommandWithManager::ReplyOk(const ConnectionPtr& connection, const Json::Value& message) {
  if (!connection) return;
  Json::Value reply(Json::objectValue);
  const Json::Value* cmd = message.isObject() ? message.find("cmd", "cmd" + 3) : nullptr;
  const Json::Value* tag = message.isObject() ? message.find("tag", "tag" + 3) : nullptr;
  // A member the message lacks goes back as null, so the reply has the same three keys each time.
  reply["cmd"] = cmd ? *cmd : Json::Value();
  reply["tag"] = tag ? *tag : Json::Value();
  reply["err"] = "OK";
  connection->Send(reply);
}

}  // namespace tarvo::control
