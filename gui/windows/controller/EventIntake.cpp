/*
 * Takes batches of service events off the link, logs them and hands them to their handlers by
 * name. The link's thread calls OnDllEventCallback, which fetches one batch, parses it and passes
 * its events in array order to ProcessDllEvents. Handlers run on that same thread, one after the
 * other, so an event is handled before the next is looked up. Command results go to the host's
 * command object, the other known events to methods of ServiceEvents.
 */
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/MaskSecrets.h"
#include "gui/windows/controller/LogMasking.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/controller/ServiceEvents.h"
#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {

// The stored functions capture this, so they are valid just as long as this object stays where it
// was built.
ServiceEvents::ServiceEvents(ControllerHost& host) : host_(host) {
  const std::pair<const char*, void (ServiceEvents::*)(const Json::Value&)> table[] = {
      {"login_required", &ServiceEvents::OnDllEvent_LoginRequired},
      {"status_changed", &ServiceEvents::OnDllEvent_StatusChanged},
      {"computer_changed", &ServiceEvents::OnDllEvent_ComputerChanged},
      {"connection_status", &ServiceEvents::OnDllEvent_ConnectionStatus},
      {"misc_info", &ServiceEvents::OnDllEvent_MiscInfo},
      {"banner", &ServiceEvents::OnDllEvent_Banner},
      {"chat_message", &ServiceEvents::OnDllEvent_ChatMessage},
      {"chat_status", &ServiceEvents::OnDllEvent_ChatStatus},
  };
  for (const auto& [name, handler] : table) {
    event_handlers_[name] = [this, handler](const Json::Value& event) { (this->*handler)(event); };
  }
  // Commands() is asked for when an event arrives, not while this constructor runs.
  event_handlers_["command_result"] = [this](const Json::Value& event) {
    host_.Commands().OnDllEvent_CommandResult(event);
  };
}

ServiceEvents::~ServiceEvents() = default;

void ServiceEvents::OnDllEventCallback() {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  TARVO_LOGGER(logger);
  std::string batch;
  if (!host_.Deps().facade->GetEvents(batch)) {
    logger.Info("no events available");
    return;
  }
  Json::Value events;
  if (Core::JsonText::Read(batch, events) != Core::JsonText::ReadResult::kRead) {
    logger.Info("Error parsing json event from dll: %s", batch.c_str());
    return;
  }
  // Valid JSON that is no array is dropped without a log line; an empty array simply has nothing
  // to loop over.
  if (!events.isArray()) return;
  for (const Json::Value& event : events) ProcessDllEvents(event);
}

// Logging comes before the lookup, so an event without a handler still leaves its contents in the
// log.
void ServiceEvents::ProcessDllEvents(const Json::Value& event) {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  TARVO_LOGGER(logger);
  const std::string name = JSON::MemberText(event, "event");
  LogServiceEvent(event);
  const auto found = event_handlers_.find(name);
  if (found == event_handlers_.end()) {
    logger.Debug("No handler for dll event %s", name.c_str());
    return;
  }
  // The call runs on a copy, which stays alive even if the table entry were replaced during it.
  const EventHandler handler = found->second;
  if (handler) handler(event);
}

// An unknown or empty word counts as disconnected.
int ServiceEvents::PipeStateFromString(const std::string& word) {
  if (word == "busy") return kPipeBusy;
  if (word == "connected") return kPipeConnected;
  if (word == "broken") return kPipeBroken;
  return kPipeDisconnected;
}

void ServiceEvents::LogServiceEvent(const Json::Value& event) {
  Core::Logging::Logger logger("JSON", 0);
  if (!event.isObject()) {
    logger.Info("event: %s", Core::JsonText::WriteCompact(event).c_str());
    return;
  }
  // Read as tolerantly as the handlers read them: an event is logged before
  // anything checks its members, and a member of another kind must not
  // throw on the link's thread.
  const std::string name = JSON::MemberText(event, "event");
  if (name == "connection_status") return;
  Json::Value masked = event;
  MaskLogSecrets(masked);
  if (masked.empty()) {
    logger.Info("event: %s", name.c_str());
  } else if (event.isMember("parameters")) {
    // A missing id reads as null, which converts to 0. So id_cmd 7 prints {7}, while "x" or no id
    // at all prints {0}.
    const Json::Value& id = event["id_cmd"];
    logger.Info("event: %s: %s {%d}: %s: %s", name.c_str(), JSON::MemberText(event["parameters"], "command").c_str(),
                id.isConvertibleTo(Json::intValue) ? id.asInt() : 0, JSON::MemberText(event, "status").c_str(),
                Core::JsonText::WriteCompact(masked).c_str());
  } else {
    logger.Info("event: %s %s", name.c_str(), Core::JsonText::WriteCompact(masked).c_str());
  }
}

}  // namespace tarvo::gui
