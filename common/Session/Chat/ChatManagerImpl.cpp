/*
 * Decides when a chat with another node needs a channel, asks the master to open one, and sends
 * messages and acknowledgements over it. Events queue CheckChatStatus, which hands a chat in need
 * of a channel to the opener; the opener's timers and the master's answers move its state on, and
 * UpdateChat condenses opener, channel and node state into one status for the delegate. lock_
 * guards the chats and is not recursive: methods ending in _Locked need it held, while UpdateChat,
 * FetchNodeStatus and SendRequest take it themselves. Delegate calls made through DelegateHold
 * happen without it.
 */
#include "common/Session/Chat/ChatManagerImpl.h"

#include <utility>
#include <vector>

#include "common/Core/LoopCheck.h"
#include "common/Core/Logging.h"
#include "common/Net/Transport.h"
#include "common/Session/Chat/ChatFrames.h"

namespace tarvo {
namespace {

// The error that this class's own timers report. It matches none of the errors named in
// Master_OnChatOpenError, so a time-out takes the branch that tries again.
const char* const kTimeout = "@timeout";
// A chat whose last message is this recent is restored after its channel
// broke, even when nobody asked for it.
constexpr int64_t kActiveChatSeconds = 60;

}  // namespace

// The state alone is not enough: a transport may have closed while the state still says kReady.
bool ChatManagerImpl::Chat::IsReady() const {
  return channel.transport && channel.transport->IsOpen() && channel.state == kReady;
}

// Raises the counter first, so a prefix "p-" with the counter at 0 gives "p-1". Callers hold
// lock_, or two messages could get the same tag.
std::string ChatManagerImpl::Chat::NextTag() { return channel.tag_prefix + std::to_string(++channel.tag_counter); }

std::shared_ptr<ChatManagerImpl> ChatManagerImpl::Create(std::shared_ptr<Core::Clock> clock, size_t history_limit,
                                                         std::chrono::milliseconds stop_wait) {
  return std::shared_ptr<ChatManagerImpl>(new ChatManagerImpl(std::move(clock), history_limit, stop_wait));
}

// A null clock selects the system's, so clock_ is usable without a test everywhere below.
ChatManagerImpl::ChatManagerImpl(std::shared_ptr<Core::Clock> clock, size_t history_limit,
                                 std::chrono::milliseconds stop_wait)
    : clock_(clock ? std::move(clock) : Core::Clock::System()), history_limit_(history_limit), stop_wait_(stop_wait) {}

// --- Records and status ---------------------------------------------------

ChatManagerImpl::ChatPtr ChatManagerImpl::FindChat(const std::string& nid) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = chats_.find(nid);
  return found == chats_.end() ? nullptr : found->second;
}

ChatManagerImpl::ChatPtr ChatManagerImpl::FindOrCreateChat(const std::string& nid) {
  std::lock_guard<std::mutex> hold(lock_);
  // The lookup inserts an empty pointer for a new node, filled in under the same lock, so two
  // callers asking at once get the same record.
  ChatPtr& chat = chats_[nid];
  if (!chat) chat = std::make_shared<Chat>(nid, history_limit_);
  return chat;
}

// Gives -1 for a node without a chat. FindChat has to return before the lock is taken here, as it
// takes the same one.
int ChatManagerImpl::GetOpenerState(const std::string& nid) {
  const ChatPtr chat = FindChat(nid);
  std::lock_guard<std::mutex> hold(lock_);
  return chat ? chat->opener.state : -1;
}

std::string ChatManagerImpl::GetStatus(const std::string& nid) {
  const ChatPtr chat = FindChat(nid);
  std::lock_guard<std::mutex> hold(lock_);
  return chat ? chat->status : std::string();
}

std::string ChatManagerImpl::GetLocalNodeId() {
  const DelegateHold delegate(delegate_);
  return delegate ? delegate->GetNodeId() : std::string();
}

std::shared_ptr<Core::WorkLoop> ChatManagerImpl::BoundLoop() {
  std::lock_guard<std::mutex> hold(lock_);
  return loop_;
}

// An empty result means that no delegate could be asked, or that it had no status to give. While
// the session itself is offline the node counts as "off", whatever was known about it.
std::string ChatManagerImpl::GetNodeStatus(const std::string& nid) {
  const DelegateHold delegate(delegate_);
  if (!delegate) return {};
  if (!delegate->ChatIsOnline()) return "off";
  return delegate->ChatWantsNodeStatus(nid);
}

void ChatManagerImpl::FetchNodeStatus(const ChatPtr& chat) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!chat->node_status.empty()) return;
  }
  const std::string status = GetNodeStatus(chat->nid);
  std::lock_guard<std::mutex> hold(lock_);
  // Tested again because the lock was released while the delegate was asked: a status that
  // Node_StatusChanged stored meanwhile is newer and must stay.
  if (chat->node_status.empty()) chat->node_status = status;
}

// Works out the status in order of precedence and posts it only when it changed. An open, ready
// channel wins even over an offline node. For an online node a running or waiting request comes
// next, then the handshake, then kWrongProto before kCantChat. With node status "onl", no channel
// and a failed opener the result is "idle", which lets Gui_OpenChat start a request. Any node
// status other than "onl" and "off", the empty one included, gives "deleted".
void ChatManagerImpl::UpdateChat(const ChatPtr& chat) {
  TARVO_LOGGER(logger);
  FetchNodeStatus(chat);
  std::lock_guard<std::mutex> hold(lock_);
  const Opener& opener = chat->opener;
  const Channel& channel = chat->channel;
  std::string status;
  if (chat->IsReady()) {
    status = "ready";
  } else if (chat->node_status == "onl") {
    if (opener.state == kRequesting || opener.state == kWaiting) {
      status = "connecting";
    } else if (channel.state != kHandshake) {
      status = channel.state == kWrongProto ? "wrong_proto" : opener.state == kCantChat ? "cant_chat" : "idle";
    } else {
      // A channel that replaces a ready one keeps showing "ready" during
      // its handshake.
      status = chat->status == "ready" ? chat->status : "handshake";
    }
  } else if (chat->node_status == "off") {
    status = "offline";
  } else {
    status = "deleted";
  }
  logger.Debug("new_status=<%s> old_status=<%s> opener.state=%d channel.state=%d node_status=<%s>", status.c_str(),
               chat->status.c_str(), opener.state, channel.state, chat->node_status.c_str());
  if (!status.empty() && status != chat->status) {
    chat->status = status;
    PostChatStatus_Locked(chat->nid, status);
  }
}

std::shared_ptr<Core::WorkLoop> ChatManagerImpl::ActiveLoop_Locked() {
  // Asked under the lock, the delegate itself is not reached: a reference
  // taken to it here could be the last one to the session.
  if (delegate_.Weak().expired() || !loop_ || !loop_->IsActive()) return nullptr;
  return loop_;
}

void ChatManagerImpl::PostNotice_Locked(std::function<void(Delegate&)> notice) {
  const auto loop = ActiveLoop_Locked();
  if (!loop) return;
  // The weak reference is taken up only when the notice runs, so a queued notice does not keep the
  // session alive and does nothing once it is gone.
  loop->Post([delegate = delegate_.Weak(), notice = std::move(notice)] {
    if (const std::shared_ptr<Delegate> alive = delegate.lock()) notice(*alive);
  });
}

void ChatManagerImpl::PostChatStatus_Locked(const std::string& nid, const std::string& status) {
  PostNotice_Locked([nid, status](Delegate& delegate) { delegate.ChatStatusChanged(nid, status); });
}

// The JSON is made now, under the lock. A status the message gets before the notice runs is
// therefore not part of it.
void ChatManagerImpl::PostChatMessage_Locked(const std::string& nid, const chat::Message& message) {
  PostNotice_Locked(
      [nid, json = chat::MessageToJson(message)](Delegate& delegate) { delegate.ChatMessageReceived(nid, json); });
}

// --- Checks ---------------------------------------------------------------

void ChatManagerImpl::ScheduleCheckStatus(const std::string& nid, int seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  ScheduleCheckStatus_Locked(nid, seconds);
}

void ChatManagerImpl::ScheduleCheckStatus_Locked(const std::string& nid, int seconds) {
  TARVO_LOGGER(logger);
  const auto loop = ActiveLoop_Locked();
  if (!loop) return;
  logger.Debug("check chat with node %s in %d seconds", nid.c_str(), seconds);
  // The handle is not kept, so a queued check cannot be withdrawn and several may be pending for
  // one chat. CheckChatStatus copes by testing the whole state anew on each run.
  clock_->PostDelayed(loop, static_cast<uint64_t>(seconds) * 1000, [weak = Weak(), nid] {
    if (auto self = weak.lock()) self->CheckChatStatus(nid);
  });
}

// Starts a new attempt for a chat that has lost or never got its channel, if there is a reason to
// have one. Without a delegate the checks end here until something queues another; while the
// session is offline they repeat every 5 seconds.
void ChatManagerImpl::CheckChatStatus(const std::string& nid) {
  TARVO_CHECK_ON_LOOP(BoundLoop());
  TARVO_LOGGER(logger);
  logger.Debug("check status of chat with node %s ...", nid.c_str());
  bool online;
  {
    const DelegateHold delegate(delegate_);
    if (!delegate) {
      logger.Debug("no delegate yet");
      return;
    }
    online = delegate->ChatIsOnline();
  }
  if (!online) {
    logger.Debug("session info is not valid yet");
    ScheduleCheckStatus(nid, 5);
    return;
  }
  const ChatPtr chat = FindChat(nid);
  if (!chat) {
    logger.Debug("not found: chat with node %s", nid.c_str());
    return;
  }
  FetchNodeStatus(chat);
  {
    std::lock_guard<std::mutex> hold(lock_);
    Opener& opener = chat->opener;
    logger.Debug("status=<%s> opener.state=%d channel.state=%d node_status=<%s>", chat->status.c_str(), opener.state,
                 chat->channel.state, chat->node_status.c_str());
    if (chat->channel.state != kNoChannel || chat->node_status != "onl") return;
    // A request or an attempt already under way is left alone, and so is an opener that failed or
    // was refused. kAccepted passes because the master agreed but no channel has appeared.
    if (opener.state != kIdle && opener.state != kAccepted) return;
    const auto& messages = chat->history.messages();
    const bool need = opener.need_chat;
    // With the last message at 1000 the chat is active up to 1060 and no longer at 1061.
    const bool active = !messages.empty() && messages.back()->time >= clock_->Now() - kActiveChatSeconds;
    bool pending = false;
    // An own message without a status has not been acknowledged yet, which is reason enough to
    // restore the chat however old it is.
    for (const auto& message : messages) pending = pending || (message->mine && message->st.empty());
    logger.Debug("Check: need_chat=%d isActive=%d pending=%d", need, active, pending);
    if (!need && !active && !pending) {
      logger.Debug("no need to restore chat");
      return;
    }
    opener.need_chat = true;
    opener.attempts = 0;
    Chat_NewAttemptAfterDelay_Locked(chat, 15);
  }
  UpdateChat(chat);
}

// --- Opener ---------------------------------------------------------------

bool ChatManagerImpl::Chat_SetTimer_Locked(const ChatPtr& chat, uint64_t milliseconds,
                                           Core::WorkLoop::Function operation) {
  const auto loop = ActiveLoop_Locked();
  if (!loop) return false;
  Chat_CancelTimer_Locked(chat);
  chat->opener.timer = clock_->PostDelayed(loop, milliseconds, std::move(operation));
  return chat->opener.timer != 0;
}

void ChatManagerImpl::Chat_CancelTimer_Locked(const ChatPtr& chat) {
  if (chat->opener.timer == 0) return;
  // Uses loop_ itself and not ActiveLoop_Locked, so a timer can be cancelled even when the
  // delegate is already gone.
  if (loop_) clock_->Cancel(loop_, chat->opener.timer);
  chat->opener.timer = 0;
}

void ChatManagerImpl::Chat_NewAttemptAfterDelay_Locked(const ChatPtr& chat, int seconds) {
  TARVO_LOGGER(logger);
  // Set before the timer because Master_NewConnectAttempt ignores a chat in any other state. If no
  // timer can be set, the state becomes kFailed, so that the chat does not wait for an attempt
  // that will not come.
  chat->opener.state = kWaiting;
  const bool set = Chat_SetTimer_Locked(chat, static_cast<uint64_t>(seconds) * 1000, [weak = Weak(), nid = chat->nid] {
    if (auto self = weak.lock()) self->Master_NewConnectAttempt(nid);
  });
  if (!set) {
    chat->opener.state = kFailed;
    logger.Info("need to make a new attempt to open chat but failed to do it.");
  }
}

int ChatManagerImpl::StartRequest_Locked(const ChatPtr& chat) {
  chat->opener.state = kRequesting;
  // The new number makes everything that belongs to earlier requests stale: once it goes from 4 to
  // 5, a late answer or time-out carrying 4 is ignored.
  const int req_id = ++chat->opener.req_id;
  Chat_SetTimer_Locked(chat, kRequestTimeoutMs, [weak = Weak(), nid = chat->nid, req_id] {
    if (auto self = weak.lock()) self->Master_OnChatOpenError(nid, kTimeout, req_id);
  });
  return req_id;
}

// Second half of a request, called after StartRequest_Locked and without lock_, since it reaches
// the delegate. If the request cannot be handed over, its timer goes too, or it would later report
// a time-out for something never sent.
bool ChatManagerImpl::SendRequest(const ChatPtr& chat, int req_id) {
  if (Master_SendChatOpen(chat->nid, req_id)) return true;
  std::lock_guard<std::mutex> hold(lock_);
  chat->opener.state = kFailed;
  Chat_CancelTimer_Locked(chat);
  ScheduleCheckStatus_Locked(chat->nid, 10);
  return false;
}

bool ChatManagerImpl::Master_SendChatOpen(const std::string& nid, int req_id) {
  const DelegateHold delegate(delegate_);
  if (!delegate) return false;
  Json::Value request(Json::objectValue);
  request["cmd"] = "chat_open";
  request["nid"] = nid;
  const auto weak = Weak();
  // The three callbacks stand for acknowledgement, success and error. Each carries the request
  // number for the stale test and a weak reference, so an answer arriving after the manager is
  // gone does nothing.
  return delegate->ChatRequestsMaster(
      request,
      [weak, nid, req_id](const Json::Value&) {
        if (auto self = weak.lock()) self->Master_OnChatOpenAck(nid, req_id);
      },
      [weak, nid, req_id](const Json::Value&) {
        if (auto self = weak.lock()) self->Master_OnChatOpenOk(nid, req_id);
      },
      [weak, nid, req_id](const std::string& error, const Json::Value&) {
        if (auto self = weak.lock()) self->Master_OnChatOpenError(nid, error, req_id);
      });
}

bool ChatManagerImpl::Gui_OpenChat(const std::string& nid) {
  const ChatPtr chat = FindOrCreateChat(nid);
  int req_id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Opener& opener = chat->opener;
    // This test and StartRequest_Locked below share one hold of the lock, so two callers cannot
    // both start a request. The second one gets true for the request already under way.
    if (opener.state == kRequesting) return true;
    // Set before the status is looked at, so that the check queued for a chat that is not idle
    // finds a reason to restore it.
    opener.need_chat = true;
    opener.attempts = 0;
    if (chat->status != "idle") {
      // The check decides whether the chat is to be restored.
      ScheduleCheckStatus_Locked(nid, 1);
      return false;
    }
    req_id = StartRequest_Locked(chat);
  }
  const bool sent = SendRequest(chat, req_id);
  UpdateChat(chat);
  return sent;
}

void ChatManagerImpl::Master_NewConnectAttempt(const std::string& nid) {
  TARVO_CHECK_ON_LOOP(BoundLoop());
  TARVO_LOGGER(logger);
  const ChatPtr chat = FindOrCreateChat(nid);
  FetchNodeStatus(chat);
  int req_id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The wait may have ended in another way since the timer was set, for example through
    // Terminate; the attempt is then void.
    if (chat->opener.state != kWaiting) return;
    if (chat->node_status != "onl") {
      logger.Debug("can't make a new attempt to open chat with node %s - node is not online (%s)", nid.c_str(),
                   chat->node_status.c_str());
      chat->opener.state = kIdle;
      ScheduleCheckStatus_Locked(nid, 1);
      return;
    }
    req_id = StartRequest_Locked(chat);
  }
  SendRequest(chat, req_id);
  UpdateChat(chat);
}

void ChatManagerImpl::Master_OnChatOpenAck(const std::string& nid, int req_id) {
  TARVO_CHECK_ON_LOOP(BoundLoop());
  const ChatPtr chat = FindChat(nid);
  if (!chat) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (req_id != chat->opener.req_id) return;
  // Replaces the request's first time-out with one counted from the acknowledgement. The request
  // number stays the same, so the final answer is still accepted.
  Chat_SetTimer_Locked(chat, kAcknowledgedTimeoutMs, [weak = Weak(), nid, req_id] {
    if (auto self = weak.lock()) self->Master_OnChatOpenError(nid, kTimeout, req_id);
  });
}

void ChatManagerImpl::Master_OnChatOpenOk(const std::string& nid, int req_id) {
  TARVO_CHECK_ON_LOOP(BoundLoop());
  TARVO_LOGGER(logger);
  const ChatPtr chat = FindChat(nid);
  if (!chat) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Opener& opener = chat->opener;
    if (req_id != opener.req_id) {
      logger.Debug("chat with node %s: got OK on chat_open but previous request was canceled. state.opener=%d",
                   nid.c_str(), opener.state);
      return;
    }
    if (opener.state == kRequesting) {
      opener.state = kAccepted;
      Chat_CancelTimer_Locked(chat);
    } else {
      logger.Debug("chat with node %s: got OK on chat_open but we in different state already: state.opener=%d",
                   nid.c_str(), opener.state);
    }
    // Acceptance by the master does not bring the channel itself. If none exists after 10 seconds,
    // the check finds kAccepted without a channel and may start over.
    ScheduleCheckStatus_Locked(nid, 10);
  }
  UpdateChat(chat);
}

// Handles refusals by the master as well as this class's own time-outs. An error for an older
// request changes nothing, and one that comes when the opener is no longer requesting only queues
// a check.
void ChatManagerImpl::Master_OnChatOpenError(const std::string& nid, const std::string& error, int req_id) {
  TARVO_LOGGER(logger);
  logger.Debug("peer_node_id=%s error=<%s>, req_id=%d", nid.c_str(), error.c_str(), req_id);
  const ChatPtr chat = FindChat(nid);
  if (!chat) return;
  std::string node_status;
  bool fetch_status = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Opener& opener = chat->opener;
    if (req_id != opener.req_id) {
      logger.Debug("request %d was cancelled.", req_id);
      return;
    }
    Chat_CancelTimer_Locked(chat);
    if (opener.state != kRequesting) {
      ScheduleCheckStatus_Locked(nid, 10);
      return;
    }
    // The default outcome; kCantChat, or kWaiting from a new attempt, replaces it below.
    opener.state = kFailed;
    if (error == "node_cant_chat") {
      logger.Info("Failed to start chat with node %s - node can't chat.", nid.c_str());
      opener.state = kCantChat;
    } else if (error == "node_offline") {
      fetch_status = true;
      ScheduleCheckStatus_Locked(nid, 5);
    } else if (error == "node_bad") {
      logger.Error("Attempt to open chat with node %s failed (error: %s)", nid.c_str(), error.c_str());
    } else {
      logger.Warning("Failed to open chat with node %s (error: %s)", nid.c_str(), error.c_str());
      // The failure is counted before the comparison: with a maximum of 3, the first two failures
      // are followed by another attempt and the third is not.
      if (error != "command_invalid" && ++opener.attempts < kMaxAttempts) {
        Chat_NewAttemptAfterDelay_Locked(chat, static_cast<int>(kRetryDelayMs / 1000));
      }
    }
  }
  if (fetch_status) {
    // The node table is asked outside the chat lock.
    node_status = GetNodeStatus(nid);
    std::lock_guard<std::mutex> hold(lock_);
    // An empty answer is stored as "off". Left empty, it would make UpdateChat ask again and could
    // show the chat as "deleted".
    chat->node_status = node_status.empty() ? "off" : node_status;
  }
  UpdateChat(chat);
}

// --- Session and desktop client -------------------------------------------

bool ChatManagerImpl::Launch(std::weak_ptr<Delegate> delegate) {
  // Let go of after the lock: it may be the last reference to the session.
  const std::shared_ptr<Delegate> alive = delegate.lock();
  if (!alive) return false;
  delegate_.Open(std::move(delegate));
  std::lock_guard<std::mutex> hold(lock_);
  // A later launch keeps the loop already held, the one on which the earlier timers were set.
  if (!loop_) loop_ = alive->GetWorkLoop();
  for (const auto& [nid, chat] : chats_) {
    Opener& opener = chat->opener;
    opener.attempts = 0;
    // The session drops every delayed operation of its loop when it signs
    // out, so a request or attempt in flight gets its timer again.
    if (opener.state == kRequesting) {
      // Keeps the current request number, so an answer still on its way from the master counts.
      Chat_SetTimer_Locked(chat, kRequestTimeoutMs, [weak = Weak(), nid = nid, req_id = opener.req_id.load()] {
        if (auto self = weak.lock()) self->Master_OnChatOpenError(nid, kTimeout, req_id);
      });
    } else if (opener.state == kWaiting) {
      Chat_NewAttemptAfterDelay_Locked(chat, static_cast<int>(kRetryDelayMs / 1000));
    } else {
      opener.state = kIdle;
    }
    ScheduleCheckStatus_Locked(nid, 1);
    // Hands over the status and the whole history, as changes made while no delegate was there
    // were not posted.
    alive->ChatMessageStatusChanged(nid, chat->status, chat->history.ToJson());
  }
  return true;
}

void ChatManagerImpl::Terminate() {
  TARVO_LOGGER(logger);
  std::vector<Transport> channels;
  std::vector<ChatPtr> chats;
  {
    std::lock_guard<std::mutex> hold(lock_);
    logger.Debug("terminating %d chats...", static_cast<int>(chats_.size()));
    for (const auto& [nid, chat] : chats_) {
      Channel& channel = chat->channel;
      // The transports are collected here and terminated after the lock is released, so a
      // transport that calls back into the manager while closing does not block on it.
      if (channel.transport) channels.push_back(std::move(channel.transport));
      channel.transport.reset();
      channel.state = kNoChannel;
      channel.peer_hello_accepted = channel.own_hello_ok = false;
      Opener& opener = chat->opener;
      opener.need_chat = false;
      opener.attempts = 0;
      ++opener.req_id;  // outstanding answers and time-outs are ignored
      opener.state = kIdle;
      Chat_CancelTimer_Locked(chat);
      chats.push_back(chat);
    }
  }
  if (!channels.empty()) {
    logger.Debug("closing %d chat channels...", static_cast<int>(channels.size()));
    for (const Transport& transport : channels) transport->Terminate();
  }
  // Has to come before the delegate is closed, since UpdateChat may still need it to look up a
  // node's status.
  for (const ChatPtr& chat : chats) UpdateChat(chat);
  // From here on no call reaches the delegate. A channel that broke on its
  // own left the table above and may still be reporting on its own loop.
  if (const size_t calls = delegate_.Close(std::chrono::steady_clock::now() + stop_wait_)) {
    logger.Warning("%zu calls into the session are still under way", calls);
  }
}

// False does not always mean that the message is lost. Once it is in the history it stays there
// without a status, and CheckChatStatus counts it as pending and restores the chat for it.
bool ChatManagerImpl::Gui_SendMsg(const std::string& nid, const std::string& mid, const std::string& text) {
  TARVO_LOGGER(logger);
  const std::string local_nid = GetLocalNodeId();
  // A message that no frame can carry would stay pending for ever and be
  // offered again at every handshake.
  if (ChatFrame::Make(MakeChatMsg(std::string(local_nid.size() + nid.size() + 48, 'x'), local_nid, nid, mid, text))
          .empty()) {
    logger.Error("Message with ID <%s> is over the size a chat frame carries. Won't send it.", mid.c_str());
    return false;
  }
  auto message = std::make_shared<chat::Message>();
  message->id = mid;
  message->time = clock_->Now();
  message->mine = true;
  message->text = text;
  const ChatPtr chat = FindOrCreateChat(nid);
  Transport transport;
  std::string tag;
  // Held until the frame is written, so messages of one chat go out in the order in which they
  // entered the history. It is taken before lock_; taking the two the other way round elsewhere
  // could deadlock.
  std::lock_guard<std::mutex> sending(chat->send_lock);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!chat->history.Add(message)) {
      logger.Error("Failed to add message with ID <%s> to chat history. Won't send it either.", mid.c_str());
      return false;
    }
    PostChatMessage_Locked(nid, *message);
    chat->opener.need_chat = true;
    if (!chat->IsReady()) {
      logger.Warning("Attempt to send message to node %s but chat is inactive.", nid.c_str());
      ScheduleCheckStatus_Locked(nid, 2);
      return false;
    }
    // True here means that the message is held in the history; no frame has been sent for it yet.
    if (chat->channel.offer_due) return true;
    tag = chat->NextTag();
    transport = chat->channel.transport;
  }
  return Channel_SendChatMsg(transport, tag, local_nid, nid, mid, text);
}

bool ChatManagerImpl::Gui_AckMsg(const std::string& nid, const std::string& mid, const std::string& st) {
  const ChatPtr chat = FindChat(nid);
  if (!chat) return false;
  Transport transport;
  std::string tag;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!chat->IsReady()) return false;
    const auto message = chat->history.Find(mid);
    // An unknown message needs no frame, nor does one that already has this status, so repeating
    // an acknowledgement sends nothing more.
    if (!message || message->st == st) return true;
    message->st = st;
    tag = chat->NextTag();
    transport = chat->channel.transport;
  }
  Channel_SendAck(transport, tag, mid, st);
  return true;
}

bool ChatManagerImpl::Gui_GetChatHistory(const std::string& nid, std::string& status, Json::Value& history) {
  TARVO_LOGGER(logger);
  const ChatPtr chat = FindChat(nid);
  if (!chat) {
    logger.Trace("No chat with node %s.", nid.c_str());
    return false;
  }
  // Status and history are copied under one hold of the lock and so belong together. When there is
  // no chat, both outputs stay untouched.
  std::lock_guard<std::mutex> hold(lock_);
  status = chat->status;
  history = chat->history.ToJson();
  return true;
}

void ChatManagerImpl::Node_StatusChanged(const std::string& nid, const std::string& status) {
  const ChatPtr chat = FindChat(nid);
  if (!chat) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    chat->node_status = status;
    Opener& opener = chat->opener;
    // Clears an old failure or refusal when the node goes away, since CheckChatStatus would not
    // restore the chat from those states once it is back. A running request or waiting attempt is
    // left to its own answer or timer.
    if (status != "onl" && (opener.state == kAccepted || opener.state == kFailed || opener.state == kCantChat)) {
      opener.state = kIdle;
      opener.attempts = 0;
    }
  }
  UpdateChat(chat);
  ScheduleCheckStatus(nid, 2);
}

}  // namespace tarvo
