#include "gui/windows/list/ListScrollWindow.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/list/IList.h"
#include "gui/windows/list/VirtualKeys.h"

namespace tarvo::gui {

using namespace platform::ui;

namespace {
// The widths of four vertical scroll bars by the heights of four horizontal
// ones.
constexpr CSize kMinSize{4 * 17, 4 * 17};
}  // namespace

CListScrollWindow::CListScrollWindow() : min_size_(kMinSize) {}

CListScrollWindow::~CListScrollWindow() {
  if (Exists()) DestroyWindow();
}

bool CListScrollWindow::Create(Wnd* parent) {
  const unsigned window_style = style::kChild | (visible_ ? style::kVisible : 0u);
  if (!Wnd::Create(parent, Rect::FromOriginSize(position_, size_), window_style)) return false;
  UpdateScrollBars();
  return true;
}

void CListScrollWindow::SetList(IList* list) {
  if (list == list_) return;
  list_ = list;
  if (list) list->CreateListWindow(this);
}

void CListScrollWindow::SetContentSize(CSize size) {
  content_ = size;
  UpdateScrollBars();
  if (list_) {
    const Rect client = GetClientRect();
    list_->SetSize({client.Width(), client.Height()});
  }
}

void CListScrollWindow::UpdateScrollBars() {
  const Rect client = GetClientRect();
  const int dx = horizontal_.Update(client.Width(), content_.cx);
  const int dy = vertical_.Update(client.Height(), content_.cy);
  if (dx || dy) ScrollContents(dx, dy);
}

void CListScrollWindow::ScrollContents(int dx, int dy) {
  for (Wnd* child : Children()) {
    const Rect rect = child->GetWindowRect();
    child->SetWindowPos(nullptr, rect.left + dx, rect.top + dy, 0, 0, swp::kNoSize | swp::kNoZOrder);
  }
}

void CListScrollWindow::ScrollTo(CPoint position) {
  const int dx = horizontal_.MoveTo(position.x, content_.cx);
  const int dy = vertical_.MoveTo(position.y, content_.cy);
  if (dx || dy) ScrollContents(dx, dy);
}

void CListScrollWindow::ScrollBy(CPoint offset) {
  ScrollTo({horizontal_.pos - offset.x, vertical_.pos - offset.y});
}

void CListScrollWindow::ScrollLines(int lines) {
  const int change = lines == -2 ? -vertical_.page
                     : lines == 2 ? vertical_.page
                                  : lines * ScaleY(kLineStep);
  const int dy = vertical_.Step(change, content_.cy);
  if (dy) ScrollContents(0, dy);
}

void CListScrollWindow::SetRect(const Rect& rect) {
  position_ = {rect.left, rect.top};
  size_ = {rect.Width(), rect.Height()};
  if (Exists()) SetWindowPos(nullptr, rect.left, rect.top, rect.Width(), rect.Height(), swp::kNoZOrder);
}

void CListScrollWindow::Trigger() { PostMessage(kRunCallback); }

void CListScrollWindow::SetPosition(CPoint position) {
  if (position == position_) return;
  position_ = position;
  if (Exists()) {
    SetWindowPos(nullptr, position.x, position.y, 0, 0,
                 swp::kNoSize | swp::kNoZOrder | swp::kNoOwnerZOrder | swp::kNoCopyBits);
  }
}

void CListScrollWindow::SetSize(CSize size) {
  if (size == size_) return;
  size_ = size;
  if (!Exists()) return;
  const Rect client = GetClientRect();
  if (client.Width() != size.cx || client.Height() != size.cy) {
    SetWindowPos(nullptr, 0, 0, size.cx, size.cy, swp::kNoMove | swp::kNoZOrder | swp::kNoOwnerZOrder);
  }
}

void CListScrollWindow::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  if (Exists()) ShowWindow(visible);
  NotifyLayoutChanged();
}

void CListScrollWindow::SetEnable(bool enable) {
  if (enable == enabled_) return;
  enabled_ = enable;
  if (Exists()) EnableWindow(enable);
  NotifyLayoutChanged();
}

bool CListScrollWindow::OnKeyDown(unsigned key, unsigned repeat) {
  if (list_ && list_->OnKey(key, repeat)) return true;
  switch (key) {
    case vk::kPrior:
      ScrollBy({0, vertical_.page});
      return true;
    case vk::kNext:
      ScrollBy({0, -vertical_.page});
      return true;
    case vk::kEnd:
      ScrollTo({0x7FFFFFFF, 0x7FFFFFFF});
      return true;
    case vk::kHome:
      ScrollTo({0, 0});
      return true;
    case vk::kApps:
      if (list_) list_->ShowContextMenu();
      return true;
    default:
      return false;
  }
}

void CListScrollWindow::OnWheel(int delta) {
  if (wheel_lines_ == -1) {
    ScrollLines(delta > 0 ? -2 : 2);
    return;
  }
  const int steps = WheelLineSteps(delta, wheel_lines_);
  for (int i = 0; i < steps; ++i) ScrollLines(delta > 0 ? -1 : 1);
}

LRESULT CListScrollWindow::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kKeyDown:
      if (OnKeyDown(static_cast<unsigned>(w), static_cast<unsigned>(l))) return 0;
      break;
    case msg::kMouseWheel:
      if (vertical_.max == 0) break;
      OnWheel(static_cast<int16_t>((w >> 16) & 0xFFFF));
      return 0;
    case msg::kSize: {
      const LRESULT result = Wnd::WindowProc(message, w, l);
      UpdateScrollBars();
      if (list_) {
        const Rect client = GetClientRect();
        list_->SetSize({client.Width(), client.Height()});
      }
      return result;
    }
    case kRunCallback:
      if (callback_) callback_();
      return 0;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

void CListScrollWindow::OnPaint(Canvas& canvas) { canvas.FillRect(GetClientRect(), 0xFFFFFF); }

}  // namespace tarvo::gui
