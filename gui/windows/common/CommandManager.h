#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/Core/Clock.h"
#include "common/Core/WorkLoop.h"
#include "gui/windows/common/Command.h"
#include "gui/windows/common/ProxySettings.h"

// Between the service link and its framed connection: gives each command a
// unique tag and keeps it pending until the first message with that tag, its
// time-out or CancelAll; dispatches the service's notifications by "cmd" on
// the link's loop; and sends at most one "get_local_list_dev" a second.
namespace tarvo::control {

class CDllController;

class CCommandManager : public std::enable_shared_from_this<CCommandManager> {
 public:
  using ConnectionPtr = ICommand::ConnectionPtr;
  using CommandPtr = std::shared_ptr<ICommand>;
  // Answer and time-out callables of "set_certificate".
  using CertificateAnswer = std::function<void(int32_t id, const Json::Value& result)>;
  using CertificateTimeout = std::function<void(int32_t id)>;

  // Registers the notification handlers; the link is set by the caller.
  static std::shared_ptr<CCommandManager> Create(CDllController* link);
  ~CCommandManager();
  CCommandManager(const CCommandManager&) = delete;
  CCommandManager& operator=(const CCommandManager&) = delete;

  // The controller clears it before it goes, so that late time-outs of
  // commands still held elsewhere report to nobody.
  void SetLink(CDllController* link) { link_ = link; }
  CDllController* link() const { return link_; }

  // Any thread. `timeout` below 0: the command's own; 0: none. Nothing is
  // sent or kept without a connection.
  void Send(const ConnectionPtr& connection, const CommandPtr& command, int timeout);
  // Posts the message to the link's loop; dropped when the loop is gone.
  void Parse(const ConnectionPtr& connection, const std::string& text);
  // Ends every pending command with OnTimeout, in tag order.
  void CancelAll();
  void RequestLocalDevices(const ConnectionPtr& connection);
  void SetTagNodeId(const std::string& node_id);
  std::string NextTag();
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() const;
  // The link's clock: its wall time and its delays.
  std::shared_ptr<Core::Clock> GetClock() const;
  void ReportTalking(int channel, bool talking);

  // The send operations (each true once handed to Send).
  bool SendConnectRemoteDev(const ConnectionPtr& c, std::shared_ptr<const ConnectParameters> parameters, int timeout,
                            int32_t request_id);
  bool SendDisconnectRemoteDev(const ConnectionPtr& c, const std::string& connection_id, int timeout,
                               int32_t request_id);
  bool SendChangeConnectionParameters(const ConnectionPtr& c, const std::string& connection_id,
                                      const Json::Value& parameters, int timeout, int32_t request_id);
  bool SendForgetConnection(const ConnectionPtr& c, const std::string& server_node_id, const std::string& device_id,
                            int timeout, int32_t request_id);
  bool SendAddInvite(const ConnectionPtr& c, const std::string& node_id, const std::string& device_id,
                     const std::string& email, int timeout, int32_t request_id);
  bool SendDelInvite(const ConnectionPtr& c, const std::string& invite_id, int timeout, int32_t request_id);
  bool SendAcceptInvite(const ConnectionPtr& c, const std::string& invite_id, int timeout, int32_t request_id);
  bool SendSetDevName(const ConnectionPtr& c, const std::string& device_id, const std::string& description,
                      int timeout, int32_t request_id);
  bool SendSetAccessDevice(const ConnectionPtr& c, const std::string& device_id, bool locked, bool shared,
                           int timeout, int32_t request_id);
  bool SendSetDisconnectTimeout(const ConnectionPtr& c, const std::string& device_id, int32_t disconnect_timeout,
                                int timeout, int32_t request_id);
  bool SendSetComportName(const ConnectionPtr& c, const std::string& node_id, const std::string& device_id,
                          const std::string& name, int timeout, int32_t request_id);
  bool SendSetCompName(const ConnectionPtr& c, const std::string& node_id, const std::string& name, int timeout,
                       int32_t request_id);
  bool SendDelComp(const ConnectionPtr& c, const std::string& node_id, int timeout, int32_t request_id);
  bool SendSetProxySettings(const ConnectionPtr& c, std::shared_ptr<const ProxySettings> proxy, int timeout,
                            int32_t request_id);
  bool SendChatOpenNode(const ConnectionPtr& c, const std::string& node_id, int timeout, int32_t request_id);
  bool SendDisconnectAll(const ConnectionPtr& c, int32_t request_id);
  bool SendChatMessage(const ConnectionPtr& c, const std::string& node_id, const std::string& message_id,
                       const std::string& text);
  bool SendChatMsgAck(const ConnectionPtr& c, const std::string& node_id, const std::string& message_id,
                      const std::string& status);
  bool SendGetProxySettings(const ConnectionPtr& c, int timeout);
  bool SendSetCertificate(const ConnectionPtr& c, const std::string& email, const std::string& certificate,
                          int timeout, int32_t id, CertificateAnswer on_answer, CertificateTimeout on_timeout);

 private:
  CCommandManager();
  void RegisterHandlers();
  void ParseInThread(const ConnectionPtr& connection, const std::string& text);
  void Dispatch(const ConnectionPtr& connection, const Json::Value& message, const std::string& text);
  void OnTagTimeout(const std::string& tag);
  bool SendMade(const ConnectionPtr& connection, CommandPtr command, int timeout);

  std::mutex lock_;
  std::map<std::string, CommandPtr> pending_;
  std::atomic<CDllController*> link_{nullptr};
  std::string tag_prefix_;
  std::string node_id_;
  std::map<std::string, CommandPtr> handlers_;
  CommandPtr default_notification_handler_;
  CommandPtr default_answer_handler_;
  int64_t last_device_list_request_ = 0;
  Core::WorkLoop::Handle deferred_device_list_ = 0;
};

}  // namespace tarvo::control
