/*
 * Scrolls a list by moving its child windows and keeps two scroll axes in step with them. A new
 * content or window size goes through UpdateScrollBars, which works out the bars and the view, and
 * then the list is told the view size. Keys, wheel and bar messages end in ScrollTo or
 * OnScrollMessage, which move an axis within its limits, shift the children by the resulting
 * pixels and show the axes on the bars. The list is held by a bare pointer, so it must be taken
 * out with SetList(nullptr) before it is destroyed if this window lives on.
 */
#include "gui/windows/list/ListScrollWindow.h"

#include <algorithm>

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
  // Destroyed here, while the bars and the callback still exist and messages still reach this
  // class's WindowProc.
  if (Exists()) DestroyWindow();
}

bool CListScrollWindow::Create(Wnd* parent) {
  const unsigned window_style = style::kChild | (visible_ ? style::kVisible : 0u);
  if (!Wnd::Create(parent, Rect::FromOriginSize(position_, size_), window_style)) return false;
  CreateBars();
  UpdateScrollBars();
  return true;
}

// The new bar windows start hidden, so callers follow with UpdateScrollBars to place and show
// them.
void CListScrollWindow::CreateBars() {
  for (CListScrollBar* bar : {&vertical_bar_, &horizontal_bar_}) {
    if (bar->Exists()) bar->DestroyWindow();
    bar->Create(this);
  }
}

void CListScrollWindow::SetList(IList* list) {
  if (list == list_) return;
  // Stored before CreateListWindow, so that a content size set during that call already finds the
  // list.
  list_ = list;
  if (!list) return;
  list->CreateListWindow(this);
  if (Exists()) {
    CreateBars();
    UpdateScrollBars();
  }
}

void CListScrollWindow::SetContentSize(CSize size) {
  content_ = size;
  // Must come before TellListTheViewSize, which passes on the view computed here.
  UpdateScrollBars();
  TellListTheViewSize();
}

void CListScrollWindow::TellListTheViewSize() {
  if (list_) list_->SetSize(view_);
}

void CListScrollWindow::UpdateScrollBars() {
  const Rect client = GetClientRect();
  const int width = client.Width();
  const int height = client.Height();
  constexpr int kBar = CListScrollBar::kThickness;
  // A bar takes room from the other axis, which may then need its own.
  bool vertical = false;
  bool horizontal = false;
  // The second pass catches a bar needed only because of the other: in a 100 by 100 client,
  // content 120 wide and 90 high first needs just the horizontal bar, then 90 exceeds the
  // remaining 83 and both are shown.
  for (int pass = 0; pass < 2; ++pass) {
    vertical = content_.cy > height - (horizontal ? kBar : 0);
    horizontal = content_.cx > width - (vertical ? kBar : 0);
  }
  // A client narrower than a bar would give a negative view, so it stops at 0.
  view_ = {std::max(width - (vertical ? kBar : 0), 0), std::max(height - (horizontal ? kBar : 0), 0)};
  const int dx = horizontal_.Update(view_.cx, content_.cx);
  const int dy = vertical_.Update(view_.cy, content_.cy);
  // A larger view or smaller content can leave the old position past the end; the contents are
  // then pulled back.
  if (dx || dy) ScrollContents(dx, dy);
  PlaceBars(vertical, horizontal);
}

void CListScrollWindow::PlaceBars(bool vertical, bool horizontal) {
  constexpr int kBar = CListScrollBar::kThickness;
  const Rect client = GetClientRect();
  if (vertical_bar_.Exists()) {
    // Each bar is as long as the view, not the client, so two shown bars leave the corner free
    // instead of overlapping.
    vertical_bar_.SetWindowPos(nullptr, client.right - kBar, 0, kBar, view_.cy, swp::kNoZOrder);
    vertical_bar_.ShowWindow(vertical);
  }
  if (horizontal_bar_.Exists()) {
    horizontal_bar_.SetWindowPos(nullptr, 0, client.bottom - kBar, view_.cx, kBar, swp::kNoZOrder);
    horizontal_bar_.ShowWindow(horizontal);
  }
  ShowAxes();
}

void CListScrollWindow::ShowAxes() {
  vertical_bar_.SetAxis(vertical_, content_.cy);
  horizontal_bar_.SetAxis(horizontal_, content_.cx);
}

void CListScrollWindow::ScrollContents(int dx, int dy) {
  for (Wnd* child : Children()) {
    // The bars are children too, but must stay at the edges while the rest moves.
    if (child == &vertical_bar_ || child == &horizontal_bar_) continue;
    const Rect rect = child->GetWindowRect();
    child->SetWindowPos(nullptr, rect.left + dx, rect.top + dy, 0, 0, swp::kNoSize | swp::kNoZOrder);
  }
}

void CListScrollWindow::ScrollTo(CPoint position) {
  const int dx = horizontal_.MoveTo(position.x, content_.cx);
  const int dy = vertical_.MoveTo(position.y, content_.cy);
  if (dx || dy) ScrollContents(dx, dy);
  ShowAxes();
}

void CListScrollWindow::ScrollBy(CPoint offset) {
  // The offset is subtracted: from 90, an offset of 30 leads to 60, nearer the top.
  ScrollTo({horizontal_.pos - offset.x, vertical_.pos - offset.y});
}

// Only -2 and 2 mean a page; other values move one line by their sign, with 0 going down.
void CListScrollWindow::ScrollLines(int lines) {
  const int code = lines == -2 ? scroll_code::kPageUp
                   : lines == 2 ? scroll_code::kPageDown
                   : lines < 0  ? scroll_code::kLineUp
                                : scroll_code::kLineDown;
  OnScrollMessage(true, code);
}

void CListScrollWindow::OnScrollMessage(bool vertical, int code) {
  ScrollAxis& axis = vertical ? vertical_ : horizontal_;
  const CListScrollBar& bar = vertical ? vertical_bar_ : horizontal_bar_;
  const int line = vertical ? ScaleY(kLineStep) : ScaleX(kLineStep);
  const int change = ScrollCodeChange(axis, code, line, bar.TrackPosition());
  if (change == 0) return;
  // The axis limits the change, so at either end the shift may be 0 and no child moves.
  const int moved = axis.Step(change, vertical ? content_.cy : content_.cx);
  if (moved) ScrollContents(vertical ? 0 : moved, vertical ? moved : 0);
  ShowAxes();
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
    // Without copied bits the window is painted afresh at its new place.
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
      // MoveTo limits this to the end of each axis: content 620 high in a page of 150 stops at
      // 470. End and Home move both axes.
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
  // A setting of -1 stands for a page per notch, so each message moves one page whatever its
  // delta.
  if (wheel_lines_ == -1) {
    ScrollLines(delta > 0 ? -2 : 2);
    return;
  }
  // At 100 % scale a notch of 120 with 3 lines set gives one step of 30 pixels, with 9 lines three
  // steps.
  const int steps = WheelLineSteps(delta, wheel_lines_);
  for (int i = 0; i < steps; ++i) ScrollLines(delta > 0 ? -1 : 1);
}

LRESULT CListScrollWindow::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kKeyDown:
      if (OnKeyDown(static_cast<unsigned>(w), static_cast<unsigned>(l))) return 0;
      break;
    case msg::kContextMenu:
      // From the keys (Shift+F10) on the list: the selected row's menu. A
      // row asked by the mouse answers for itself.
      if (l == msg::kContextMenuFromKeys && list_) list_->ShowContextMenu();
      return 0;
    case msg::kMouseWheel:
      // With nothing to scroll, the wheel message goes on to the base class.
      if (vertical_.max == 0) break;
      // The delta is the signed high word: 0xFF88 must be read as -120, as 65416 would scroll up.
      OnWheel(static_cast<int16_t>((w >> 16) & 0xFFFF));
      return 0;
    case msg::kSize: {
      // The base class handles the new size first; bars and view are then worked out from the
      // client area.
      const LRESULT result = Wnd::WindowProc(message, w, l);
      UpdateScrollBars();
      TellListTheViewSize();
      return result;
    }
    case kVScrollMessage:
    case kHScrollMessage:
      OnScrollMessage(message == kVScrollMessage, static_cast<int>(w & 0xFFFF));
      return 0;
    case kRunCallback:
      if (callback_) callback_();
      return 0;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

// The erase step paints nothing, so this fill covers what the children leave open, such as the
// corner between two bars.
void CListScrollWindow::OnPaint(Canvas& canvas) { canvas.FillRect(GetClientRect(), 0xFFFFFF); }

}  // namespace tarvo::gui
