#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gui/windows/controller/ControllerHost.h"
#include "gui/windows/controller/RequestRegistry.h"

namespace tarvo::gui {

// The controller's part that sends the user's commands to the service and
// carries out their results: each accepted request is remembered with its
// device (whose row shows the pending action) or its callback, and its
// "command_result" event clears the action, stores what changed, or shows
// what went wrong. The commands are sent on the window thread and check
// it. A result comes on the link's thread, or on the window thread when
// it overtook the store of its request and is replayed from there; what it
// shows it queues for the window thread. Owned by the controller through a
// shared pointer: queued window work holds a weak one and does nothing once
// the part is gone.
class ServiceCommands : public std::enable_shared_from_this<ServiceCommands> {
 public:
  using ResultCallback = RequestRegistry::ResultCallback;

  // `host` outlives the part.
  explicit ServiceCommands(ControllerHost& host);
  ~ServiceCommands();
  ServiceCommands(const ServiceCommands&) = delete;
  ServiceCommands& operator=(const ServiceCommands&) = delete;

  // Commands to the service: true when sent. Window thread.
  bool LockDevice(const DevicePtr& device, bool unlock, bool shared);
  bool SetDisconnectTimeout(const DevicePtr& device, int seconds);
  bool SetDeviceDescription(const DevicePtr& device, const std::string& text);
  // An empty `compression` takes the user's default ("no" for serial ports).
  bool ConnectDevice(const DevicePtr& device, const std::string& compression);
  bool DisconnectDevice(const DevicePtr& device);
  bool DisconnectConnection(const DevicePtr& device, const std::string& connection_id);
  bool ChangeConnectionParameters(const DevicePtr& device, const Json::Value& parameters);
  bool ForgetConnection(const DevicePtr& device);
  bool SetComportName(const DevicePtr& device, const std::string& name);
  // False, and no request, for a bad address or one already invited (the
  // user is told).
  bool AddInvite(const DevicePtr& device, const std::string& email);
  bool AcceptInvite(const DevicePtr& device, const std::string& invite_id);
  bool DeleteInvite(const DevicePtr& device, const std::string& invite_id);
  bool SetComputerName(const std::string& node_id, const std::string& name);
  bool LogoutComputer(const std::string& node_id, ResultCallback callback);
  bool SetProxySettings(const Json::Value& proxy, ResultCallback callback);
  bool LoginComputer(const std::string& email, const std::string& password);
  bool LoginComputerByToken(const std::string& token);
  bool RequestServerVersion(ResultCallback callback);
  // Offline only: the service drops every connection of this computer.
  bool DisconnectAll();
  // Asks, as a modal step, whether to disconnect every remote device in
  // use, then disconnects those in use at the answer.
  void DisconnectAllRemoteDevices();
  void ConfirmDisconnectAllRemoteDevices();

  // The missing-driver box for a device of the node (empty: no name), then
  // the main window comes back. Window thread.
  void ShowNoDriverError(bool usb, const std::string& node_id);

  // A window-thread task that does nothing once this part, and with it the
  // controller that owns it, is gone: the task holds a weak reference.
  CTaskManager::Task WhileAlive(std::function<void(ServiceCommands&)> task);

  // A "command_result" event. The link's thread, or the window thread for
  // a replayed result.
  void OnDllEvent_CommandResult(const Json::Value& event);

 private:
  using ResultHandler =
      std::function<void(int id, const std::string& status, const Json::Value& parameters, const Json::Value& result)>;

  void RegisterCommandResultHandlers();

  bool RememberDeviceRequest(int32_t request_id, const DevicePtr& device, int action);
  void RememberRequest(int32_t request_id, RequestRegistry::Pending pending);
  // The remembered entry of a result, or none (then the result is parked
  // and replayed when its request is stored).
  std::optional<RequestRegistry::Pending> TakePending(int id, const std::string& status, const Json::Value& parameters,
                                                      const Json::Value& result, const ResultHandler& handler);
  IModel& Model() const { return *host_.GetModel(); }
  DevicePtr FindItemInfo(const std::string& id) const;
  std::string GetItemName(const std::string& id, const std::string& fallback) const;
  void ShowInfo(const std::u16string& text);
  void ShowDuplicateInvite(const std::string& email, const std::string& status);
  // Clears the device's error row; false, with an error row, when the
  // device has no such invitation.
  bool CheckInvite(const DevicePtr& device, const std::string& invite_id);

  // Result handlers.
  void OnCommandResult_Device(int id, const std::string& status, const Json::Value& parameters,
                              const Json::Value& result, const std::string& command);
  void OnCommandResult_SetComputerName(int id, const std::string& status, const Json::Value& parameters,
                                       const Json::Value& result);
  void OnCommandResult_Callback(int id, const std::string& status, const Json::Value& parameters,
                                const Json::Value& result, const std::string& command);
  void OnCommandResult_Login(const std::string& status, const Json::Value& result, bool by_email);
  void OnConnectDeviceExecuted_Error(const std::string& id, const std::string& code);
  void OnDisconnectDeviceExecuted_Error(const std::string& id, const std::string& code);
  void OnChangeConnectionParametersExecuted_Error(const std::string& id);
  void OnForgetConnectionExecuted_Error(const std::string& id);
  void OnSetComportNameExecuted_Error(const std::string& id);
  void OnAddInviteExecuted(const std::string& id, const std::string& invite_id, const std::string& email);
  void OnAddInviteExecutedError(const std::string& id, const std::string& email, const std::string& code);
  void OnDelInviteExecuted(const std::string& id, const std::string& invite_id);
  void OnDelInviteExecutedError(const std::string& id);
  void OnAcceptInviteExecuted(const std::string& id, const std::string& invite_id);
  void OnAcceptInviteExecutedError(const std::string& id, const std::string& code);
  // An answered invite change: the tree gets the invite (or loses it with
  // no status), the action completes and the text shows the address. No
  // device: only the action is cleared.
  void FinishInviteChange(const DevicePtr& device, const std::string& id, const std::string& invite_id,
                          const std::optional<std::string>& status, int text_id);
  void StoreInvite(const std::string& id, const std::string& invite_id, const std::optional<InviteRecord>& invite);
  void ShowInviteUserNotFound(const std::string& email);
  // The name recorded with the device's pending action, then cleared.
  std::string TakeActionName(const std::string& id);
  void AddOperationError(const std::string& id, const std::u16string& second);

  ControllerHost& host_;
  // Filled in the constructor, read only after it.
  std::map<std::string, ResultHandler> result_handlers_;
  RequestRegistry requests_;
};

}  // namespace tarvo::gui
