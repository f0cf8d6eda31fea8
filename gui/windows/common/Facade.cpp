/*
 * Offers the client as flat C functions over one controller and one model for the whole process. A
 * typical call copies the shared controller pointer, starts the controller if needed, turns its
 * VARIANT arguments into UTF-8 text, checks them and passes them on. Requests return an id, or 0
 * when refused, and their outcome arrives later as an event read with TA_GetEvents; the getters
 * answer at once from the model, except that reading the proxy settings may wait. TA_Initialize
 * must come first, since without a controller the calls return 0 or -1, and TA_Finalize stops the
 * controller and lets both objects go.
 */
#include "gui/windows/common/Facade.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllModel.h"
#include "common/Net/https/HTTPSForm.h"
#include "gui/windows/common/TextFiles.h"
#include "gui/windows/utils/JsonText.h"

using tarvo::control::CDllController;
using tarvo::control::CDllModel;

namespace {

// These limits count UTF-8 bytes, not characters: 255 plain letters pass, while 128 letters of two
// bytes each make 256 and are refused.
constexpr size_t kMaxEmailBytes = 255;
constexpr size_t kMaxTextBytes = 255;  // descriptions, computer names
constexpr size_t kMaxSecretBytes = 128;  // passwords, tokens

// Guards just the two pointers below and is held only to copy, replace or clear them, not while
// the controller works.
std::mutex singletons_lock;
std::shared_ptr<CDllModel> model_singleton;
std::shared_ptr<CDllController> controller_singleton;

// Returns a copy of the pointer, so a call already under way keeps its controller alive even if
// TA_Finalize runs on another thread. It does not start the controller, which the callback setters
// rely on.
std::shared_ptr<CDllController> Controller() {
  std::lock_guard guard(singletons_lock);
  return controller_singleton;
}

// The controller, started, or empty before TA_Initialize.
std::shared_ptr<CDllController> Started() {
  auto controller = Controller();
  if (controller) controller->EnsureStarted();
  return controller;
}

// The ANSI code page of this build is UTF-8, so "text" and "UTF-8 text"
// read alike. Empty when the variant holds no string form.
std::optional<std::string> Text(const VARIANT& variant) {
  VARIANT converted;
  if (platform::oleaut::VariantChangeType(&converted, &variant, platform::oleaut::VT_BSTR) != platform::oleaut::S_OK) {
    return std::nullopt;
  }
  return tarvo::control::WideToUtf8(converted.bstrVal);
}

// The empty text gives null; text that is not JSON nothing.
std::optional<Json::Value> Options(const std::string& text) {
  // The null value reaches the controller as options that are not an object, which it treats as no
  // options given.
  if (text.empty()) return Json::Value();
  Json::Value value;
  if (!JsonFromString(text, value)) return std::nullopt;
  return value;
}

// Puts a text into the caller's VARIANT. The old content is released first, so the VARIANT must
// have been initialized before the call, and the caller frees the new string. A null out gives 0
// and writes nothing.
int32_t WriteResult(const std::string& text, VARIANT* out) {
  if (!out) return 0;
  platform::oleaut::VariantClear(out);
  *out = platform::oleaut::MakeBstr(tarvo::control::Utf8ToWide(EscapeNonAscii(text)));
  return 1;
}

// Callers test a request id against 0, so a negative value is turned into the same refusal: -1
// gives 0, 7 stays 7.
int32_t Clamp(int32_t id) { return id < 0 ? 0 : id; }

// This node goes by two names, the word "local" and its real id. Without a model only the word is
// recognized.
bool IsLocal(const std::shared_ptr<CDllController>& controller, const std::string& node_id) {
  const auto model = controller->GetModel();
  return node_id == "local" || (model && model->IsLocalNodeId(node_id));
}

// Returns 0 from the function that uses it, so it fits only where 0 means refusal; ListIds and
// TA_GetDevicesIds spell the check out because they need -1. It expands to two statements and must
// not follow an if without braces. The name becomes a const optional, read with a star, which is
// why texts that get wiped later are declared by hand.
#define TARVO_TEXT(name, variant) \
  const auto name = Text(variant); \
  if (!name) return 0

// A request that reads one text argument.
template <typename Call>
int32_t TextRequest(const VARIANT& argument, Call call) {
  // The local pointer keeps the controller alive while the call runs, so the lambda may take it by
  // reference. An empty text is passed on; only an argument without a string form ends here.
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(text, argument);
  return Clamp(call(*controller, *text));
}

// A request on a device of a node: the two ids as texts.
template <typename Call>
int32_t DeviceRequest(const VARIANT& node_id, const VARIANT& device_id, Call call) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(device, device_id);
  return Clamp(call(*controller, *node, *device));
}

// The same with JSON options: the empty text is none, other text must parse.
template <typename Call>
int32_t DeviceRequestWithOptions(const VARIANT& node_id, const VARIANT& device_id, const VARIANT& options, Call call) {
  return DeviceRequest(node_id, device_id,
                       [&](CDllController& controller, const std::string& node, const std::string& device) -> int32_t {
                         // Options are converted after both ids. Failing to convert and failing to
                         // parse end alike in an empty optional, so 0 is returned and the
                         // controller is not called.
                         const auto text = Text(options);
                         const auto parsed = text ? Options(*text) : std::nullopt;
                         return parsed ? call(controller, node, device, *parsed) : 0;
                       });
}

// An id listing by filter; -1 without a controller.
template <typename List>
int32_t ListIds(const VARIANT& filter, VARIANT* out, List list) {
  const auto controller = Started();
  if (!controller) return -1;
  // The three early exits differ: no controller and an unusable filter give -1, while a controller
  // without a model gives 0, like an empty listing.
  const auto model = controller->GetModel();
  if (!model) return 0;
  const auto text = Text(filter);
  if (!text) return -1;
  std::string ids;
  const int count = list(*model, *text, ids);
  // The list is written even when it is empty, so the caller does not keep an older one. The
  // result of the write is ignored: a caller that passes null for out still gets the count.
  WriteResult(ids, out);
  return count;
}

}  // namespace

// Builds both objects before taking the lock and publishes them together. The controller is not
// started here; the first call that goes through Started, or one of the callback setters, does
// that.
void TA_Initialize() {
  auto model = std::make_shared<CDllModel>();
  auto controller = std::make_shared<CDllController>();
  {
    std::lock_guard guard(singletons_lock);
    model_singleton = model;
    controller_singleton = controller;
  }
  controller->SetModel(model);
}

// Takes the controller out under the lock, so calls that begin from now on find none and are
// refused. Without a controller this does no harm.
void TA_Finalize() {
  std::shared_ptr<CDllController> controller;
  {
    std::lock_guard guard(singletons_lock);
    controller = std::move(controller_singleton);
  }
  // Stop runs with the lock released. An event callback that is calling one of these functions
  // needs the lock to finish, and holding it here while the loop is being stopped could block
  // both.
  if (controller) controller->Stop();
  controller.reset();
  std::lock_guard guard(singletons_lock);
  model_singleton.reset();
}

// An empty options text connects with the model's defaults. Text that is not JSON returns 0, and
// no connection is tried.
int32_t TA_ConnectDeviceAsync(VARIANT server_node_id, VARIANT device_id, VARIANT options, int32_t timeout) {
  return DeviceRequestWithOptions(server_node_id, device_id, options, [&](auto& c, auto& server, auto& device, auto& o) {
    return c.ConnectDeviceAsync(server, device, o, timeout);
  });
}

int32_t TA_DisconnectDeviceAsync(VARIANT server_node_id, VARIANT device_id, int32_t timeout) {
  return DeviceRequest(server_node_id, device_id,
                       [&](auto& c, auto& server, auto& device) { return c.DisconnectDeviceAsync(server, device, timeout); });
}

int32_t TA_DisconnectConnectionAsync(VARIANT connection_id, int32_t timeout) {
  return TextRequest(connection_id, [&](auto& c, auto& id) { return c.DisconnectConnectionAsync(id, timeout); });
}

// Gives 0 as well when the pair has no connection or the connection was not made by us; the
// controller checks both before it sends.
int32_t TA_ChangeConnectionParametersAsync(VARIANT server_node_id, VARIANT device_id, VARIANT options,
                                           int32_t timeout) {
  return DeviceRequestWithOptions(server_node_id, device_id, options, [&](auto& c, auto& server, auto& device, auto& o) {
    return c.ChangeConnectionParametersAsync(server, device, o, timeout);
  });
}

int32_t TA_ForgetConnectionAsync(VARIANT server_node_id, VARIANT device_id, int32_t timeout) {
  return DeviceRequest(server_node_id, device_id,
                       [&](auto& c, auto& server, auto& device) { return c.ForgetConnectionAsync(server, device, timeout); });
}

// The node may be "local", which the controller resolves. The email must have 1 to 255 bytes: 256
// is refused with a log line. An empty device id is not rejected here.
int32_t TA_MakeInviteAsync(VARIANT node_id, VARIANT device_id, VARIANT email, int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(device, device_id);
  TARVO_TEXT(address, email);
  TARVO_LOGGER(logger);
  if (address->empty()) {
    logger.Info("empty email");
    return 0;
  }
  if (address->size() > kMaxEmailBytes) {
    logger.Info("error: email is too long.");
    return 0;
  }
  return Clamp(controller->AddInviteAsync(*node, *device, *address, timeout));
}

int32_t TA_DelInviteAsync(VARIANT invite_id, int32_t timeout) {
  return TextRequest(invite_id, [&](auto& c, auto& id) { return c.DelInviteAsync(id, timeout); });
}

int32_t TA_AcceptInviteAsync(VARIANT invite_id, int32_t timeout) {
  return TextRequest(invite_id, [&](auto& c, auto& id) { return c.AcceptInviteAsync(id, timeout); });
}

// Only this computer's devices can be described. The request carries the device id alone, so
// without this check a call for another node would lose its node id and act on a local device of
// the same id. An empty description is let through.
int32_t TA_SetDeviceDescriptionAsync(VARIANT node_id, VARIANT device_id, VARIANT description, int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(device, device_id);
  TARVO_TEXT(text, description);
  TARVO_LOGGER(logger);
  if (!IsLocal(controller, *node)) {
    logger.Info("error: attempt to change device description for non-local device");
    return 0;
  }
  if (text->size() > kMaxTextBytes) {
    logger.Info("error: new device description is too long.");
    return 0;
  }
  return Clamp(controller->SetDeviceDescriptionAsync(*device, *text, timeout));
}

// The flags come as integers, and any value other than 0 counts as true. As with the description,
// the node id serves just for the local check and is not sent on.
int32_t TA_LockDeviceAsync(VARIANT node_id, VARIANT device_id, int32_t locked, int32_t shared, int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(device, device_id);
  if (!IsLocal(controller, *node)) {
    TARVO_LOGGER(logger);
    logger.Info("error: attempt to lock/unlock device for non-local device");
    return 0;
  }
  return Clamp(controller->LockDeviceAsync(*device, locked != 0, shared != 0, timeout));
}

// The first number is the setting to store for the device, the second the timeout of this request;
// swapping them would still compile.
int32_t TA_SetDisconnectTimeoutAsync(VARIANT node_id, VARIANT device_id, int32_t disconnect_timeout,
                                     int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(device, device_id);
  if (!IsLocal(controller, *node)) {
    TARVO_LOGGER(logger);
    logger.Info("error: attempt to set disconnect timeout for non-local device");
    return 0;
  }
  return Clamp(controller->SetDisconnectTimeoutAsync(*device, disconnect_timeout, timeout));
}

// The reverse of the device setters above: here the local node is refused, under either of its
// names, and the node id is sent on. The empty name skips validation. The controller checks the
// name again, so a change to the naming rule has to suit both places.
int32_t TA_SetComportNameAsync(VARIANT node_id, VARIANT device_id, VARIANT name, int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(device, device_id);
  TARVO_TEXT(text, name);
  TARVO_LOGGER(logger);
  if (IsLocal(controller, *node)) {
    logger.Info("error: attempt to set_comport_name for local device");
    return 0;
  }
  if (!text->empty() && tarvo::Core::Tools::ValidateName(*text) != tarvo::Core::Tools::kNameValid) {
    logger.Info("error: attempt to set_comport_name to invalid name");
    return 0;
  }
  return Clamp(controller->SetComportNameAsync(*node, *device, *text, timeout));
}

int32_t TA_SetComputerNameAsync(VARIANT node_id, VARIANT name, int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(text, name);
  // Both texts are required, and a missing one is refused without a log line, unlike a name that
  // is too long.
  if (node->empty() || text->empty()) return 0;
  if (text->size() > kMaxTextBytes) {
    TARVO_LOGGER(logger);
    logger.Info("error: new computer name is too long.");
    return 0;
  }
  return Clamp(controller->SetComputerNameAsync(*node, *text, timeout));
}

// An empty node text is stopped here, before the controller is asked. A list separated by commas
// is accepted as one text.
int32_t TA_LogoutComputerAsync(VARIANT node_id, int32_t timeout) {
  return TextRequest(node_id, [&](auto& c, auto& id) { return id.empty() ? 0 : c.LogoutComputerAsync(id, timeout); });
}

// Does not go through Options, so an empty text gets no special meaning and must get past the
// parser like any other. JSON that is not an object is still passed on, and the controller records
// it as an empty object.
int32_t TA_SetProxySettingsAsync(VARIANT proxy, int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(text, proxy);
  Json::Value parsed;
  if (!JsonFromString(*text, parsed)) return 0;
  return controller->SetProxySettingsAsync(parsed, timeout);
}

int32_t TA_ChatOpenToNodeAsync(VARIANT node_id, int32_t timeout) {
  return TextRequest(node_id, [&](auto& c, auto& id) { return c.ChatOpenToNodeAsync(id, timeout); });
}

// Despite the name it returns no request id: 1 means the message was handed on for sending, 0 that
// it was refused or not sent. The value must not be given to TA_IsRequestPending.
int32_t TA_ChatSendMessageAsync(VARIANT node_id, VARIANT message_id, VARIANT text) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(message, message_id);
  TARVO_TEXT(body, text);
  return controller->ChatSendMessage(*node, *message, *body) ? 1 : 0;
}

// Returns 1 or 0 in the same way as TA_ChatSendMessageAsync; an empty status is refused along with
// empty ids.
int32_t TA_ChatAckMessageAsync(VARIANT node_id, VARIANT message_id, VARIANT status) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(message, message_id);
  TARVO_TEXT(state, status);
  return controller->ChatAckMessage(*node, *message, *state) ? 1 : 0;
}

int32_t TA_DisconnectAllAsync() {
  const auto controller = Started();
  return controller ? Clamp(controller->DisconnectAllAsync()) : 0;
}

int32_t TA_LoginComputerAsync(VARIANT email, VARIANT password, int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(address, email);
  // Not const, because the text is overwritten at the end. From here on there is one exit: the
  // outcomes are gathered in result, so that a refused login reaches the wipe too.
  auto secret = Text(password);
  if (!secret) return 0;
  int32_t result = 0;
  if (!address->empty() && !secret->empty()) {
    if (address->size() > kMaxEmailBytes || secret->size() > kMaxSecretBytes) {
      TARVO_LOGGER(logger);
      logger.Info("error: email or password is too long.");
    } else {
      result = controller->LoginComputerAsync(*address, *secret, timeout);
    }
  }
  // Comes after the login call, which still reads the text; wiping any earlier would send an
  // emptied password.
  tarvo::Net::WipeText(*secret);
  return result;
}

int32_t TA_LoginComputerByTokenAsync(VARIANT token, int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  auto key = Text(token);
  if (!key) return 0;
  int32_t result = 0;
  // The log line gives the length and not the token itself. An empty token matches neither branch
  // and returns 0 without a log line.
  if (key->size() > kMaxSecretBytes) {
    TARVO_LOGGER(logger);
    logger.Info("error: token key is too long (%d).", static_cast<int>(key->size()));
  } else if (!key->empty()) {
    result = controller->LoginComputerByTokenAsync(*key, timeout);
  }
  tarvo::Net::WipeText(*key);
  return result;
}

int32_t TA_ResetAllComputersAsync(VARIANT email, VARIANT password, int32_t timeout) {
  const auto controller = Started();
  if (!controller) return 0;
  TARVO_TEXT(address, email);
  auto secret = Text(password);
  if (!secret) return 0;
  const int32_t result =
      address->empty() || secret->empty() ? 0 : Clamp(controller->ResetAllComputersAsync(*address, *secret, timeout));
  // The result is computed first, since the request needs the password; the wipe then runs whether
  // the request was made or refused.
  tarvo::Net::WipeText(*secret);
  return result;
}

int32_t TA_GetServerVersionAsync(int32_t timeout) {
  const auto controller = Started();
  return controller ? Clamp(controller->GetServerVersionAsync(timeout)) : 0;
}

// Uses Controller and not Started so that the callback is in place before the loop runs and can
// report the very first events. A null callback is accepted and returns 1; it also turns events
// off, unless they were enabled explicitly.
int32_t TA_SetEventCallback(void (*callback)()) {
  const auto controller = Controller();
  if (!controller) return 0;
  controller->SetEventCallback(callback);
  controller->EnsureStarted();
  return 1;
}

int32_t TA_EnableEventCallback(int32_t enable) {
  const auto controller = Controller();
  if (!controller) return 0;
  // Set before the start for the same reason as the callback: events made while starting already
  // follow the new setting. An explicit enable also survives a later null callback.
  controller->EnableEventCallback(enable != 0);
  controller->EnsureStarted();
  return 1;
}

// Takes events out of the queue, oldest first, so a batch is not delivered twice. With five
// waiting, a maximum of 2 returns the first two and leaves three; -1 takes them all. When nothing
// waits it returns 0 and leaves out as it was.
int32_t TA_GetEvents(int32_t maximum, VARIANT* out) {
  const auto controller = Started();
  if (!controller) return 0;
  const std::string events = controller->GetEvents(maximum);
  if (events.empty()) return 0;
  WriteResult(events, out);
  return 1;
}

// May block the calling thread until the service has answered: up to wait_ms, or ten seconds when
// that is below 1. It returns 0 at once when there is no connection.
int32_t TA_GetProxySettings(VARIANT* out, int32_t wait_ms) {
  const auto controller = Started();
  if (!controller) return 0;
  Json::Value proxy;
  if (!controller->GetProxySettings(proxy, wait_ms)) return 0;
  return WriteResult(tarvo::Core::JsonText::WriteCompact(proxy), out);
}

int32_t TA_GetDefaultConnectParams(VARIANT* out) {
  const auto controller = Started();
  const auto model = controller ? controller->GetModel() : nullptr;
  if (!model) return 0;
  const std::string text = model->GetDefaultConnectParams();
  return text.empty() ? 0 : WriteResult(text, out);
}

// Passes the text on unparsed; the model judges it, and 0 reports its refusal as well as a missing
// model.
int32_t TA_SetDefaultConnectParams(VARIANT json) {
  const auto controller = Started();
  const auto model = controller ? controller->GetModel() : nullptr;
  if (!model) return 0;
  TARVO_TEXT(text, json);
  return model->SetDefaultConnectParams(*text) ? 1 : 0;
}

int32_t TA_IsReady() {
  const auto controller = Started();
  const auto model = controller ? controller->GetModel() : nullptr;
  return model && model->IsReady() ? 1 : 0;
}

int32_t TA_GetStatus(VARIANT* out) {
  const auto controller = Started();
  const auto model = controller ? controller->GetModel() : nullptr;
  if (!model) return 0;
  const std::string status = model->GetStatusText();
  return status.empty() ? 0 : WriteResult(status, out);
}

int32_t TA_GetComputersIds(VARIANT filter, VARIANT* out) {
  return ListIds(filter, out, [](CDllModel& model, auto& text, auto& ids) { return model.GetComputersIds(text, &ids); });
}

int32_t TA_GetInvitesIds(VARIANT filter, VARIANT* out) {
  return ListIds(filter, out, [](CDllModel& model, auto& text, auto& ids) { return model.GetInvitesIds(text, &ids); });
}

// This computer and the others are kept apart in the model, so the node id decides which getter is
// asked. An empty answer gives 0 and leaves out untouched.
int32_t TA_GetComputer(VARIANT node_id, VARIANT* out) {
  const auto controller = Started();
  const auto model = controller ? controller->GetModel() : nullptr;
  if (!model) return 0;
  TARVO_TEXT(node, node_id);
  const std::string text =
      IsLocal(controller, *node) ? model->GetLocalComputerText() : model->GetRemoteComputerText(*node);
  return text.empty() ? 0 : WriteResult(text, out);
}

// Does not share ListIds because its results differ: a missing model gives -1 here, not 0.
int32_t TA_GetDevicesIds(VARIANT node_id, VARIANT* out) {
  const auto controller = Started();
  const auto model = controller ? controller->GetModel() : nullptr;
  if (!model) return -1;
  const auto node = Text(node_id);
  if (!node) return -1;
  std::string ids;
  const int count = IsLocal(controller, *node) ? model->GetLocalDeviceIds(&ids) : model->GetRemoteDeviceIds(*node, &ids);
  WriteResult(ids, out);
  // An empty list is reported as -1 and not as a count of 0, though out has already been set to
  // the empty text by then. A caller should therefore test for a value above 0.
  return ids.empty() ? -1 : count;
}

int32_t TA_GetDevice(VARIANT node_id, VARIANT device_id, VARIANT* out) {
  const auto controller = Started();
  const auto model = controller ? controller->GetModel() : nullptr;
  if (!model) return 0;
  TARVO_TEXT(node, node_id);
  TARVO_TEXT(device, device_id);
  // For the local node the device id alone is enough; for another node both ids are needed to find
  // the device.
  const std::string text = IsLocal(controller, *node) ? model->GetLocalDeviceText(*device)
                                                      : model->GetRemoteDeviceText(*node, *device);
  return text.empty() ? 0 : WriteResult(text, out);
}

int32_t TA_GetInvite(VARIANT invite_id, VARIANT* out) {
  const auto controller = Started();
  const auto model = controller ? controller->GetModel() : nullptr;
  if (!model) return 0;
  TARVO_TEXT(invite, invite_id);
  const std::string text = model->GetInviteText(*invite);
  return text.empty() ? 0 : WriteResult(text, out);
}

// Returns 0 for a finished, timed out or unknown request alike, so the outcome has to be read from
// the event.
int32_t TA_IsRequestPending(int32_t request_id) {
  const auto controller = Started();
  return controller && controller->IsRequestPending(request_id) ? 1 : 0;
}

// Goes through Started, so even this query starts the controller if it was not running yet.
int32_t TA_IsEventCallbackEnabled() {
  const auto controller = Started();
  return controller && controller->IsEventCallbackEnabled() ? 1 : 0;
}

int32_t TA_GetAccountEmail(VARIANT* out) {
  const auto controller = Started();
  if (!controller) return 0;
  // An empty address is returned as 0 with out left alone, so the caller can tell it from a real
  // one without reading the text.
  const std::string email = controller->GetAccountEmail();
  return email.empty() ? 0 : WriteResult(email, out);
}
