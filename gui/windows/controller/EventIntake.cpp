#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/controller/ControllerImpl.h"

namespace tarvo::gui {

void CControllerImpl::RegisterEventHandlers() {
  const std::pair<const char*, void (CControllerImpl::*)(const Json::Value&)> table[] = {
      {"login_required", &CControllerImpl::OnDllEvent_LoginRequired},
      {"status_changed", &CControllerImpl::OnDllEvent_StatusChanged},
      {"computer_changed", &CControllerImpl::OnDllEvent_ComputerChanged},
      {"command_result", &CControllerImpl::OnDllEvent_CommandResult},
      {"connection_status", &CControllerImpl::OnDllEvent_ConnectionStatus},
      {"misc_info", &CControllerImpl::OnDllEvent_MiscInfo},
      {"banner", &CControllerImpl::OnDllEvent_Banner},
      {"chat_message", &CControllerImpl::OnDllEvent_ChatMessage},
      {"chat_status", &CControllerImpl::OnDllEvent_ChatStatus},
  };
  for (const auto& [name, handler] : table) {
    event_handlers_[name] = [this, handler](const Json::Value& event) { (this->*handler)(event); };
  }
}

void CControllerImpl::OnDllEventCallback() {
  TARVO_LOGGER(logger);
  std::string batch;
  if (!deps_.facade->GetEvents(batch)) {
    logger.Info("no events available");
    return;
  }
  Json::Value events;
  if (Core::JsonText::Read(batch, events) != Core::JsonText::ReadResult::kRead) {
    logger.Info("Error parsing json event from dll: %s", batch.c_str());
    return;
  }
  if (!events.isArray()) return;
  for (const Json::Value& event : events) ProcessDllEvents(event);
}

void CControllerImpl::ProcessDllEvents(const Json::Value& event) {
  TARVO_LOGGER(logger);
  const std::string name = JSON::MemberText(event, "event");
  LogServiceEvent(event);
  const auto found = event_handlers_.find(name);
  if (found == event_handlers_.end()) {
    logger.Debug("No handler for dll event %s", name.c_str());
    return;
  }
  const EventHandler handler = found->second;
  if (handler) handler(event);
}

void CControllerImpl::OnDllEvent_CommandResult(const Json::Value& event) {
  TARVO_LOGGER(logger);
  const std::string text = Core::JsonText::WriteCompact(event);
  if (!event.isObject() || !event.isMember("id_cmd") || !event.isMember("status") ||
      !event["parameters"].isObject() || !event["id_cmd"].isConvertibleTo(Json::intValue)) {
    logger.Info("Malformed event object: %s: %s", "command_result", text.c_str());
    return;
  }
  const int id = event["id_cmd"].asInt();
  const std::string status = JSON::MemberText(event, "status");
  const Json::Value& parameters = event["parameters"];
  const std::string command = JSON::MemberText(parameters, "command");
  Json::Value result;
  if (status == "finished") {
    if (!event["result"].isObject()) {
      logger.Info("Command has finished but has no result");
      return;
    }
    result = event["result"];
  }
  const auto found = result_handlers_.find(command);
  if (found == result_handlers_.end()) {
    logger.Info("No handler for result of command %s", command.c_str());
    return;
  }
  found->second(id, status, parameters, result);
}

}  // namespace tarvo::gui
