/*
 * Dispatches the commands that the account server sends on its own initiative. OnMasterCommand
 * finds the name in a fixed table whose entries lead to a method of the session or of its
 * connection commands. A result code that the handler returns is sent back by RespondToMaster; an
 * empty result sends nothing, because the handler has answered itself, answers later or has
 * nothing to say. Dispatching happens on the session loop.
 */
#include <map>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/JSON/Helpers.h"
#include "common/protocolv3/MessageSchemas.h"
#include "common/Session/SessionImpl.h"

namespace tarvo {
namespace {

using CommandResult = SessionImpl::CommandResult;
using Handler = CommandResult (*)(SessionImpl& session, Json::Value& command);
using SessionParts::ConnectionCommands;

// A handler of the session itself, and one of its connection commands.
template <CommandResult (SessionImpl::*handler)(Json::Value&)>
CommandResult OfSession(SessionImpl& session, Json::Value& command) {
  // The method is a template argument, so each instance is a plain function that fits the Handler
  // pointer in the table.
  return (session.*handler)(command);
}
template <CommandResult (ConnectionCommands::*handler)(Json::Value&)>
CommandResult OfConnections(SessionImpl& session, Json::Value& command) {
  return (session.Commands().*handler)(command);
}

// The commands the account server sends on its own initiative, by exact name.
const std::map<std::string, Handler> master_commands = {
    {"hello", OfSession<&SessionImpl::OnMaster_hello>},
    {"goodbye", OfSession<&SessionImpl::OnMaster_goodbye>},
    {"conn_accept", OfConnections<&ConnectionCommands::OnMaster_conn_accept>},
    {"conn_tcp", OfConnections<&ConnectionCommands::OnMaster_conn_tcp>},
    {"conn_udp", OfConnections<&ConnectionCommands::OnMaster_conn_udp>},
    {"conn_share", OfConnections<&ConnectionCommands::OnMaster_conn_share>},
    {"conn_add_remote", OfConnections<&ConnectionCommands::OnMaster_conn_add_remote>},
    {"conn_stop", OfConnections<&ConnectionCommands::OnMaster_conn_stop>},
    {"chan_accept", OfConnections<&ConnectionCommands::OnMaster_chan_accept>},
    {"chan_tcp", OfConnections<&ConnectionCommands::OnMaster_chan_tcp>},
    {"chan_udp_start", OfConnections<&ConnectionCommands::OnMaster_chan_udp_start>},
    {"chan_udp", OfConnections<&ConnectionCommands::OnMaster_chan_udp>},
    {"chan_stop", OfConnections<&ConnectionCommands::OnMaster_chan_stop>},
    {"chan_use", OfConnections<&ConnectionCommands::OnMaster_chan_use>},
    {"banner", OfSession<&SessionImpl::OnMaster_banner>},
    {"inf_acc", OfSession<&SessionImpl::OnMaster_inf_acc>},
    {"ping", OfSession<&SessionImpl::OnMaster_ping>},
};

}  // namespace

// Logs every fault found and returns true when there is at least one. It stops nothing by itself;
// the caller decides what a faulty message means.
bool has_errors(const protocolv3::validate::Schema& schema, const Json::Value& message) {
  TARVO_LOGGER(logger);
  const std::vector<std::string> faults = protocolv3::validate::ValidateMessage(schema, message);
  for (const std::string& fault : faults) logger.Error("***: %s", fault.c_str());
  return !faults.empty();
}

void SessionImpl::OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& command) {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  TARVO_LOGGER(logger);
  if (terminating_) {
    logger.Info("terminating: ignoring incoming command: %s", cmd.c_str());
    return;
  }
  // Such a message is dropped without a reply, so an answer that arrives late is not itself
  // answered as an unknown command.
  if (command.isMember("err")) {
    logger.Warning(
        "Incoming cmd <%s> tag <%s> with 'error' field.\n"
        "Most likely it's an answer to a command issued before daemon had reconnected to master.",
        cmd.c_str(), tag.c_str());
    return;
  }
  // Handlers take a mutable message, so they work on a copy. The answer below is built from the
  // same copy and needs its "cmd", "tag" and "cid" or "chid" intact.
  Json::Value message = command;
  const auto handler = master_commands.find(cmd);
  const CommandResult result =
      handler == master_commands.end() ? CommandResult("not_supported") : handler->second(*this, message);
  if (result) RespondToMaster(message, *result);
}

void SessionImpl::RespondToMaster(const Json::Value& command, const std::string& code) {
  Json::Value payload(Json::objectValue);
  // The answer names what it is about: "cid" wins when both ids are present, and with neither the
  // payload stays an empty object.
  if (command.isMember("cid")) {
    payload["cid"] = command["cid"];
  } else if (command.isMember("chid")) {
    payload["chid"] = command["chid"];
  }
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  // With no link to the account server the answer is dropped, not kept for the next one.
  if (link) link->Respond(JSON::MemberText(command, "cmd"), JSON::MemberText(command, "tag"), code, payload);
}

SessionImpl::CommandResult SessionImpl::OnMaster_goodbye(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  // The result is ignored on purpose of the flow: a malformed goodbye is logged and still signs
  // the user out, with an empty reason if none can be read.
  has_errors(protocolv3::schema::Goodbye, command);
  const std::string reason = JSON::MemberText(command, "reason");
  auto self = shared_from_this();
  // Posted, so the logout runs after this command has been dealt with; `self` keeps the session
  // alive until then.
  subsystems_.loop->Post([self, reason] { self->NotifyLogout(reason); });
  return std::nullopt;
}

SessionImpl::CommandResult SessionImpl::OnMaster_ping(Json::Value&) { return "OK"; }

SessionImpl::CommandResult SessionImpl::OnMaster_banner(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  accounts_->UpdateBanners(command["x_banners"]);
  return std::nullopt;
}

SessionImpl::CommandResult SessionImpl::OnMaster_inf_acc(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  accounts_->UpdateAccounts(command["x_accs"]);
  return std::nullopt;
}

}  // namespace tarvo
