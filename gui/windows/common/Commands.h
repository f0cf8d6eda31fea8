#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gui/windows/common/CommandManager.h"

// The commands the desktop client sends to the service. Each builds its
// request, turns the answer into a result for the service link and says
// what a time-out means. Fields are set before the command is sent and only
// read afterwards.
namespace tarvo::control {

// "command", "tag", "error", "id_connection", "id_invite", "id_comp" from
// "cmd", "tag", "err", "cid", "invid", "nid" when present.
Json::Value ConvertAnswer(const Json::Value& answer);
// The client's proxy layout to the service's "settings"/"auth" and back.
Json::Value ProxySettingsToService(const Json::Value& client);
Json::Value ProxySettingsFromService(const Json::Value& service);

// A command that ends a request of the service link: the answer goes to
// OnCommandFinished, a time-out to OnCommandTimeout.
class CRequestCommand : public CCommandWithManager {
 public:
  CRequestCommand(CCommandManager* manager, std::string cmd, int default_timeout_ms, int32_t request_id)
      : CCommandWithManager(manager), cmd_(std::move(cmd)), default_timeout_ms_(default_timeout_ms),
        request_id_(request_id) {}

  Json::Value BuildRequest(const std::string& tag) override;
  void OnAnswer(const ConnectionPtr& connection, const Json::Value& message) override;
  int GetTimeoutMs() override { return default_timeout_ms_; }
  void OnTimeout() override;

  // The request's own members beside "cmd" and "tag".
  Json::Value members{Json::objectValue};

 protected:
  // True when the standard handling reached the service link.
  bool FinishRequest(const Json::Value& message);

 private:
  std::string cmd_;
  int default_timeout_ms_;
  int32_t request_id_;
};

class CConnectRemoteDevCommand : public CRequestCommand {
 public:
  CConnectRemoteDevCommand(CCommandManager* manager, std::shared_ptr<const ConnectParameters> parameters,
                           int32_t request_id)
      : CRequestCommand(manager, "connect_remote_dev", 300000, request_id), parameters_(std::move(parameters)) {}
  Json::Value BuildRequest(const std::string& tag) override;

 private:
  std::shared_ptr<const ConnectParameters> parameters_;
};

class CSetDevNameCommand : public CRequestCommand {
 public:
  CSetDevNameCommand(CCommandManager* manager, int32_t request_id)
      : CRequestCommand(manager, "set_dev_name", 60000, request_id) {}
  void OnAnswer(const ConnectionPtr& connection, const Json::Value& message) override;
};

class CSetCompNameCommand : public CRequestCommand {
 public:
  CSetCompNameCommand(CCommandManager* manager, std::string node_id, std::string name, int32_t request_id)
      : CRequestCommand(manager, "node_set_name", 60000, request_id), node_id_(std::move(node_id)),
        name_(std::move(name)) {}
  void OnAnswer(const ConnectionPtr& connection, const Json::Value& message) override;

 private:
  std::string node_id_;
  std::string name_;
};

class CSetProxySettingsCommand : public CRequestCommand {
 public:
  CSetProxySettingsCommand(CCommandManager* manager, std::shared_ptr<const ProxySettings> proxy, int32_t request_id)
      : CRequestCommand(manager, "set_proxy_settings", 60000, request_id), proxy_(std::move(proxy)) {}
  Json::Value BuildRequest(const std::string& tag) override;

 private:
  std::shared_ptr<const ProxySettings> proxy_;
};

// A command of no request: the chat sends (no time-out, no result).
class CPlainCommand : public CCommandWithManager {
 public:
  CPlainCommand(CCommandManager* manager, std::string cmd, Json::Value members)
      : CCommandWithManager(manager), cmd_(std::move(cmd)), members_(std::move(members)) {}
  Json::Value BuildRequest(const std::string& tag) override;

 private:
  std::string cmd_;
  Json::Value members_;
};

class CGetProxySettingsCommand : public CPlainCommand {
 public:
  explicit CGetProxySettingsCommand(CCommandManager* manager)
      : CPlainCommand(manager, "get_proxy_settings", Json::Value(Json::objectValue)) {}
  void OnAnswer(const ConnectionPtr& connection, const Json::Value& message) override;
  int GetTimeoutMs() override { return 60000; }
};

class CGetLocalListDevCommand : public CPlainCommand {
 public:
  explicit CGetLocalListDevCommand(CCommandManager* manager)
      : CPlainCommand(manager, "get_local_list_dev", Json::Value(Json::objectValue)) {}
  void OnAnswer(const ConnectionPtr& connection, const Json::Value& message) override;
  int GetTimeoutMs() override { return 5000; }
  // The service is silent on channel 2 until it answers again.
  void OnTimeout() override;
};

class CSetCertificateCommand : public CPlainCommand {
 public:
  CSetCertificateCommand(CCommandManager* manager, Json::Value members, int32_t id,
                         CCommandManager::CertificateAnswer on_answer, CCommandManager::CertificateTimeout on_timeout)
      : CPlainCommand(manager, "set_certificate", std::move(members)), id_(id), on_answer_(std::move(on_answer)),
        on_timeout_(std::move(on_timeout)) {}
  void OnAnswer(const ConnectionPtr& connection, const Json::Value& message) override;
  int GetTimeoutMs() override { return 60000; }
  void OnTimeout() override;

 private:
  int32_t id_;
  CCommandManager::CertificateAnswer on_answer_;
  CCommandManager::CertificateTimeout on_timeout_;
};

}  // namespace tarvo::control
