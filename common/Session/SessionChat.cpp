/*
 * Answers the chat manager's questions from what the session knows and passes its traffic on. A
 * node's status is worked out from the nodes manager's record, requests leave through
 * RequestMaster with the caller's handlers, and status changes and messages go unchanged to the
 * control part, which tells the clients.
 */
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "common/Session/SessionImpl.h"

// The session's side of chat: what the chat manager asks of the session.
namespace tarvo {

bool SessionImpl::ChatIsOnline() { return chat_online_; }

// Returns an empty text when the nodes manager has no record of the node.
std::string SessionImpl::ChatWantsNodeStatus(const std::string& node_id) {
  TARVO_LOGGER(logger);
  logger.Debug("Chat wants status of node #%s", node_id.c_str());
  Json::Value record(Json::objectValue);
  if (!subsystems_.nodes_manager->GetNodeInfo(node_id, record)) return {};
  // Another account's node whose devices are all gone no longer shares
  // anything with this account.
  const Json::Value& devs = record["devs"];
  // A non-empty "email" marks another account's node. If its "devs" is missing, empty or not an
  // object, the result is "del" whatever "st" says; with one device left, or without an email,
  // "st" is returned as it is.
  if (!JSON::GetString(record, "email", "").empty() && !(devs.isObject() && !devs.empty())) return "del";
  return JSON::MemberText(record, "st");
}

bool SessionImpl::ChatRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                                     JSON::Connection::PacketHandler on_response,
                                     JSON::Connection::ErrorHandler on_failure) {
  TARVO_LOGGER(logger);
  logger.Info("Chat sends '%s {%s}' command to Master Server.", JSON::MemberText(request, "cmd").c_str(),
              JSON::MemberText(request, "tag").c_str());
  return RequestMaster(request, std::move(on_ack), std::move(on_response), std::move(on_failure));
}

void SessionImpl::ChatStatusChanged(const std::string& node_id, const std::string& status) {
  subsystems_.control->NotifyChatStatus(node_id, status);
}

void SessionImpl::ChatMessageReceived(const std::string& node_id, const Json::Value& message) {
  subsystems_.control->NotifyChatMessage(node_id, message);
}

void SessionImpl::ChatMessageStatusChanged(const std::string& node_id, const std::string& status,
                                           const Json::Value& history) {
  subsystems_.control->NotifyChatMessageStatus(node_id, status, history);
}

}  // namespace tarvo
