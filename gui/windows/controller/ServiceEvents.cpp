/*
 * Turns the service's parsed events into model changes, made at once on the link's thread, and
 * into window work handed to the task manager. Each handler first checks that it is off the window
 * thread, then takes what it needs from the event as values, because queued work can run after the
 * event is gone. The pipe state is kept between events so that a status event can tell a change
 * from a repeat. Connection events use the status still stored in the model for the same purpose,
 * so they read the model before they update it.
 */
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/controller/ActivityTypes.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ServiceEvents.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {
namespace {

// A text such as "1.5" counts as 0, since jsoncpp throws when a string is asked for a double.
double Number(const Json::Value& value) { return value.isNumeric() ? value.asDouble() : 0.0; }

// The activity of a connection that is made or ends.
std::string ConnectionText(bool done, bool ours, const std::string& client, const std::string& name) {
  // For a device of this computer the client is the subject of the sentence; for a remote one its
  // account becomes the owner. So done, not ours, client "c@x" and name "Key" give "connected to
  // <c@x>'s <Key>".
  const std::string device = "<" + name + ">";
  if (ours) {
    const std::string who = client.empty() ? "Node from our account" : "<" + client + ">";
    return who + (done ? " connected to " : " disconnected from ") + device;
  }
  const std::string whose = client.empty() ? "our account node's " : "<" + client + ">'s ";
  return std::string(done ? "connected to " : "disconnected from ") + whose + device;
}

}  // namespace

void ServiceEvents::OnDllEvent_LoginRequired(const Json::Value& event) {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  TARVO_LOGGER(logger);
  logger.Info("This computer is not logged to the system. Log in, please.");
  const std::string reason = JSON::MemberText(event, "server_error");
  host_.GetTaskManager()->RunOrQueue([pages = host_.GetPages(), reason] { pages->OnRequestLogin(reason); });
}

void ServiceEvents::OnDllEvent_StatusChanged(const Json::Value& event) {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  TARVO_LOGGER(logger);
  // jsoncpp's member access needs an object or null, so any other event is replaced by null and
  // ends in the error branch below.
  const Json::Value& st = event.isObject() ? event["status"] : Json::Value::nullSingleton();
  if (!st.isObject()) {
    logger.Info("Error: event status_changed has no data.");
    return;
  }
  // Set before the pipe word is looked at, so an event that reports a lost link still updates the
  // drivers. Only the exact word "OK" counts as working.
  host_.GetModel()->SetDriversWork(JSON::MemberText(st, "usb_driver") == "OK", JSON::MemberText(st, "serial_driver") == "OK");
  const int state = PipeStateFromString(JSON::MemberText(st, "pipe"));
  // The exchange stores the new state and returns the old one in a single step, so a repeated word
  // writes no activity and moves no page.
  if (pipe_state_.exchange(state) != state) {
    const bool connected = state == kPipeConnected;
    host_.GetModel()->AddActivity(connected ? kActivityNotice : kActivityLost,
                        connected ? "connected to service" : "disconnected from service");
    host_.GetTaskManager()->RunOrQueue([pages = host_.GetPages(), connected] { pages->OnServiceConnected(connected); });
    // A change to any state but connected ends here and leaves the event's server word unread.
    // Without a change the word is still read, as with a first "disconnected", which equals the
    // initial state.
    if (!connected) return;
  }
  const std::string server = JSON::MemberText(st, "server");
  if (server == "disconnected") {
    host_.GetModel()->AddActivity(kActivityLost, "disconnected from server");
    host_.GetModel()->SetOnline(0);
    // One task keeps the three steps in order. The manager is held weakly because a strong
    // reference inside its own queue would keep it alive.
    host_.GetTaskManager()->Queue([pages = host_.GetPages(), model = host_.GetModel(), manager = std::weak_ptr<CTaskManager>(host_.GetTaskManager())] {
      pages->GetPageContainer(false).SetFocus();
      model->ClearInvitesDevice();
      if (const auto held = manager.lock()) held->EndModal();
    });
  } else if (server == "connected") {
    host_.GetModel()->AddActivity(kActivityNotice, "connected to server");
    host_.GetModel()->SetOnline(1);
  } else if (server == "server_upgrade_required") {
    host_.GetTaskManager()->RunOrQueue([pages = host_.GetPages()] { pages->OnRequireSoftwareUpgrade(); });
  }
}

void ServiceEvents::OnDllEvent_ConnectionStatus(const Json::Value& event) {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  const std::string node_id = JSON::MemberText(event, "id_comp");
  const std::string device_id = JSON::MemberText(event, "id_device");
  const std::string connection_id = JSON::MemberText(event, "id_connection");
  const std::string status = JSON::MemberText(event, "status");
  const std::string auto_connect = JSON::MemberText(event, "service_auto_connect");
  if (const DevicePtr device = FindDeviceEntry(host_.GetModel(), MakeDeviceId(node_id, device_id))) {
    const auto connections = device->GetConnections();
    const auto connection = connections.find(connection_id);
    // An unknown connection id leaves the client empty, which the activity text words as a node of
    // our own account.
    const std::string client = connection == connections.end() ? std::string() : connection->second.email_client;
    // Read before SetConnectionStatus below: once the new status is stored, the two would be equal
    // and no activity would be written.
    const std::string previous = host_.GetModel()->GetConnectionStatus(device->GetId());
    if (status != previous && (status == "done" || status == "aborted")) {
      const bool ours = node_id == host_.GetModel()->GetLocalNodeId();
      host_.GetModel()->AddActivity(kActivityNotice, ConnectionText(status == "done", ours, client, device->GetName()));
    }
  }
  const Json::Value& stats = event.isObject() ? event["stats"] : Json::Value::nullSingleton();
  const double kbytes_in = stats.isObject() ? Number(stats["kbytes_in"]) : 0.0;
  const double kbytes_out = stats.isObject() ? Number(stats["kbytes_out"]) : 0.0;
  // Done for an unknown device or a repeated status too, since the traffic counters can differ
  // while the status stays the same.
  host_.GetModel()->SetConnectionStatus(node_id, device_id, connection_id, status, auto_connect, kbytes_in, kbytes_out);
}

void ServiceEvents::OnDllEvent_MiscInfo(const Json::Value& event) {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  host_.GetModel()->SetAccountEmail(JSON::MemberText(event, "email"));
  host_.GetModel()->SetServerVersion(JSON::MemberText(event, "server_version"));
}

void ServiceEvents::OnDllEvent_Banner(const Json::Value& event) {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  if (event.isObject() && event.isMember("x_banners")) host_.GetModel()->SetBanners(event["x_banners"]);
}

void ServiceEvents::OnDllEvent_ChatStatus(const Json::Value& event) {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  TARVO_LOGGER(logger);
  const std::string node_id = JSON::MemberText(event, "nid");
  const std::string status = JSON::MemberText(event, "status");
  if (node_id.empty() || status.empty()) {
    logger.Debug("invalid event");
    return;
  }
  // The presence of "msg" decides, not its content: an empty array still goes on as a history.
  if (event.isMember("msg")) {
    host_.GetTaskManager()->Queue([chat = host_.Deps().chat, node_id, status, history = event["msg"]] {
      chat->SetChatStatusAndHistory(node_id, status, history);
    });
  } else {
    host_.GetTaskManager()->Queue([chat = host_.Deps().chat, node_id, status] { chat->SetChatStatus(node_id, status); });
  }
}

void ServiceEvents::OnDllEvent_ChatMessage(const Json::Value& event) {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  const std::string node_id = JSON::MemberText(event, "nid");
  if (node_id.empty() || !event.isMember("msg")) return;
  host_.GetTaskManager()->Queue([chat = host_.Deps().chat, node_id, message = event["msg"]] { chat->SetChatMessage(node_id, message); });
}

}  // namespace tarvo::gui
