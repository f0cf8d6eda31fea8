/*
 * Carries commands out to the service and its messages back in. Send tags a command, files it in
 * pending_ and writes its request; Parse moves incoming text onto the link's loop, where Dispatch
 * matches it by tag to a pending command or by "cmd" to a handler. An answer, a time-out and
 * CancelAll compete for a pending entry, and the first to take it under lock_ leaves nothing for
 * the others. lock_ also covers the tag prefix and the device-list state; it is not recursive, so
 * Send and NextTag must be called without it.
 */
#include "gui/windows/common/CommandManager.h"

#include <ctime>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/MaskSecrets.h"
#include "gui/windows/common/Commands.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/Notifications.h"

namespace tarvo::control {

namespace {

// Process-wide, so that a manager made after the link restarts never
// repeats a tag of the one before.
const int64_t kStartTime = static_cast<int64_t>(std::time(nullptr));
std::atomic<int32_t> tag_counter{0};

constexpr uint64_t kDeferredDeviceListMs = 1500;

// The copy of a message that may go to the log: secrets and chat text hidden.
std::string ForLog(const Json::Value& message) {
  // Masking changes the value in place, so it works on a copy and the handlers still get the full
  // message.
  Json::Value copy = message;
  JSON::MaskSecrets(copy);
  JSON::MaskChatText(JSON::MemberText(message, "cmd"), copy);
  return Core::JsonText::WriteCompact(copy);
}

}  // namespace

CCommandManager::CCommandManager() = default;

// The handlers get a raw pointer to the manager, while Send and Parse need it owned by a
// shared_ptr, so the object is wrapped before anything else happens.
std::shared_ptr<CCommandManager> CCommandManager::Create(CDllController* link) {
  std::shared_ptr<CCommandManager> manager(new CCommandManager());
  Core::Logging::Logger logger("CCommandManager", 0);
  logger.Debug("creating");
  manager->RegisterHandlers();
  logger.Debug("created");
  manager->SetLink(link);
  return manager;
}

CCommandManager::~CCommandManager() {
  Core::Logging::Logger logger("CCommandManager", 0);
  logger.Debug("destroing");
  CancelAll();
  logger.Debug("destroyed");
}

void CCommandManager::RegisterHandlers() {
  handlers_.clear();
  default_notification_handler_ = std::make_shared<CDefaultHandler>(this);
  default_answer_handler_ = std::make_shared<CDefaultHandler>(this);
  handlers_["node_info"] = std::make_shared<CNodeInfoCommand>(this);
  handlers_["notify_list_devs"] = std::make_shared<CNotifyListDevsCommand>(this);
  handlers_["banner"] = std::make_shared<CNotifyBannerCommand>(this);
  handlers_["request_login"] = std::make_shared<CRequestLoginCommand>(this);
  handlers_["required_software_upgrade"] = std::make_shared<CRequiredSoftwareUpgradeCommand>(this);
  handlers_["service_status"] = std::make_shared<CServiceStatusCommand>(this);
  handlers_["connection_status"] = std::make_shared<CConnectionStatusCommand>(this);
  handlers_["chat_msg"] = std::make_shared<CChatNotifyMessage>(this);
  handlers_["chat_status"] = std::make_shared<CChatNotifyStatus>(this);
}

std::shared_ptr<Core::WorkLoop> CCommandManager::GetWorkLoop() const {
  // Read once into a local, so the pointer checked is the pointer used even if SetLink runs in
  // between.
  CDllController* link = link_;
  return link ? link->GetWorkLoop() : nullptr;
}

std::shared_ptr<Core::Clock> CCommandManager::GetClock() const {
  CDllController* link = link_;
  return link ? link->GetClock() : Core::Clock::System();
}

void CCommandManager::ReportTalking(int channel, bool talking) {
  if (CDllController* link = link_) link->OnServiceTalking(channel, talking);
}

// With node id "n1", start time 1700000000 and the counter at 5 the tag is "gui-n1-1700000000-5".
// A new node id changes the prefix while the counter runs on.
std::string CCommandManager::NextTag() {
  const int32_t number = tag_counter.fetch_add(1);
  std::string prefix;
  {
    std::lock_guard guard(lock_);
    if (tag_prefix_.empty()) tag_prefix_ = "gui-" + node_id_ + "-" + std::to_string(kStartTime) + "-";
    prefix = tag_prefix_;
  }
  return prefix + std::to_string(static_cast<int64_t>(number));
}

void CCommandManager::SetTagNodeId(const std::string& node_id) {
  std::lock_guard guard(lock_);
  node_id_ = node_id;
  tag_prefix_.clear();
}

void CCommandManager::Send(const ConnectionPtr& connection, const CommandPtr& command, int timeout) {
  if (!connection || !command) return;
  const std::string tag = NextTag();
  const Json::Value request = command->BuildRequest(tag);
  {
    std::lock_guard guard(lock_);
    // Filed before the request goes out, since the answer may be handled on the loop before
    // connection->Send returns and would otherwise find no command.
    pending_[tag] = command;
  }
  connection->Send(request);
  if (timeout < 0) timeout = command->GetTimeoutMs();
  if (timeout <= 0) return;
  std::weak_ptr<CCommandManager> weak = weak_from_this();
  // Holds the tag and a weak pointer, so a waiting timer keeps neither the manager nor the command
  // alive.
  command->timer().Start(GetClock(), GetWorkLoop(), timeout, [weak, tag] {
    if (auto manager = weak.lock()) manager->OnTagTimeout(tag);
  });
}

void CCommandManager::OnTagTimeout(const std::string& tag) {
  std::lock_guard guard(lock_);
  auto found = pending_.find(tag);
  // The answer or CancelAll took the entry first.
  if (found == pending_.end()) return;
  CommandPtr command = std::move(found->second);
  pending_.erase(found);
  command->OnTimeout();
}

void CCommandManager::Parse(const ConnectionPtr& connection, const std::string& text) {
  const auto loop = GetWorkLoop();
  if (!loop) return;
  // The captured shared pointer keeps the manager alive until the text has been parsed.
  loop->Post([manager = shared_from_this(), connection, text] { manager->ParseInThread(connection, text); });
}

void CCommandManager::ParseInThread(const ConnectionPtr& connection, const std::string& text) {
  if (const auto loop = GetWorkLoop()) TARVO_CHECK_ON_LOOP(loop);
  TARVO_LOGGER(logger);
  if (text.empty() || text[0] == '\0') {
    logger.Trace("empty JSON is ping answer");
    ReportTalking(0, true);
    return;
  }
  Json::Value message;
  if (Core::JsonText::Read(text, message) != Core::JsonText::ReadResult::kRead) {
    // The text itself may hold secrets: only its size is logged.
    logger.Trace("parse error: %zu bytes of text that is not JSON", text.size());
    return;
  }
  if (!message.isObject()) {
    logger.Info("dropped a message that is not a JSON object: %s", ForLog(message).c_str());
    ReportTalking(0, true);
    return;
  }
  Dispatch(connection, message, text);
}

// The first message with a pending tag uses the command up, even one without "err", which is then
// dropped. An "err" message with an unknown tag goes to the default answer handler; one without
// "err" is a notification looked up by "cmd". Handlers run after lock_ is released, so they may
// call Send.
void CCommandManager::Dispatch(const ConnectionPtr& connection, const Json::Value& message, const std::string&) {
  TARVO_LOGGER(logger);
  const std::string cmd = JSON::MemberText(message, "cmd");
  const std::string tag = JSON::MemberText(message, "tag");
  const bool answer = message.isMember("err");
  CommandPtr command;
  {
    std::lock_guard guard(lock_);
    auto found = pending_.find(tag);
    if (found != pending_.end()) {
      command = std::move(found->second);
      pending_.erase(found);
      command->CancelTimeout();
    }
  }
  if (command && !answer) {
    logger.Trace("answer received w/o error field: %s", ForLog(message).c_str());
    return;
  }
  logger.Trace("received %s: %s, tag: %s", answer ? "answer" : "command", cmd.c_str(), tag.c_str());
  // A message of a shape the service never sends ends in the JSON library's
  // error somewhere in its handler: that message is dropped, the link lives.
  try {
    if (answer) {
      (command ? command : default_answer_handler_)->OnAnswer(connection, message);
      ReportTalking(2, true);
    } else {
      const auto handler = handlers_.find(cmd);
      (handler != handlers_.end() ? handler->second : default_notification_handler_)->OnNotify(connection, message);
      ReportTalking(1, true);
    }
  } catch (const Json::Exception& error) {
    // Every notification is answered, this one too: the handlers answer
    // last, after the work this one did not get through, and the service
    // waits for the answer.
    if (!answer) CCommandWithManager::ReplyOk(connection, message);
    logger.Info("dropped an ill-typed %s '%s' (%s): %s", answer ? "answer" : "notification", cmd.c_str(),
                error.what(), ForLog(message).c_str());
  }
  ReportTalking(0, true);
}

void CCommandManager::CancelAll() {
  std::lock_guard guard(lock_);
  for (auto& [tag, command] : pending_) {
    command->CancelTimeout();
    command->OnTimeout();
  }
  pending_.clear();
  // A postponed device list is dropped too, or it would send a request after everything else was
  // cancelled.
  if (deferred_device_list_ != 0) {
    if (const auto loop = GetWorkLoop()) GetClock()->Cancel(loop, deferred_device_list_);
    deferred_device_list_ = 0;
  }
}

// The first call at a given clock reading sends at once; further calls at the same reading share
// one postponed request, which each of them restarts. Three calls at reading 100 thus give one
// request now and one 1500 ms after the third call, which compares the clock again when it runs.
void CCommandManager::RequestLocalDevices(const ConnectionPtr& connection) {
  const int64_t now = GetClock()->Now();
  {
    std::lock_guard guard(lock_);
    if (now == last_device_list_request_) {
      const auto loop = GetWorkLoop();
      if (!loop) return;
      if (deferred_device_list_ != 0) GetClock()->Cancel(loop, deferred_device_list_);
      std::weak_ptr<CCommandManager> weak = weak_from_this();
      deferred_device_list_ = GetClock()->PostDelayed(loop, kDeferredDeviceListMs, [weak, connection] {
        if (auto manager = weak.lock()) manager->RequestLocalDevices(connection);
      });
      return;
    }
    last_device_list_request_ = now;
  }
  // Stands outside the locked block, because Send takes lock_ itself and one thread must not lock
  // a std::mutex twice.
  Send(connection, std::make_shared<CGetLocalListDevCommand>(this), -1);
}

}  // namespace tarvo::control
