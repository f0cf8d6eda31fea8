#include <unistd.h>

#include <ctime>
#include <utility>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Settings/User.h"
#include "common/Core/System/SystemInfo.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/Tools.h"
#include "common/Net/connect/TCPConnector.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Session/MasterEndpoint.h"
#include "common/Session/SessionImpl.h"
#include "common/protocolv3/MessageSchemas.h"

namespace tarvo {
namespace {

using SessionStatus::SERVER_CONNECTED;
using SessionStatus::SERVER_LOGGED;

constexpr int kLowestAcceptedProtocol = 4;
const char* const kCapabilities[] = {"chat2", "chandev", "keepdev", "multiconn"};

// The tag prefix of the link: "master-", the computer's name, "-", the time
// in seconds since 1970 and "-".
std::string MasterTagPrefix() {
  return "master-" + Core::Tools::GetHostName() + "-" + std::to_string(static_cast<long long>(std::time(nullptr))) +
         "-";
}

// What the server's "proto" offer gives: the highest version of ours it
// names, and whether the offer as a whole must be refused (an element that
// is no integer, or nothing usable).
struct ProtocolChoice {
  std::optional<int> version;
  bool refused = false;
};

ProtocolChoice ChooseProtocol(const Json::Value& offer, const std::set<int>& supported) {
  TARVO_LOGGER(logger);
  ProtocolChoice choice;
  if (offer.isInt()) {
    if (supported.count(offer.asInt())) choice.version = offer.asInt();
  } else if (offer.isArray()) {
    for (const Json::Value& element : offer) {
      if (!element.isInt()) {
        logger.Error("unknown protocol array value: %s", JSON::ToString(element).c_str());
        choice.refused = true;
        break;
      }
      const int version = element.asInt();
      if (supported.count(version) && (!choice.version || version > *choice.version)) choice.version = version;
    }
  } else {
    logger.Error("unknown protocol value: %s", JSON::ToString(offer).c_str());
  }
  if (!choice.version) choice.refused = true;
  return choice;
}

// An answer handed back to whoever asked, as if the server had answered the
// request itself: its "cmd" and "tag" are the request's.
Json::Value AsAnswerTo(const Json::Value& request, const Json::Value& answer) {
  Json::Value restored = answer.isObject() ? answer : Json::Value(Json::objectValue);
  restored["cmd"] = request["cmd"];
  restored["tag"] = request["tag"];
  return restored;
}

}  // namespace

bool SessionImpl::ScheduleConnectToMaster(uint64_t delay_ms) {
  if (terminating_ || IsActivated()) return false;
  auto self = shared_from_this();
  auto attempt = [self] { self->ConnectToMaster(); };
  if (delay_ms == 0) return subsystems_.loop->Post(attempt);
  return subsystems_.loop->PostDelayed(delay_ms, attempt) != 0;
}

bool SessionImpl::ConnectToMaster() {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  TARVO_LOGGER(logger);
  logger.Info("Connecting Session '%s' to Master Server...", subsystems_.user->GetEmail().c_str());
  if (terminating_) {
    logger.Warning("Won't perform connect to Master Server because we're terminating.");
    return false;
  }
  if (IsActivated()) {
    logger.Warning("We're already Connected to Master Server.");
    return false;
  }
  const std::string identity = subsystems_.user->GetIdent();
  if (!SSL::ValidateIdentity(identity, true)) {
    logger.Error("Identity of '%s' verification failed.", subsystems_.user->GetEmail().c_str());
    PostLogout("bad_certificate", false);
    return false;
  }
  // A configured server name gets a context of its own that checks it; peer
  // links keep the session's context, which knows no names.
  const std::string certificate_name = SessionMaster::GetCertificateName();
  SSL::ContextPtr context =
      certificate_name.empty() ? GetSSLContext() : SSL::CreateContextWithHost(identity, certificate_name);
  std::shared_ptr<Net::TCPConnector> connector = Net::TCPConnector::Create(Net::TCPConnector::kProxyWhenEnabled);
  if (!connector) {
    logger.Error("Failed to create TCPConnector. So we're unable to connect to Master Server.");
    return false;
  }
  auto self = shared_from_this();
  const bool started = connector->Connect(
      parts_.master_endpoints ? parts_.master_endpoints() : SessionMaster::GetEndpoints(), [self, context](int socket, const std::string& /*endpoint*/) {
        TARVO_LOGGER(logger);
        if (socket != Net::Tools::kNoSocket) {
          logger.Info("Connected to Master Server. Creating SSL Transport...");
          std::shared_ptr<IO::Transport> transport = Net::CreateSSLTransportWithSharedContext(
              "Master", socket, context, false, nullptr, static_cast<int>(self->subsystems_.timings.handshake_ms));
          if (transport) {
            logger.Info("SSL Transport to Master Server created.");
            self->subsystems_.loop->Post([self, transport] { self->LaunchMasterConnection(transport); });
            return;
          }
          logger.Error("Failed to create SSL Transport to Master Server.");
          ::close(socket);
        }
        logger.Info("We'll retry connecting Session to Master Server in couple seconds.");
        self->ScheduleConnectToMaster(self->subsystems_.timings.reconnect_delay_ms);
      });
  connector->Terminate();
  return started;
}

void SessionImpl::LaunchMasterConnection(std::shared_ptr<IO::Transport> transport) {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  TARVO_LOGGER(logger);
  if (terminating_ || IsActivated()) {
    transport->Terminate();
    return;
  }
  logger.Info("Launching JSON Connection...");
  std::shared_ptr<JSON::Connection> link = JSON::Connection::Create(transport, "Master", MasterTagPrefix());
  auto self = shared_from_this();
  const JSON::Connection* link_id = link.get();
  link->Launch([self](const std::string& cmd, const std::string& tag,
                      const Json::Value& command) { self->OnMasterCommand(cmd, tag, command); },
               [self, link_id](const boost::system::error_code& error) {
                 self->OnMasterConnectionFailure(link_id, error);
               },
               subsystems_.loop);
  bool kept = false;
  {
    // Terminate runs on another thread and may have passed the check above:
    // it sets the flag before Deactivate takes the link under this lock, so
    // either Deactivate closes this link or the flag is seen here. A link
    // kept after that would hold the session for ever.
    std::lock_guard<std::mutex> hold(master_lock_);
    kept = !terminating_;
    if (kept) master_connection_ = link;
  }
  if (!kept) {
    link->Close();
    return;
  }
  logger.Info("JSON Connection to Master Server created and launched.");
  SetStatusFlag(SERVER_CONNECTED, true);
  subsystems_.loop->PostDelayed(subsystems_.timings.signin_watchdog_ms, [self] { self->MasterConnectionChecker(); });
  logger.Info("Session successfully conected to Master Server.");
}

std::shared_ptr<JSON::Connection> SessionImpl::MasterConnection() {
  std::lock_guard<std::mutex> hold(master_lock_);
  return master_connection_;
}

bool SessionImpl::RequestMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                                JSON::Connection::PacketHandler on_response,
                                JSON::Connection::ErrorHandler on_failure) {
  TARVO_LOGGER(logger);
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  if (!request.isObject() || !IsActivated() || !link) {
    logger.Warning("There is no connection to Master or we're inactive.");
    return false;
  }
  // The link stores a request under its tag until the answer comes: a
  // client's tag, chosen by the client, could collide with another client's
  // or the session's own. The link gives the request a tag of its own and
  // the answers get the client's back.
  Json::Value outgoing = request;
  outgoing.removeMember("tag");
  // The handlers act on the session and its clients; once the session is
  // gone (its link fails every stored request as it closes) they are dropped.
  const Json::Value asked = request;
  const std::weak_ptr<SessionImpl> weak = weak_from_this();
  JSON::Connection::PacketHandler ack;
  if (on_ack) {
    ack = [weak, asked, on_ack](const Json::Value& answer) {
      if (const auto alive = weak.lock()) on_ack(AsAnswerTo(asked, answer));
    };
  }
  JSON::Connection::PacketHandler response = [weak, asked, on_response](const Json::Value& answer) {
    const auto alive = weak.lock();
    if (on_response && alive) on_response(AsAnswerTo(asked, answer));
  };
  JSON::Connection::ErrorHandler failure = [weak, asked, on_failure](const std::string& error,
                                                                     const Json::Value& answer) {
    const auto alive = weak.lock();
    if (on_failure && alive) on_failure(error, AsAnswerTo(asked, answer));
  };
  link->SendRequest(outgoing, std::move(ack), std::move(response), std::move(failure));
  return true;
}

SessionImpl::CommandResult SessionImpl::OnMaster_hello(Json::Value& command) {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  TARVO_LOGGER(logger);
  has_errors(protocolv3::schema::Hello, command);
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  if (command["ping"].isIntegral() && link) link->SetPingInterval(command["ping"].asInt64(), true);
  if (command.isMember("proto")) {
    logger.Info("supported protocols: %s", JSON::ToString(command["proto"]).c_str());
    const ProtocolChoice choice = ChooseProtocol(command["proto"], supported_protocols_);
    if (choice.version) protocol_ = *choice.version;
    if (choice.refused || protocol_ < kLowestAcceptedProtocol) PostLogout("unsupported_protocol", true);
  }
  SendLogin();
  return std::nullopt;
}

void SessionImpl::SendLogin() {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  TARVO_LOGGER(logger);
  std::string hid = subsystems_.user->GetHid();
  if (hid.empty() && !SSL::GetSubjectEntry(subsystems_.user->GetIdent(), "description", hid)) hid.clear();
  if (hid.empty()) hid = Core::Tools::GetHardwareId();
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  if (!link) return;
  // From now on a change is remembered and sent in full after sign-in; the
  // login itself carries the lists as they are now.
  local_devices_->ClearPending();
  addresses_->ClearPending();

  Json::Value login(Json::objectValue);
  login["cmd"] = "login";
  login["email"] = subsystems_.user->GetEmail();
  login["hid"] = hid;
  login["app_ver"] = Core::Tools::GetAppVersion();
  login["os"]["name"] = Core::Tools::GetOSName();
  login["os"]["ver"] = Core::Tools::GetOSVersion();
  login["os"]["bits"] = Core::Tools::IsOS64Bit() ? 64 : 32;
  login["proto"] = protocol_;
  Json::Value& supported = login["supported"] = Json::Value(Json::arrayValue);
  for (const char* capability : kCapabilities) supported.append(capability);
  login["x_node"] = MakeNodeSnapshot();

  auto self = shared_from_this();
  link->SendRequest(
      login, [self](const Json::Value& answer) { self->Activate(answer); },
      [self](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Error("Failed to login: %s", error.c_str());
        if (error == "transport is dead") return;  // the link's failure reconnects
        self->PostLogout(error, error == "unsupported_protocol");
      });
}

void SessionImpl::OnMasterConnectionFailure(const JSON::Connection* link, const boost::system::error_code& error) {
  TARVO_LOGGER(logger);
  logger.Warning("Master Server connection of Session '%s' closed with %d: %s", subsystems_.user->GetEmail().c_str(),
                 error.value(), error.message().c_str());
  if (terminating_) {
    logger.Warning("Session '%s' is terminating and won't reconnect", subsystems_.user->GetEmail().c_str());
    return;
  }
  // A link that was replaced or closed already has been dealt with; acting
  // on its late failure would tear down its successor.
  if (MasterConnection().get() != link) return;
  auto self = shared_from_this();
  subsystems_.loop->Post([self] {
    self->SetStatusFlag(SERVER_LOGGED, false);
    self->SetStatusFlag(SERVER_CONNECTED, false);
    self->Deactivate();
    self->ScheduleConnectToMaster(self->subsystems_.timings.reconnect_delay_ms);
  });
}

bool SessionImpl::MasterConnectionChecker() {
  TARVO_CHECK_ON_LOOP(subsystems_.loop);
  TARVO_LOGGER(logger);
  if (IsActivated()) return true;
  logger.Warning(
      "Sessions '%s' connection to Master Server was established some time ago but we still haven't logged in. "
      "Deactivating and reconnecting...",
      subsystems_.user->GetEmail().c_str());
  Deactivate();
  return ScheduleConnectToMaster(subsystems_.timings.reconnect_delay_ms);
}

}  // namespace tarvo
