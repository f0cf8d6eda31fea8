#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/Core/Clock.h"
#include "common/Core/WorkLoop.h"
#include "gui/windows/common/ManualEvent.h"
#include "gui/windows/common/ProxySettings.h"

namespace tarvo::JSON {
class Connection;
}

// The desktop client's end of the local control link: keeps a TLS link to
// the service's control endpoint ("gui_host", "gui_port") and reconnects by
// itself, tracks the link's state, holds the command manager, the client's
// requests and the queue of events for the client. Its timer, the
// connection's callbacks, the handlers, answers and time-outs run on its own
// loop "wl:dll"; the requests, queries and GetEvents run on the client's
// thread. One per process (TA_Initialize).
namespace tarvo::control {

class CCommandManager;
class CDllModel;
class CLoginFsm;
class IDllEvent;

// The numbers are fixed.
enum LinkState : int32_t {
  EPS_not_connected = 0,
  EPS_still_not_connected = 1,
  EPS_connected = 2,
  EPS_disconnected = 3,
  EPS_still_disconnected = 4,
  EPS_connected_but_dont_talking = 5,
  EPS_busy = 6,
};

// Always made in a shared pointer: account-server answers that come after
// it is gone find it by a weak reference.
class CDllController : public std::enable_shared_from_this<CDllController> {
 public:
  using EventCallback = void (*)();
  // (request or command id, result) of an account-server call.
  using HttpsCallback = std::function<void(int32_t id, const Json::Value& result)>;

  CDllController();
  ~CDllController();
  CDllController(const CDllController&) = delete;
  CDllController& operator=(const CDllController&) = delete;

  // The link. Start includes one blocking connection attempt on the
  // caller's thread; Start and Stop run once each.
  void Start();
  void Stop();
  void EnsureStarted();
  void SetModel(std::shared_ptr<CDllModel> model);
  std::shared_ptr<CDllModel> GetModel() const;
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() const;
  // Where the link reads the time and waits out its delays (the pipe timer,
  // the event fire, command time-outs, pacing); the system's unless a test
  // gives its own before Start.
  void SetClock(std::shared_ptr<Core::Clock> clock);
  std::shared_ptr<Core::Clock> GetClock() const;
  std::shared_ptr<CCommandManager> GetManager() const;
  std::shared_ptr<JSON::Connection> GetConnection() const;
  bool IsConnected() const { return GetConnection() != nullptr; }
  LinkState GetLinkState() const;
  // True when a connection exists or was made now.
  bool CheckPipe();
  // Traffic on `channel` (0 to 31) seen or missed.
  void OnServiceTalking(int channel, bool talking);

  // The event queue. It holds at most kMaxQueuedEvents: a client that
  // stops reading costs no more than that, and later events are dropped
  // (with a log line) until it reads again.
  static constexpr size_t kMaxQueuedEvents = 4096;
  bool PushEvent(std::shared_ptr<IDllEvent> event);
  // Any thread, the callback itself included: the callback is swapped
  // without waiting for a fire under way, which may still call the one
  // before.
  void SetEventCallback(EventCallback callback);
  void EnableEventCallback(bool enable);
  bool IsEventCallbackEnabled() const;
  // Up to `maximum` events (negative: all) as a compact JSON array, oldest
  // first; the empty text when none waits.
  std::string GetEvents(int maximum);
  bool PopEvent(Json::Value& event);
  void FillMiscInfo(Json::Value& object) const;
  std::string GetServerError() const;
  std::string GetAccountEmail() const;

  // Event sources: the model's callbacks and the notification handlers.
  void OnModelStatusChanged();
  void OnModelNodeChanged(const std::string& node_id);
  void OnAccountInfo(const std::string& email, const std::string& server);
  void OnBanners(const Json::Value& banners);
  void OnConnectionStatus(const Json::Value& record);
  void OnChatMessage(const Json::Value& message);
  void OnChatStatus(const Json::Value& message);
  void OnRequestLogin(const Json::Value& message);
  void OnRequiredSoftwareUpgrade();

  // The client's requests: each returns its request id, 0 when refused.
  int32_t ConnectDeviceAsync(const std::string& server_node_id, const std::string& device_id,
                             const Json::Value& options, int timeout);
  int32_t DisconnectDeviceAsync(const std::string& server_node_id, const std::string& device_id, int timeout);
  int32_t DisconnectConnectionAsync(const std::string& connection_id, int timeout);
  int32_t ChangeConnectionParametersAsync(const std::string& server_node_id, const std::string& device_id,
                                          const Json::Value& options, int timeout);
  int32_t ForgetConnectionAsync(const std::string& server_node_id, const std::string& device_id, int timeout);
  int32_t AddInviteAsync(const std::string& node_id, const std::string& device_id, const std::string& email,
                         int timeout);
  int32_t DelInviteAsync(const std::string& invite_id, int timeout);
  int32_t AcceptInviteAsync(const std::string& invite_id, int timeout);
  int32_t SetDeviceDescriptionAsync(const std::string& device_id, const std::string& description, int timeout);
  int32_t LockDeviceAsync(const std::string& device_id, bool locked, bool shared, int timeout);
  int32_t SetDisconnectTimeoutAsync(const std::string& device_id, int32_t disconnect_timeout, int timeout);
  int32_t SetComportNameAsync(const std::string& node_id, const std::string& device_id, const std::string& name,
                              int timeout);
  int32_t SetComputerNameAsync(const std::string& node_id, const std::string& name, int timeout);
  int32_t LogoutComputerAsync(const std::string& node_id, int timeout);
  int32_t SetProxySettingsAsync(const Json::Value& proxy, int timeout);
  int32_t ChatOpenToNodeAsync(const std::string& node_id, int timeout);
  int32_t DisconnectAllAsync();
  // Sign-in and account calls: these need no connection to the service.
  int32_t LoginComputerAsync(const std::string& email, const std::string& password, int timeout);
  int32_t LoginComputerByTokenAsync(const std::string& token, int timeout);
  int32_t ResetAllComputersAsync(const std::string& email, const std::string& password, int timeout);
  int32_t GetServerVersionAsync(int timeout);
  static bool CheckEmailPasswd(const std::string& email, const std::string& password);
  // Posts a signed form to the account server (setting "master_host", port
  // "8063"); `callback` gets the result on the link's loop. False when the
  // post could not start.
  bool SendHttpsRequest(const std::string& path, const std::map<std::string, std::string>& form, int32_t id,
                        HttpsCallback callback);
  std::shared_ptr<CLoginFsm> GetLoginFsm() const { return login_; }
  bool ChatSendMessage(const std::string& node_id, const std::string& message_id, const std::string& text);
  bool ChatAckMessage(const std::string& node_id, const std::string& message_id, const std::string& status);

  int32_t NextRequestId();
  // The request id after `id`: 1, 2, 3 ..., and 1 again after the largest
  // positive one (0 stands for a refused request).
  static int32_t RequestIdAfter(int32_t id);
  void OnCommandFinished(int32_t request_id, const Json::Value& result);
  void OnCommandTimeout(int32_t request_id);
  bool IsRequestPending(int32_t request_id);
  Json::Value TakeRequestRecord(int32_t request_id);
  bool GetProxySettings(Json::Value& out, int wait_ms);
  void ApplyProxySettings(const Json::Value& proxy);
  // Asks the service for its proxy settings again; GetProxySettings waits
  // for the answer.
  void RefreshProxySettings();

 private:
  // What a request sends with, copied at once.
  struct Sending {
    std::shared_ptr<JSON::Connection> connection;
    std::shared_ptr<CCommandManager> manager;
    std::shared_ptr<CDllModel> model;
  };

  void OnPipeTimer();
  void OnMessageFromPipe(const std::string& cmd, const std::string& tag, const Json::Value& message);
  void OnErrorFromPipe();
  void AdvanceOnFailure();
  // Checks shared by the requests: a connection, a manager and a model.
  bool CanSend(Sending& sending);
  int32_t MakeRequest(const std::string& name, int timeout, Json::Value parameters);
  int32_t FinishRequest(int32_t request_id, bool sent);
  std::string ResolveLocal(const std::string& node_id) const;
  void OnHTTPSResponse(const std::string& path, int32_t id, const HttpsCallback& callback, unsigned status,
                       const std::string& body);
  void OnHTTPSError(const std::string& path, int32_t id, const HttpsCallback& callback, const std::string& text);
  void PostResult(int32_t id, const HttpsCallback& callback, Json::Value result);
  void ScheduleFire();
  void DoFireCallback();
  bool HasPendingEvents();

  std::shared_ptr<CDllModel> model_;
  mutable std::mutex members_lock_;  // model_, connection_, manager_, loop_
  std::shared_ptr<JSON::Connection> connection_;
  std::shared_ptr<CCommandManager> manager_;
  mutable std::mutex state_lock_;
  LinkState link_state_ = EPS_not_connected;
  uint32_t silence_mask_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<Core::WorkLoop> loop_;
  std::shared_ptr<Core::Clock> clock_ = Core::Clock::System();
  int pipe_countdown_ = 0;

  // The event queue.
  std::mutex fire_lock_;  // held while the callback runs; only ever try-locked
  std::atomic<EventCallback> event_callback_{nullptr};
  std::mutex timer_lock_;  // pending_fire_
  Core::WorkLoop::Handle pending_fire_ = 0;
  int fire_count_ = 0;  // under fire_lock_
  // fire_pending_ to queue_, said_queue_full_ and the three texts below.
  mutable std::mutex queue_lock_;
  bool fire_pending_ = false;
  bool events_enabled_ = false;
  bool enabled_set_explicitly_ = false;
  // A waiting event with its name and id, read once when it was queued:
  // each push compares against every waiting one.
  struct WaitingEvent {
    std::string name;
    std::string id;
    std::shared_ptr<IDllEvent> event;
  };
  std::deque<WaitingEvent> queue_;
  bool said_queue_full_ = false;
  std::string account_email_;
  std::string server_version_;
  std::string server_error_;
  std::shared_ptr<CLoginFsm> login_;

  // The requests.
  std::mutex requests_lock_;
  std::map<int32_t, Json::Value> requests_;
  int32_t next_request_id_ = 1;

  ManualEvent proxy_settings_arrived_;
  mutable std::mutex proxy_lock_;
  std::shared_ptr<const ProxySettings> proxy_settings_;
};

}  // namespace tarvo::control
