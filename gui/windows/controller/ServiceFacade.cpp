/*
 * Forwards the controller's calls to the link's exported functions and converts texts on the way:
 * UTF-8 becomes a BSTR variant going out, and the event batch comes back from UTF-16 to UTF-8. The
 * returned numbers are passed on unchanged, so a refusal reaches the caller as the 0 the link
 * gave. Nothing is remembered here; matching an id with its later result is the caller's work.
 */
#include "gui/windows/controller/ServiceFacade.h"

#include "gui/windows/common/Facade.h"
#include "platform/text/Unicode.h"

namespace tarvo::gui {
namespace {

// Every request leaves with the link's default time-out.
constexpr int32_t kDefaultTimeout = -1;

// A BSTR holds UTF-16, so the bytes are converted first; copied as they are, a non-ASCII device
// name would be garbled.
VARIANT Text(const std::string& utf8) { return platform::oleaut::MakeBstr(platform::text::Utf8ToUtf16(utf8)); }

// Has no fields, so threads that share one object share no state of this class, and two objects
// reach the same link.
class ServiceFacadeImpl : public IServiceFacade {
 public:
  void Initialize() override { TA_Initialize(); }
  void Finalize() override { TA_Finalize(); }
  int32_t EnableEventCallback(int32_t enable) override { return TA_EnableEventCallback(enable); }
  int32_t SetEventCallback(EventsReady callback) override { return TA_SetEventCallback(callback); }
  bool GetEvents(std::string& batch) override {
    VARIANT out;
    // `out` starts uninitialized and is read only after a non-zero answer. On zero the caller's
    // `batch` keeps its old text.
    if (TA_GetEvents(-1, &out) == 0) return false;
    batch = platform::text::Utf16ToUtf8(out.bstrVal);
    return true;
  }

  int32_t LockDevice(const std::string& node_id, const std::string& device_id, bool locked, bool shared) override {
    // The two flags are neighbours of the same type, so swapping them would still compile; the
    // order is locked, then shared.
    return TA_LockDeviceAsync(Text(node_id), Text(device_id), locked, shared, kDefaultTimeout);
  }
  int32_t SetDisconnectTimeout(const std::string& node_id, const std::string& device_id, int32_t seconds) override {
    // Two time-outs stand side by side: `seconds` is the setting for the device, the last argument
    // how long this request itself may take.
    return TA_SetDisconnectTimeoutAsync(Text(node_id), Text(device_id), seconds, kDefaultTimeout);
  }
  int32_t SetDeviceDescription(const std::string& node_id, const std::string& device_id,
                               const std::string& description) override {
    return TA_SetDeviceDescriptionAsync(Text(node_id), Text(device_id), Text(description), kDefaultTimeout);
  }
  int32_t ConnectDevice(const std::string& node_id, const std::string& device_id,
                        const std::string& parameters) override {
    // The parameters travel as finished text; nothing here parses or checks them.
    return TA_ConnectDeviceAsync(Text(node_id), Text(device_id), Text(parameters), kDefaultTimeout);
  }
  int32_t DisconnectDevice(const std::string& node_id, const std::string& device_id) override {
    return TA_DisconnectDeviceAsync(Text(node_id), Text(device_id), kDefaultTimeout);
  }
  int32_t DisconnectConnection(const std::string& connection_id) override {
    // Only the connection is named, with no node or device, so a caller that needs the device for
    // the result has to remember it under the request id.
    return TA_DisconnectConnectionAsync(Text(connection_id), kDefaultTimeout);
  }
  int32_t ChangeConnectionParameters(const std::string& node_id, const std::string& device_id,
                                     const std::string& parameters) override {
    return TA_ChangeConnectionParametersAsync(Text(node_id), Text(device_id), Text(parameters), kDefaultTimeout);
  }
  int32_t ForgetConnection(const std::string& node_id, const std::string& device_id) override {
    return TA_ForgetConnectionAsync(Text(node_id), Text(device_id), kDefaultTimeout);
  }
  int32_t SetComportName(const std::string& node_id, const std::string& device_id,
                         const std::string& name) override {
    return TA_SetComportNameAsync(Text(node_id), Text(device_id), Text(name), kDefaultTimeout);
  }
  int32_t MakeInvite(const std::string& node_id, const std::string& device_id, const std::string& email) override {
    return TA_MakeInviteAsync(Text(node_id), Text(device_id), Text(email), kDefaultTimeout);
  }
  int32_t AcceptInvite(const std::string& invite_id) override {
    // As with a single connection, the invitation's id stands alone and the device is not sent.
    return TA_AcceptInviteAsync(Text(invite_id), kDefaultTimeout);
  }
  int32_t DelInvite(const std::string& invite_id) override { return TA_DelInviteAsync(Text(invite_id), kDefaultTimeout); }
  int32_t SetComputerName(const std::string& node_id, const std::string& name) override {
    return TA_SetComputerNameAsync(Text(node_id), Text(name), kDefaultTimeout);
  }
  int32_t LogoutComputer(const std::string& node_id) override {
    return TA_LogoutComputerAsync(Text(node_id), kDefaultTimeout);
  }
  int32_t SetProxySettings(const std::string& proxy_json) override {
    // The caller has already written the settings as JSON text, which is passed on as one string.
    return TA_SetProxySettingsAsync(Text(proxy_json), kDefaultTimeout);
  }
  int32_t LoginComputer(const std::string& email, const std::string& password) override {
    return TA_LoginComputerAsync(Text(email), Text(password), kDefaultTimeout);
  }
  int32_t LoginComputerByToken(const std::string& token) override {
    return TA_LoginComputerByTokenAsync(Text(token), kDefaultTimeout);
  }
  // This link function takes no time-out, so the default constant doesn't apply here.
  int32_t DisconnectAll() override { return TA_DisconnectAllAsync(); }
  int32_t ChatOpenToNode(const std::string& node_id, int32_t timeout) override {
    // The caller's own time-out is used here instead of the default.
    return TA_ChatOpenToNodeAsync(Text(node_id), timeout);
  }
  int32_t ChatSendMessage(const std::string& node_id, const std::string& message_id,
                          const std::string& text) override {
    // Sending and acknowledging a message take no time-out; the message id is the caller's.
    return TA_ChatSendMessageAsync(Text(node_id), Text(message_id), Text(text));
  }
  int32_t ChatAckMessage(const std::string& node_id, const std::string& message_id,
                         const std::string& status) override {
    return TA_ChatAckMessageAsync(Text(node_id), Text(message_id), Text(status));
  }
  int32_t GetServerVersion() override { return TA_GetServerVersionAsync(kDefaultTimeout); }
};

}  // namespace

// Each call makes a new object. The shared pointer is created for the concrete class and so
// deletes it correctly through the interface.
std::shared_ptr<IServiceFacade> CreateServiceFacade() { return std::make_shared<ServiceFacadeImpl>(); }

}  // namespace tarvo::gui
