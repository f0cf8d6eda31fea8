#include <map>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/JSON/Helpers.h"
#include "common/protocolv3/MessageSchemas.h"
#include "common/Session/SessionImpl.h"

namespace tarvo {
namespace {

using Handler = SessionImpl::CommandResult (SessionImpl::*)(Json::Value& command);

// The commands the account server sends on its own initiative, by exact name.
const std::map<std::string, Handler> master_commands = {
    {"hello", &SessionImpl::OnMaster_hello},
    {"goodbye", &SessionImpl::OnMaster_goodbye},
    {"conn_accept", &SessionImpl::OnMaster_conn_accept},
    {"conn_tcp", &SessionImpl::OnMaster_conn_tcp},
    {"conn_udp", &SessionImpl::OnMaster_conn_udp},
    {"conn_share", &SessionImpl::OnMaster_conn_share},
    {"conn_add_remote", &SessionImpl::OnMaster_conn_add_remote},
    {"conn_stop", &SessionImpl::OnMaster_conn_stop},
    {"chan_accept", &SessionImpl::OnMaster_chan_accept},
    {"chan_tcp", &SessionImpl::OnMaster_chan_tcp},
    {"chan_udp_start", &SessionImpl::OnMaster_chan_udp_start},
    {"chan_udp", &SessionImpl::OnMaster_chan_udp},
    {"chan_stop", &SessionImpl::OnMaster_chan_stop},
    {"chan_use", &SessionImpl::OnMaster_chan_use},
    {"banner", &SessionImpl::OnMaster_banner},
    {"inf_acc", &SessionImpl::OnMaster_inf_acc},
    {"ping", &SessionImpl::OnMaster_ping},
};

}  // namespace

bool has_errors(const protocolv3::validate::Schema& schema, const Json::Value& message) {
  TARVO_LOGGER(logger);
  const std::vector<std::string> faults = protocolv3::validate::ValidateMessage(schema, message);
  for (const std::string& fault : faults) logger.Error("***: %s", fault.c_str());
  return !faults.empty();
}

void SessionImpl::OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  if (terminating_) {
    logger.Info("terminating: ignoring incoming command: %s", cmd.c_str());
    return;
  }
  if (command.isMember("err")) {
    logger.Warning(
        "Incoming cmd <%s> tag <%s> with 'error' field.\n"
        "Most likely it's an answer to a command issued before daemon had reconnected to master.",
        cmd.c_str(), tag.c_str());
    return;
  }
  Json::Value message = command;
  const auto handler = master_commands.find(cmd);
  const CommandResult result = handler == master_commands.end() ? CommandResult("not_supported")
                                                                : (this->*handler->second)(message);
  if (result) RespondToMaster(message, *result);
}

void SessionImpl::RespondToMaster(const Json::Value& command, const std::string& code) {
  Json::Value payload(Json::objectValue);
  if (command.isMember("cid")) {
    payload["cid"] = command["cid"];
  } else if (command.isMember("chid")) {
    payload["chid"] = command["chid"];
  }
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  if (link) link->Respond(JSON::MemberText(command, "cmd"), JSON::MemberText(command, "tag"), code, payload);
}

SessionImpl::CommandResult SessionImpl::OnMaster_goodbye(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  has_errors(protocolv3::schema::Goodbye, command);
  const std::string reason = JSON::MemberText(command, "reason");
  auto self = shared_from_this();
  work_loop_->Post([self, reason] { self->NotifyLogout(reason); });
  return std::nullopt;
}

SessionImpl::CommandResult SessionImpl::OnMaster_ping(Json::Value&) { return "OK"; }

SessionImpl::CommandResult SessionImpl::OnMaster_banner(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  accounts_->UpdateBanners(command["x_banners"]);
  return std::nullopt;
}

SessionImpl::CommandResult SessionImpl::OnMaster_inf_acc(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  accounts_->UpdateAccounts(command["x_accs"]);
  return std::nullopt;
}

}  // namespace tarvo
