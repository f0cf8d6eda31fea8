/*
 * Keeps one chat window per node id and passes traffic both ways between these windows and the
 * service. Status, history and message events go into the shared chat info, which the windows
 * reach through GetChatInfo, while opens, sends and acknowledgements leave through the service
 * facade. A message the chat info reports as seen is acknowledged by a callback that the
 * constructor connects and the destructor disconnects. Ids for outgoing messages come from a
 * generator that is by default the one shared by the whole process.
 */
#include "gui/windows/controller/ChatWindows.h"

#include <cstdlib>
#include <ctime>

#include "common/Core/Logging.h"
#include "gui/windows/chat/ChatDialog.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {
namespace {

// The chat-open request waits as long as the link lets it.
constexpr int32_t kChatOpenTimeout = -1;

std::string Utf8(const std::u16string& text) { return platform::text::Utf16ToUtf8(text); }

}  // namespace

std::string ChatMessageIds::Next(const std::string& node_id) {
  // The clock is read on the first call alone, so ids made within the same second are still told
  // apart by the counter.
  if (!started_) {
    start_stamp_ = clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
    started_ = true;
  }
  ++counter_;
  // Only the low 32 bits of the stamp, as a signed number.
  const auto stamp = static_cast<int32_t>(static_cast<uint32_t>(start_stamp_ & 0xFFFFFFFF));
  // A stamp of 3000000000 wraps to 3000000000 - 4294967296 = -1294967296, so the first id for node
  // N has two dashes in a row: N--1294967296-1.
  return node_id + "-" + std::to_string(stamp) + "-" + std::to_string(counter_);
}

ChatMessageIds& ChatMessageIds::Process() {
  static ChatMessageIds ids;
  return ids;
}

CChatWindows::CChatWindows(chat::Info& info, std::shared_ptr<IServiceFacade> facade, Delegate* delegate,
                           ChatMessageIds& ids)
    : info_(info), facade_(std::move(facade)), delegate_(delegate), ids_(ids) {
  info_.ConnectMessageSeen([this](const std::u16string& node_id, const chat::MessagePtr& message) {
    ChatAckMessage(node_id, message->GetId());
  });
}

CChatWindows::~CChatWindows() {
  // The callback holds this object's address and the chat info is only referenced, so it may live
  // longer. Disconnecting first also keeps the callback from running while the windows are being
  // destroyed.
  info_.ConnectMessageSeen(nullptr);
  windows_.clear();
}

void CChatWindows::SetChatStatus(const std::string& node_id, const std::string& status) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  info_.SetChatStatus(node_id, status);
}

void CChatWindows::SetChatStatusAndHistory(const std::string& node_id, const std::string& status,
                                           const Json::Value& history) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  info_.SetChatStatusAndHistory(node_id, status, history);
}

void CChatWindows::SetChatMessage(const std::string& node_id, const Json::Value& message) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  info_.SetChatMessage(node_id, message);
}

void CChatWindows::Reset() { info_.Reset(); }

bool CChatWindows::OpenToNode(const std::string& node_id) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  TARVO_LOGGER(logger);
  if (!delegate_->IsServiceLinkInitialised()) return false;
  if (chat::CChatDialog* window = FindWindow(node_id)) {
    window->ShowAndActivate();
  } else {
    auto created = std::make_unique<chat::CChatDialog>();
    if (!created->CreateForNode(this, platform::text::Utf8ToUtf16(node_id))) {
      // A window that could not be created never enters the map, so the next open starts afresh.
      created.reset();
      delegate_->ShowCantOpenChat();
      return false;
    }
    created->ShowAndActivate();
    // Until it is stored here, IsChatWindowAt does not see the new window, so a place sought
    // during its creation is not blocked by the window itself.
    windows_[node_id] = std::move(created);
  }
  logger.Debug("about to open chat with node %s", node_id.c_str());
  // Asked every time: the status events that follow refresh the window.
  return facade_->ChatOpenToNode(node_id, kChatOpenTimeout) != 0;
}

bool CChatWindows::ChatOpenToNode(const std::u16string& node_id) { return OpenToNode(Utf8(node_id)); }

bool CChatWindows::ChatSendMessage(const std::u16string& node_id, const std::u16string& text) {
  const std::string node = Utf8(node_id);
  return facade_->ChatSendMessage(node, ids_.Next(node), Utf8(text)) > 0;
}

bool CChatWindows::ChatAckMessage(const std::u16string& node_id, const std::string& message_id) {
  return facade_->ChatAckMessage(Utf8(node_id), message_id, "seen") > 0;
}

std::u16string CChatWindows::GetModelNodeName(const std::u16string& node_id) { return delegate_->GetNodeName(node_id); }

bool CChatWindows::IsChatWindowAt(CPoint point, CSize offset) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  // Nearer than one step on both axes: a window exactly one step away
  // leaves the spot free, so each new window lands one step further.
  for (const auto& [id, window] : windows_) {
    const CPoint at = window->GetWindowPos();
    // With a 12 by 12 offset a window at (100, 100) blocks (111, 89), both distances being 11, but
    // not (112, 100).
    if (!window->IsClosed() && std::abs(at.x - point.x) < offset.cx && std::abs(at.y - point.y) < offset.cy) return true;
  }
  return false;
}

void CChatWindows::CloseAllWindows() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  for (const auto& [id, window] : windows_) {
    // The close is posted, not sent, so a window may still be open when this method returns.
    if (!window->IsClosed()) window->PostMessage(platform::ui::msg::kClose, 0, 0);
  }
}

void CChatWindows::NotifyServiceConnection(bool connected) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  for (const auto& [id, window] : windows_) window->OnServiceConnectionChanged(connected);
}

chat::CChatDialog* CChatWindows::FindWindow(const std::string& node_id) const {
  const auto found = windows_.find(node_id);
  return found == windows_.end() ? nullptr : found->second.get();
}

}  // namespace tarvo::gui
