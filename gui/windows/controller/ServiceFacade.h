#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The service link's flat functions as the controller calls them: UTF-8
// texts in, a request id out (0 = refused). The outcome of a request comes
// later as one "command_result" event. Any thread.
namespace tarvo::gui {

class IServiceFacade {
 public:
  using EventsReady = void (*)();
  virtual ~IServiceFacade() = default;

  virtual void Initialize() = 0;
  virtual void Finalize() = 0;
  virtual int32_t EnableEventCallback(int32_t enable) = 0;
  virtual int32_t SetEventCallback(EventsReady callback) = 0;
  // All waiting events as one JSON array text; false when none wait.
  virtual bool GetEvents(std::string& batch) = 0;

  virtual int32_t LockDevice(const std::string& node_id, const std::string& device_id, bool locked, bool shared) = 0;
  virtual int32_t SetDisconnectTimeout(const std::string& node_id, const std::string& device_id, int32_t seconds) = 0;
  virtual int32_t SetDeviceDescription(const std::string& node_id, const std::string& device_id,
                                       const std::string& description) = 0;
  virtual int32_t ConnectDevice(const std::string& node_id, const std::string& device_id,
                                const std::string& parameters) = 0;
  virtual int32_t DisconnectDevice(const std::string& node_id, const std::string& device_id) = 0;
  virtual int32_t DisconnectConnection(const std::string& connection_id) = 0;
  virtual int32_t ChangeConnectionParameters(const std::string& node_id, const std::string& device_id,
                                             const std::string& parameters) = 0;
  virtual int32_t ForgetConnection(const std::string& node_id, const std::string& device_id) = 0;
  virtual int32_t SetComportName(const std::string& node_id, const std::string& device_id,
                                 const std::string& name) = 0;
  virtual int32_t MakeInvite(const std::string& node_id, const std::string& device_id, const std::string& email) = 0;
  virtual int32_t AcceptInvite(const std::string& invite_id) = 0;
  virtual int32_t DelInvite(const std::string& invite_id) = 0;
  virtual int32_t SetComputerName(const std::string& node_id, const std::string& name) = 0;
  virtual int32_t LogoutComputer(const std::string& node_id) = 0;
  virtual int32_t SetProxySettings(const std::string& proxy_json) = 0;
  virtual int32_t LoginComputer(const std::string& email, const std::string& password) = 0;
  virtual int32_t LoginComputerByToken(const std::string& token) = 0;
  virtual int32_t DisconnectAll() = 0;
  // The chat: texts are UTF-8; each answers a request id, 0 when refused.
  virtual int32_t ChatOpenToNode(const std::string& node_id, int32_t timeout) = 0;
  virtual int32_t ChatSendMessage(const std::string& node_id, const std::string& message_id,
                                  const std::string& text) = 0;
  virtual int32_t ChatAckMessage(const std::string& node_id, const std::string& message_id,
                                 const std::string& status) = 0;
  virtual int32_t GetServerVersion() = 0;
};

// The facade over the link's exported functions.
std::shared_ptr<IServiceFacade> CreateServiceFacade();

}  // namespace tarvo::gui
