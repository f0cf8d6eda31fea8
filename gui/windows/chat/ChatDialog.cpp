/*
 * Runs one chat window: builds its child widgets, fills them from the shared chat model and
 * decides when received messages count as seen. A model change is posted as UWM_CHAT_CALLBACK, and
 * WindowProc answers it with Refresh, which reads status, messages and name afresh and pushes them
 * into the widgets. One timer delays marking messages seen, the other rechecks the date display.
 * Size and position defaults are shared between windows, while a window without a delegate shows
 * only the debug title and status given to it.
 */
#include "gui/windows/chat/ChatDialog.h"

#include <vector>

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/chat/ChatInfo.h"
#include "gui/windows/chat/ChatWindowDelegate.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/MessageLoop.h"

namespace tarvo::gui::chat {
namespace {

namespace ui = platform::ui;

// Shared by every chat window of the process.
CSize g_default_size{-1, -1};
CPoint g_default_position{-1, -1};

}  // namespace

CSize CChatDialog::GetDefaultSize() { return g_default_size; }

CChatDialog::CChatDialog() {
  // The size is settled first because GetDefaultPosition centres with it.
  if (g_default_size.cx < 0) g_default_size = ScaledSize(450, 450);
  if (g_default_position.x == -1) g_default_position = GetDefaultPosition();
}

CChatDialog::~CChatDialog() {
  // Back to the unset mark, so the next window constructed works out the position anew.
  g_default_position = {-1, -1};
  if (delegate_) UnregisterChatCallback();
  DestroyWindow();
}

bool CChatDialog::CreateForNode(ChatWindowDelegate* delegate, const std::u16string& node_id) {
  if (!delegate) return false;
  delegate_ = delegate;
  node_id_ = node_id;
  node_id_utf8_ = platform::text::Utf16ToUtf8(node_id);
  const ui::Rect main = delegate->GetMainWindowRect();
  // A first window opens as tall as the main window beside it.
  if (!delegate->IsMainWindowMaximized() && main.Height() > g_default_size.cy) g_default_size.cy = main.Height();
  return CreateWindowAt(PlaceWindow(), Title(GetNodeDisplayName())) && InitChildren();
}

bool CChatDialog::CreateDebug(const std::u16string& title, int status, bool with_sample) {
  debug_title_ = title;
  debug_status_ = status;
  // Without a delegate the callback registration and Refresh inside InitChildren return at once,
  // so the name and status are set by hand afterwards.
  if (!CreateWindowAt(PlaceWindow(), Title(title)) || !InitChildren()) return false;
  header_.SetNodeName(title);
  SetDebugStatus(status, with_sample);
  return true;
}

void CChatDialog::SetDebugStatus(int status, bool with_sample) {
  debug_status_ = status;
  ApplyStatus(status);
  if (with_sample) messages_.ShowSampleMessages();
}

bool CChatDialog::CreateWindowAt(CPoint position, const std::u16string& title) {
  if (!CreateModeless(nullptr, ui::Rect::FromOriginSize(position, g_default_size), title)) return false;
  SetSizeLimits(WindowSizeForClient(ScaledSize(450, 450)), {-1, -1});
  return true;
}

CPoint CChatDialog::GetDefaultPosition() const {
  const ui::Rect main = delegate_ ? delegate_->GetMainWindowRect() : ui::Rect{};
  CPoint point{main.left + main.Width() + ScaleX(2), main.top};
  const ui::Rect desktop = ui::MessageLoop::IsStarted() ? ui::MessageLoop::WorkArea() : ui::Rect{};
  // Fewer than 200 scaled units right of or below the spot centre the window instead. Unscaled,
  // with a work area 1920 wide and a main window ending at 1800, x would be 1802, past 1720, so a
  // window 450 wide goes to (1920 - 450) / 2 = 735.
  if (desktop.Width() - ScaleX(200) < point.x || desktop.Height() - ScaleY(200) < point.y) {
    point = {(desktop.Width() - g_default_size.cx) / 2, (desktop.Height() - g_default_size.cy) / 2};
  }
  return point;
}

CPoint CChatDialog::PlaceWindow() const {
  if (!delegate_) return g_default_position;
  // Each further window steps down and right while an earlier one sits
  // near the spot.
  const CSize step = ScaledSize(12, 12);
  CPoint point = GetDefaultPosition();
  // The cap ends the search even if the delegate finds a window near every spot tried.
  for (int tries = 0; tries < 1000 && delegate_->IsChatWindowAt(point, step); ++tries) {
    point = {point.x + step.cx, point.y + step.cy};
  }
  return point;
}

std::u16string CChatDialog::GetNodeDisplayName() {
  return delegate_ ? delegate_->GetModelNodeName(node_id_) : debug_title_;
}

std::u16string CChatDialog::Title(const std::u16string& name) const {
  std::u16string title = TranslateId(IDS_CHAT_CAPTION);
  ReplacePlaceholder(title, u"{node}", name);
  return title;
}

bool CChatDialog::InitChildren() {
  send_.SetSender(delegate_, node_id_);
  if (!header_.Create(this) || !error_.Create(this) || !messages_.Create(this) || !send_.Create(this)) return false;
  layout_.AddItem(&header_, false)->SetStretchX(1);
  layout_.AddItem(&error_, false)->SetStretchX(1);
  layout_.AddItem(&messages_, false)->SetStretchX(1)->SetStretchY(1);
  layout_.AddItem(&send_, false)->SetStretchX(1);
  layout_.SetSize(GetClientRect().GetSize());
  layout_.Layout();
  // Registered before the first read: a change that arrives in between is posted and brings
  // another Refresh, so none is missed.
  RegisterChatCallback();
  Refresh();
  send_.FocusEdit();
  return true;
}

void CChatDialog::RegisterChatCallback() {
  if (!delegate_) return;
  // The model may call from any thread; the window reads it on its own.
  delegate_->GetChatInfo().SetChatCallback(node_id_utf8_, [handle = Handle()](int event) {
    ui::Wnd::Post(handle, UWM_CHAT_CALLBACK, static_cast<ui::WPARAM>(event), 0);
  });
}

void CChatDialog::UnregisterChatCallback() { delegate_->GetChatInfo().ClearChatCallback(node_id_utf8_); }

void CChatDialog::ApplyStatus(int status) {
  header_.SetStatus(status);
  error_.SetStatus(status);
  send_.SetStatus(status);
}

void CChatDialog::Refresh() {
  if (!delegate_) return;
  Info& info = delegate_->GetChatInfo();
  std::vector<MessagePtr> messages;
  const int status = info.GetMessages(node_id_utf8_, messages);
  const std::u16string name =
      info.GetNodeName(node_id_utf8_, [this](const std::u16string& id) { return delegate_->GetModelNodeName(id); });
  header_.SetStatus(status);
  error_.SetStatus(status);
  header_.SetNodeName(name);
  SetWindowText(Title(name));
  // While every message is from today the window watches for midnight.
  if (messages_.SetMessages(messages)) {
    StartTimer(kDateTimer, kDateMilliseconds, date_timer_);
  } else {
    StopTimer(date_timer_);
  }
  send_.SetStatus(status);
  if (info.HasUnreadMessages(node_id_)) {
    unread_pending_ = true;
    if (active_) {
      // A running seen timer means the window has only just come to the front, so the delay is set
      // again. With none running the delay has already passed, and the new messages are seen at
      // once.
      if (seen_timer_ != 0) {
        StartTimer(kSeenTimer, kSeenMilliseconds, seen_timer_);
      } else {
        SetChatSeen();
      }
    }
  }
}

// SetAllSeen does not call this node's window callback, so marking from within Refresh cannot set
// off another Refresh.
void CChatDialog::SetChatSeen() {
  if (delegate_) delegate_->GetChatInfo().SetAllSeen(node_id_);
  StopTimer(seen_timer_);
  unread_pending_ = false;
}

void CChatDialog::StartTimer(unsigned id, unsigned milliseconds, unsigned& slot) {
  // The slot takes the id only when the timer was really set; 0 stands for no timer.
  if (SetTimer(id, milliseconds)) slot = id;
}

void CChatDialog::StopTimer(unsigned& slot) {
  // The slot is cleared even when the window is already gone and there is nothing left to kill.
  if (slot != 0 && Exists()) KillTimer(slot);
  slot = 0;
}

// Size and activation go on to the base class after being handled here. Close does not: it ends in
// OnCancel, which hides the window and keeps it for the next open.
ui::LRESULT CChatDialog::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == UWM_CHAT_CALLBACK) {
    Refresh();
    return 0;
  }
  if (message == UWM_CHAT_RETRY) {
    if (delegate_) delegate_->ChatOpenToNode(node_id_);
    return 0;
  }
  switch (message) {
    case ui::msg::kSize: {
      const ui::Point size = ui::PointFromLParam(l);
      OnSize({size.x, size.y});
      break;
    }
    case ui::msg::kActivate:
      OnActivate(w != 0);
      break;
    case ui::msg::kTimer:
      OnTimer(static_cast<unsigned>(w));
      return 0;
    case ui::msg::kMouseWheel:
      // The high word is a signed distance, so the cast matters: 0xFF88 must arrive as -120, not
      // 65416.
      messages_.OnMouseWheel(static_cast<int16_t>((w >> 16) & 0xFFFF));
      return 0;
    case ui::msg::kClose:
      OnCancel();
      return 0;
    default:
      break;
  }
  return Dialog::WindowProc(message, w, l);
}

void CChatDialog::OnPaint(ui::Canvas& canvas) { canvas.FillRect(GetClientRect(), 0xF3EFEB); }

void CChatDialog::OnSize(CSize client) {
  minimized_ = false;
  layout_.SetSize(client);
  layout_.Layout();
  // Sizes count as the new default only while the window is open and after its first showing,
  // which keeps creation and hiding from changing it.
  if (shown_once_ && !closed_ && Exists()) g_default_size = GetWindowRect().GetSize();
}

void CChatDialog::OnActivate(bool active) {
  active_ = active;
  if (!active) {
    StopTimer(seen_timer_);
  } else if (seen_timer_ == 0 && unread_pending_) {
    // Received messages count as seen once the window stayed in front a
    // moment.
    StartTimer(kSeenTimer, kSeenMilliseconds, seen_timer_);
  }
}

void CChatDialog::OnTimer(unsigned id) {
  if (id == kSeenTimer) {
    SetChatSeen();
  } else if (id == kDateTimer) {
    if (!messages_.UpdateDateMode(false, true)) StopTimer(date_timer_);
  }
}

// unread_pending_ is left alone, so messages not yet seen start the seen timer when the window is
// next activated.
void CChatDialog::OnCancel() {
  StopTimer(seen_timer_);
  closed_ = true;
  active_ = false;
  ShowWindow(false);
}

void CChatDialog::ShowAndActivate() {
  ShowWindow(true);
  closed_ = false;
  if (delegate_) delegate_->BringToFront(*this);
  shown_once_ = true;
}

void CChatDialog::OnServiceConnectionChanged(bool connected) {
  if (connected && delegate_) {
    Refresh();
    return;
  }
  // Reached when disconnected or without a delegate. The model's stored status is not touched, so
  // the Refresh on reconnection shows whatever it holds by then.
  ApplyStatus(connected ? debug_status_ : kChatNoService);
}

CPoint CChatDialog::GetWindowPos() const { return GetWindowRect().TopLeft(); }

}  // namespace tarvo::gui::chat
