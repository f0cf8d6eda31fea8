#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/Core/Clock.h"
#include "common/Core/DelegateGate.h"
#include "common/Core/WorkLoop.h"
#include "common/Session/Chat/ChatHistory.h"
#include "common/Session/ChatManager.h"

namespace tarvo {

// The chat manager: one chat per peer node with its opener (the
// "chat_open" request, its time-outs and retries), its channel and its
// history. The chat records and their histories live as long as the
// manager. The state machine is in ChatManagerImpl.cpp, the reading of a
// channel and the handling of its messages in ChatChannel.cpp.
class ChatManagerImpl : public Session::ChatManager, public std::enable_shared_from_this<ChatManagerImpl> {
 public:
  // Opener states.
  enum OpenerState : int { kIdle = 0, kRequesting = 1, kAccepted = 2, kFailed = 3, kCantChat = 4, kWaiting = 5 };
  // Channel states.
  enum ChannelState : int { kNoChannel = 0, kHandshake = 1, kReady = 2, kWrongProto = 3 };

  // Delays of the opener, in milliseconds.
  static constexpr uint64_t kRequestTimeoutMs = 30 * 1000;
  static constexpr uint64_t kAcknowledgedTimeoutMs = 2 * 60 * 1000;
  static constexpr uint64_t kRetryDelayMs = 10 * 1000;
  static constexpr int kMaxAttempts = 3;
  // How long Terminate waits for the calls into the delegate under way.
  static constexpr std::chrono::milliseconds kStopWait{2000};

  static std::shared_ptr<ChatManagerImpl> Create(std::shared_ptr<Core::Clock> clock = Core::Clock::System(),
                                                 size_t history_limit = chat::History::kDefaultLimit,
                                                 std::chrono::milliseconds stop_wait = kStopWait);

  // Session::ChatManager
  bool Launch(std::weak_ptr<Delegate> delegate) override;
  void Terminate() override;
  bool Gui_OpenChat(const std::string& nid) override;
  bool Gui_SendMsg(const std::string& nid, const std::string& mid, const std::string& text) override;
  bool Gui_AckMsg(const std::string& nid, const std::string& mid, const std::string& st) override;
  bool Gui_GetChatHistory(const std::string& nid, std::string& status, Json::Value& history) override;
  void Node_StatusChanged(const std::string& nid, const std::string& status) override;
  bool Channel_HasEstablished(const std::string& nid, std::shared_ptr<IO::Transport> transport) override;

  // What a test may look at: the opener's state and the chat's status
  // word; -1 and "" when there is no chat.
  int GetOpenerState(const std::string& nid);
  std::string GetStatus(const std::string& nid);

 private:
  struct Opener {
    bool need_chat = false;
    int attempts = 0;
    int state = kIdle;
    std::atomic<int> req_id = 0;
    Core::WorkLoop::Handle timer = 0;
  };
  struct Channel {
    std::shared_ptr<IO::Transport> transport;
    int state = kNoChannel;
    bool peer_hello_accepted = false;  // we accepted the peer's request
    bool own_hello_ok = false;         // the peer answered ours with "OK"
    // Ready, but the messages still unacknowledged have not been offered on
    // this channel yet; a new message waits for that offer and leaves with it.
    bool offer_due = false;
    std::string tag_prefix;
    uint64_t tag_counter = 0;
  };
  struct Chat {
    Chat(std::string node_id, size_t history_limit) : nid(std::move(node_id)), history(history_limit) {}
    std::string nid;
    std::string status = "idle";
    std::string node_status;
    Opener opener;
    Channel channel;
    chat::History history;
    // Held from choosing what to send until it is handed to the channel, so
    // the messages a handshake offers again and one the user writes at that
    // moment leave in the order they were written. Taken before `lock_`.
    std::mutex send_lock;

    bool IsReady() const;
    std::string NextTag();
  };
  using ChatPtr = std::shared_ptr<Chat>;
  using Transport = std::shared_ptr<IO::Transport>;

  using DelegateHold = Core::DelegateGate<Delegate>::Hold;

  ChatManagerImpl(std::shared_ptr<Core::Clock> clock, size_t history_limit, std::chrono::milliseconds stop_wait);

  ChatPtr FindChat(const std::string& nid);
  ChatPtr FindOrCreateChat(const std::string& nid);
  // Derives the status word and tells the clients when it changed. Takes
  // the lock itself.
  void UpdateChat(const ChatPtr& chat);
  // Fetches the node's status word when the chat has none, outside the
  // lock (the node table has a lock of its own).
  void FetchNodeStatus(const ChatPtr& chat);
  void ScheduleCheckStatus(const std::string& nid, int seconds);
  void ScheduleCheckStatus_Locked(const std::string& nid, int seconds);
  void CheckChatStatus(const std::string& nid);

  // Opener; `_Locked` ones run with the lock held.
  void Chat_NewAttemptAfterDelay_Locked(const ChatPtr& chat, int seconds);
  bool Chat_SetTimer_Locked(const ChatPtr& chat, uint64_t milliseconds, Core::WorkLoop::Function operation);
  void Chat_CancelTimer_Locked(const ChatPtr& chat);
  // State 1 with a new request number and its time-out; the number.
  int StartRequest_Locked(const ChatPtr& chat);
  // Sends the request started by StartRequest_Locked; on failure the
  // opener fails and a check follows. Lock released.
  bool SendRequest(const ChatPtr& chat, int req_id);
  bool Master_SendChatOpen(const std::string& nid, int req_id);
  void Master_OnChatOpenAck(const std::string& nid, int req_id);
  void Master_OnChatOpenOk(const std::string& nid, int req_id);
  void Master_OnChatOpenError(const std::string& nid, const std::string& error, int req_id);
  void Master_NewConnectAttempt(const std::string& nid);

  // Channels (ChatChannel.cpp).
  void Channel_HasBroken(const std::string& nid, const Transport& transport, bool terminate);
  // Sends the own messages not yet acknowledged once the chat is ready.
  bool Channel_ResendPending(const std::string& nid);
  bool Channel_RecvNextHeader(const std::string& nid, const Transport& transport);
  void Channel_RecvHeader(const std::string& nid, const Transport& transport, const uint8_t* data, size_t size,
                          int error);
  void Channel_RecvDataEx(const std::string& nid, const Transport& transport, const uint8_t* data, size_t size,
                          int error, bool known);
  bool Channel_DecodeDataPacket(const std::string& nid, const Transport& transport, const uint8_t* data,
                                size_t size);
  bool Channel_OnHello(const std::string& nid, const Transport& transport, const Json::Value& message);
  bool Channel_OnHelloRequest(const std::string& nid, const Transport& transport, const Json::Value& message);
  bool Channel_OnHelloResponse(const std::string& nid, const Transport& transport, const std::string& err);
  bool Channel_OnChatMessage(const std::string& nid, const Transport& transport, const Json::Value& message);
  bool Channel_OnAckMessage(const std::string& nid, const Transport& transport, const Json::Value& message);
  // Sets one hello flag (or the wrong protocol) on the chat whose channel
  // is `transport`; false when the channel is not the chat's.
  bool Channel_SetHelloResult(const std::string& nid, const Transport& transport, bool peer_request, bool ok);

  std::string GetLocalNodeId();
  std::string GetNodeStatus(const std::string& nid);
  // The session loop the checks, the opener's timers and the account
  // server's answers run on; set by the first Launch.
  std::shared_ptr<Core::WorkLoop> BoundLoop();
  // Under the lock: the bound loop while a delegate is kept and the loop
  // is active, else none.
  std::shared_ptr<Core::WorkLoop> ActiveLoop_Locked();
  // Queues `notice` for the delegate on its loop; it reaches the delegate
  // kept now if that is still there when the notice runs.
  void PostNotice_Locked(std::function<void(Delegate&)> notice);
  void PostChatStatus_Locked(const std::string& nid, const std::string& status);
  void PostChatMessage_Locked(const std::string& nid, const chat::Message& message);
  std::weak_ptr<ChatManagerImpl> Weak() { return weak_from_this(); }

  const std::shared_ptr<Core::Clock> clock_;
  const size_t history_limit_;
  const std::chrono::milliseconds stop_wait_;
  // Calls into the session pass through it.
  Core::DelegateGate<Delegate> delegate_;
  std::mutex lock_;  // guards everything below and every chat record
  // The delegate's loop, taken at the first Launch and kept past Terminate:
  // a check drained by the loop as it stops still runs there, and the
  // session keeps its loop for its whole life.
  std::shared_ptr<Core::WorkLoop> loop_;
  std::map<std::string, ChatPtr> chats_;
};

}  // namespace tarvo
