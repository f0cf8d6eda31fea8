/*
 * Writes the JSON bodies of the events that the client reads. ToEventJson puts the name in first
 * and lets the kind's ToJson add its members when the event is read, not when it is queued.
 * Status, computer, misc-info, login and command events fetch their data from the controller or
 * its model at that moment, while JSON and chat events write the copy they were made with. The ids
 * given here decide what the queue merges: a request id can match a waiting event, a fresh counter
 * number does not.
 */
#include "gui/windows/common/DllEvents.h"

#include <atomic>

#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllModel.h"

namespace tarvo::control {

namespace {

// Made on the service link's loop alone; atomic all the same, the cost is nil.
std::atomic<uint64_t> json_event_counter{0};
std::atomic<uint64_t> chat_event_counter{0};

std::string NextNumber(std::atomic<uint64_t>& counter) {
  // Increments first, so the numbers start at "1".
  return std::to_string(static_cast<int64_t>(++counter));
}

// Copies top-level members only; a body that is not an object adds nothing.
void CopyMembersExcept(const Json::Value& body, std::initializer_list<const char*> left_out, Json::Value& object) {
  if (!body.isObject()) return;
  for (const std::string& name : body.getMemberNames()) {
    bool skip = false;
    for (const char* out : left_out) skip = skip || name == out;
    if (!skip) object[name] = body[name];
  }
}

}  // namespace

Json::Value IDllEvent::ToEventJson(CDllController& controller) const {
  Json::Value object(Json::objectValue);
  object["event"] = GetName();
  ToJson(controller, object);
  return object;
}

void CDllEventLogin::ToJson(CDllController& controller, Json::Value& object) const {
  const std::string error = controller.GetServerError();
  // Left out when there is no error, so the client can test for the member itself.
  if (!error.empty()) object["server_error"] = error;
}

void CDllEventStatus::ToJson(CDllController& controller, Json::Value& object) const {
  const auto model = controller.GetModel();
  // With the model gone the member is still there, as an empty object; the computer event does the
  // same.
  object["status"] = model ? model->GetStatusJson() : Json::Value(Json::objectValue);
}

void CDllEventMiscInfo::ToJson(CDllController& controller, Json::Value& object) const {
  controller.FillMiscInfo(object);
}

void CDllEventComputer::ToJson(CDllController& controller, Json::Value& object) const {
  object["id_comp"] = id_;
  const auto model = controller.GetModel();
  object["comp_info"] = model ? model->GetNodeJson(id_) : Json::Value(Json::objectValue);
}

CDllEventCommand::CDllEventCommand(int32_t request_id)
    : IDllEventWithId(std::to_string(static_cast<int64_t>(request_id))), request_id_(request_id) {}

void CDllEventCommand::ToJson(CDllController& controller, Json::Value& object) const {
  object["id_cmd"] = request_id_;
  // Taking removes the record from the controller, so the result can be read once. A request
  // without a record still gets its event, with empty parameters and result and no "status"
  // member.
  const Json::Value record = controller.TakeRequestRecord(request_id_);
  if (!record.isObject() || record.empty()) {
    object["parameters"] = Json::Value(Json::objectValue);
    object["result"] = Json::Value(Json::objectValue);
    return;
  }
  // The record is const, so a missing member reads as null and is not inserted.
  object["status"] = record["status"];
  object["parameters"] = record["parameters"];
  object["result"] = record.isMember("result") ? record["result"] : Json::Value(Json::objectValue);
}

// Connection-status and banner events share this counter; their names keep them apart in the
// queue.
IDllJsonEvent::IDllJsonEvent(const Json::Value& body) : IDllEventWithId(NextNumber(json_event_counter)), body_(body) {}

void IDllJsonEvent::ToJson(CDllController&, Json::Value& object) const {
  CopyMembersExcept(body_, {"command", "tag"}, object);
}

// Nests the whole body, unlike the base class, which spreads its members over the event.
void CDllEventBanner::ToJson(CDllController&, Json::Value& object) const { object["x_banners"] = body_; }

IDllChatEvent::IDllChatEvent(const std::string& name, const Json::Value& message)
    : IDllEventWithId(NextNumber(chat_event_counter)), name_(name), body_(message) {}

void IDllChatEvent::ToJson(CDllController&, Json::Value& object) const {
  CopyMembersExcept(body_, {"cmd", "tag", "err"}, object);
}

}  // namespace tarvo::control
