/*
 * Shows the chat's messages as bubbles in a list that scrolls both ways. SetMessages rebuilds the
 * rows, LayoutMessages has LayoutRows size them for the current width, and UpdateScrollBars fits
 * the scroll positions to the new content; OnPaint then draws from the stored sizes without
 * measuring the bubbles' text again. Scrolling decides whether the list follows the newest
 * message, which the next SetMessages obeys. One flag switches all time lines between time only
 * and date with time. Init must run before the first useful layout, as it creates the fonts and
 * distances.
 */
#include "gui/windows/chat/ChatWidgetMessages.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/utils/SystemText.h"
#include "platform/ui/canvas/TextLayout.h"

namespace tarvo::gui::chat {
namespace {

namespace ui = platform::ui;
namespace dt = platform::ui::draw_text;

constexpr platform::ui::ColorRef kPendingTextColor = 0xACACAC;
constexpr platform::ui::ColorRef kTextColor = 0x000000;
// Measuring and drawing share the same wrapping flags; if they differed, the painted lines would
// not fit the measured bubble.
constexpr unsigned kMeasureFlags = dt::kCalcRect | dt::kWordBreak | dt::kNoClip | dt::kNoPrefix;
constexpr unsigned kDrawFlags = dt::kWordBreak | dt::kNoClip | dt::kNoPrefix;

BubbleStyle MakeStyle(ui::ColorRef fill, unsigned first_image, ui::ColorRef time_color) {
  BubbleStyle style;
  style.fill = fill;
  // The four images have consecutive ids in the order of the corners array: 1078 to 1081 for own
  // bubbles, 1082 to 1085 for the other side.
  for (unsigned corner = 0; corner < 4; ++corner) style.corners[corner] = GetImageCache().GetImage(first_image + corner);
  const CSize top_left = style.corners[0]->GetSize();
  const CSize bottom_right = style.corners[3]->GetSize();
  // Only two opposite corners are measured, so the other two must match them: top right shares top
  // and right, bottom left shares bottom and left.
  style.top = top_left.cy;
  style.left = top_left.cx;
  style.bottom = bottom_right.cy;
  style.right = bottom_right.cx;
  style.time_color = time_color;
  return style;
}

// A time that cannot be converted counts as another day, which makes the list show dates.
bool SameDay(int64_t a, int64_t b) {
  DateTimeFields first, second;
  return ToDateTimeFields(a, first) && ToDateTimeFields(b, second) && first.year == second.year &&
         first.month == second.month && first.day == second.day;
}

}  // namespace

CChatWidgetMessages::CChatWidgetMessages()
    : CControlItem(*this, ScaledSize(100, 100), Rules{}), clock_([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

bool CChatWidgetMessages::Create(ui::Wnd* parent) {
  unsigned window_style = ui::style::kChild;
  if (visible_) window_style |= ui::style::kVisible;
  return Wnd::Create(parent, ui::Rect::FromOriginSize(position_, size_), window_style, u"ChatWidgetMessages", 0);
}

void CChatWidgetMessages::Init() {
  // The fonts come first because the distances below are measured with them.
  message_font_.Create(ScaleY(13), false, false);
  time_font_.Create(ScaleY(11), true, false);
  geometry_.edge_gap = ScaleY(8);
  geometry_.same_sender_gap = ScaleY(8);
  geometry_.sender_change_gap = ScaleY(20);
  geometry_.time_line_height = time_font_.GetTextExtent(u"Ay").cy + ScaleY(8);
  geometry_.left_margin = ScaleX(30);
  geometry_.right_margin = ScaleX(60);
  geometry_.overflow_pad = ScaleX(5);
  mine_ = MakeStyle(0xDDD8CF, 1078, 0x89857D);
  theirs_ = MakeStyle(0xFFFFFF, 1082, 0xFB8A11);
  // One step moves by about a one-line message: text 15 high, a gap of 8 and corners of 6 and 6
  // give 35.
  line_step_y_ = message_font_.GetTextExtent(u"Ay").cy + ScaleY(8) + mine_.top + mine_.bottom;
  line_step_x_ = ScaleY(25);
}

ui::LRESULT CChatWidgetMessages::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  switch (message) {
    case ui::msg::kCreate:
      Init();
      break;
    case ui::msg::kMouseWheel:
      // The turn is the signed high word of w: 0xFF88 has to become -120, not 65416.
      if (OnMouseWheel(static_cast<int16_t>((w >> 16) & 0xFFFF))) return 0;
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

bool CChatWidgetMessages::SetMessages(const std::vector<MessagePtr>& messages) {
  // The old rows are kept until the new ones stand, to compare the newest message of both lists.
  std::vector<MessageRow> old_rows = std::move(rows_);
  rows_.clear();
  for (const MessagePtr& message : messages) rows_.push_back(MakeRow(message));
  LayoutMessages();
  // With the same newest id, as when only a delivery state changed, the view stays where it is. A
  // list that was empty before counts as having a new newest message.
  const bool same_newest = !old_rows.empty() && !rows_.empty() &&
                           old_rows.back().message->GetId() == rows_.back().message->GetId();
  if (follow_newest_ && !same_newest) ScrollToEnd();
  // Forced, because a new list may have another earliest time; the repaint is left to the call
  // below.
  const bool today = UpdateDateMode(true, false);
  Invalidate();
  return today;
}

void CChatWidgetMessages::LayoutMessages() {
  geometry_.width = size_.cx;
  const ui::FontSpec font = message_font_.Spec();
  const RowsLayout layout =
      LayoutRows(rows_, geometry_, mine_, theirs_, [&font](const std::u16string& text, int width) {
        // The width limits the lines, while a height of 10000 leaves room for the wrapped text to
        // grow.
        return ui::LayOutText(FontMeasurer(), font, text, {0, 0, width, 10000}, kMeasureFlags).bounds.GetSize();
      });
  earliest_time_ = layout.earliest_time;
  content_ = layout.content;
  UpdateScrollBars();
}

bool CChatWidgetMessages::UpdateDateMode(bool force, bool repaint) {
  // Once dates are shown, only a forced call can go back to times alone. An empty list has no
  // earliest time to compare and reports false.
  if (rows_.empty() || (!force && show_dates_)) return false;
  if (SameDay(clock_(), earliest_time_)) {
    show_dates_ = false;
    if (force && repaint) Invalidate();
    return true;
  }
  show_dates_ = true;
  if (repaint) Invalidate();
  return false;
}

void CChatWidgetMessages::UpdateScrollBars() {
  // Before the window exists its planned size stands in for the client area.
  const ui::Rect client = Exists() ? GetClientRect() : ui::Rect::FromOriginSize({0, 0}, size_);
  auto update = [](ScrollState& axis, int client_extent, int content_extent) {
    if (client_extent < content_extent) {
      if (axis.page > 0 && axis.pos > 0) {
        // The position keeps its proportion to the page: 100 on a page of 400 becomes 50 on a page
        // of 200.
        axis.pos = static_cast<int>(static_cast<double>(axis.pos) * client_extent / axis.page);
      }
      axis.page = client_extent;
      // The view must not pass the end: content of 1000 in a view of 200 allows at most 800.
      axis.pos = std::min(axis.pos, content_extent - client_extent);
      axis.max = content_extent - 1;
    } else {
      axis = ScrollState{};
    }
  };
  update(horizontal_, client.Width(), content_.cx);
  update(vertical_, client.Height(), content_.cy);
  Invalidate();
}

void CChatWidgetMessages::ScrollToEnd() {
  // A position beyond any content is cut to the end by UpdateScrollBars. SetMessages lays out
  // first, so the page already equals the view and the scaling there leaves this value as it is.
  horizontal_.pos = INT_MAX;
  vertical_.pos = INT_MAX;
  UpdateScrollBars();
}

void CChatWidgetMessages::ScrollBy(int code, int track, ScrollState& axis, int content, int line_step) {
  int delta = 0;
  switch (code) {
    case kLineUp: delta = -line_step; break;
    case kLineDown: delta = line_step; break;
    case kPageUp: delta = -axis.page; break;
    case kPageDown: delta = axis.page; break;
    case kThumbPosition:
    case kThumbTrack: delta = track - axis.pos; break;
    default: return;
  }
  // A move past either end is shortened to reach it exactly: with content 1000, page 300 and
  // position 690, a step of 35 becomes 10.
  if (axis.pos + delta > content - axis.page) {
    delta = content - axis.page - axis.pos;
  } else if (axis.pos + delta < 0) {
    delta = -axis.pos;
  }
  if (delta != 0) {
    axis.pos += delta;
    Invalidate();
  }
}

void CChatWidgetMessages::OnHScroll(int code, int track) {
  ScrollBy(code, track, horizontal_, content_.cx, line_step_x_);
}

void CChatWidgetMessages::OnVScroll(int code, int track) {
  ScrollBy(code, track, vertical_, content_.cy, line_step_y_);
  if (rows_.empty()) return;
  // At the bottom the list follows new messages; scrolled up it stays.
  const int lowest = vertical_.pos + size_.cy - 1;
  const MessageRow& last = rows_.back();
  // Following needs the view to reach the lower half of the last row, its gap not counted. With
  // content 1000, a last row of 56 and a gap of 8, the lowest visible line must be at least 976.
  follow_newest_ = lowest >= content_.cy - (last.height - last.gap) / 2 && lowest <= content_.cy;
}

bool CChatWidgetMessages::OnMouseWheel(int delta) {
  // With nothing to scroll, the false result lets WindowProc pass the message on.
  if (vertical_.max == 0) return false;
  const int notches = std::abs(delta) / 120;
  constexpr int kWheelLines = 3;
  // A full notch is 120, so 240 gives two steps; a finer turn such as 60 would give none and is
  // raised to one.
  const int steps = std::max(notches * kWheelLines / 3, 1);
  // Going through OnVScroll also updates whether the list follows new messages.
  for (int i = 0; i < steps; ++i) OnVScroll(delta <= 0 ? kLineDown : kLineUp);
  return true;
}

void CChatWidgetMessages::OnPaint(ui::Canvas& canvas) {
  const ui::Rect client = GetClientRect();
  canvas.FillRect(client, background_);
  // Rows above the view get negative positions; adding up the heights here must match the layout,
  // as the content height is the same sum.
  int y = -vertical_.pos;
  for (const MessageRow& row : rows_) {
    // A row taller than the list is drawn also when both its ends are out
    // of sight.
    if (y < client.bottom && y + row.height > client.top) DrawMessage(canvas, -horizontal_.pos, y + row.gap, row);
    y += row.height;
  }
  DrawScrollBars(canvas);
}

std::u16string CChatWidgetMessages::TimeText(const MessageRow& row) const {
  std::u16string when;
  DateTimeFields fields;
  // A time that cannot be converted still gets a line, with a fixed text in place of the time.
  if (ToDateTimeFields(row.message->GetTime(), fields)) {
    when = show_dates_ ? FormatShortDate(fields) + u" " + FormatShortTime(fields) : FormatShortTime(fields);
  } else {
    when = TranslateId(IDS_CHAT_UNDEFINED_TIME);
  }
  std::u16string line = TranslateId(row.message->IsMine() ? IDS_CHAT_MY_MSG_TIME : IDS_CHAT_THEIR_MSG_TIME);
  ReplacePlaceholder(line, u"{datetime}", when);
  return line;
}

void CChatWidgetMessages::DrawMessage(ui::Canvas& canvas, int x, int top, const MessageRow& row) const {
  const bool mine = row.message->IsMine();
  const BubbleStyle& style = mine ? mine_ : theirs_;
  const int width = size_.cx;
  if (row.show_time) {
    const std::u16string line = TimeText(row);
    canvas.SetFont(time_font_.Spec());
    canvas.SetTextColor(style.time_color);
    const int line_width = canvas.GetTextExtent(line).cx;
    const int at = mine ? x + width - geometry_.right_margin - line_width : x + geometry_.left_margin;
    canvas.TextOut({at, top}, line);
    top += geometry_.time_line_height;
  }
  const CSize text = row.text_size;
  // Own bubbles are aligned to the right margin, and overflow shifts them further right. At width
  // 450 with margin 60, a 350 wide text with corners of 6 and overflow 26 starts at 54 instead of
  // 28, and the content width makes its end reachable by scrolling.
  const int x0 = mine ? x + width + row.overflow - geometry_.right_margin - text.cx - style.right - style.left
                      : x + geometry_.left_margin;
  const int x1 = x0 + style.left;
  const int x2 = x1 + text.cx;
  const int y1 = top + style.top;
  const int y2 = y1 + text.cy;
  // The first bubble of a group has a square corner on its sender's side.
  auto corner = [&](int index, int cx, int cy, bool square) {
    if (square) {
      // The square corner takes the image's own size, so the fills below meet it without a gap.
      canvas.FillRect(ui::Rect::FromOriginSize({cx, cy}, style.corners[index]->GetSize()), style.fill);
    } else {
      style.corners[index]->Draw(canvas, cx, cy);
    }
  };
  corner(0, x0, top, !mine && row.show_time);
  corner(1, x2, top, mine && row.show_time);
  corner(2, x0, y2, false);
  corner(3, x2, y2, false);
  // Three fills complete the bubble: between the upper corners, across the full width beside the
  // text, and between the lower corners.
  canvas.FillRect({x1, top, x2, y1}, style.fill);
  canvas.FillRect({x0, y1, x2 + style.right, y2}, style.fill);
  canvas.FillRect({x1, y2, x2, y2 + style.bottom}, style.fill);
  const int state = row.message->GetState();
  canvas.SetFont(message_font_.Spec());
  // An own message stays grey until the peer has received it; the other side's messages are drawn
  // in the normal colour whatever their state.
  canvas.SetTextColor(mine && state != kStateReceived && state != kStateSeen ? kPendingTextColor : kTextColor);
  ui::Rect box{x1, y1, x2, y2};
  canvas.DrawText(row.text, box, kDrawFlags);
}

void CChatWidgetMessages::DrawScrollBars(ui::Canvas& canvas) const {
  // The window layer has no native scroll bars: a thin thumb shows where
  // the view is.
  const ui::Rect client = GetClientRect();
  const int thickness = ScaleX(4);
  constexpr ui::ColorRef kThumb = 0xB4B0AA;
  if (vertical_.page > 0 && content_.cy > 0) {
    // The thumb shows the visible share but keeps a minimum length: a view of 300 on content of
    // 1000 gives 90.
    const int length = std::max(client.Height() * vertical_.page / content_.cy, thickness * 2);
    // The thumb travels over the room it leaves free: at the last position, 700, it starts at 210
    // and ends at 300. The lower bound of 1 prevents a division by zero.
    const int at = (client.Height() - length) * vertical_.pos / std::max(content_.cy - vertical_.page, 1);
    canvas.FillRect({client.right - thickness - 1, at, client.right - 1, at + length}, kThumb);
  }
  if (horizontal_.page > 0 && content_.cx > 0) {
    const int length = std::max(client.Width() * horizontal_.page / content_.cx, thickness * 2);
    const int at = (client.Width() - length) * horizontal_.pos / std::max(content_.cx - horizontal_.page, 1);
    canvas.FillRect({at, client.bottom - thickness - 1, at + length, client.bottom - 1}, kThumb);
  }
}

void CChatWidgetMessages::ShowSampleMessages() {
  const int64_t now = clock_();
  // The third message comes 40 seconds after the second from the same side, so the sample also
  // shows two bubbles under one time line.
  SetMessages({std::make_shared<Message>("s1", now - 600, false, "Hello, is the printer free?", kStateSeen),
               std::make_shared<Message>("s2", now - 540, true, "Yes, connect whenever you like.", kStateSeen),
               std::make_shared<Message>("s3", now - 500, true, "I unplug it at six.", kStateReceived),
               std::make_shared<Message>("s4", now - 30, false, "Thanks!", kStateSeen)});
}

void CChatWidgetMessages::SetSize(CSize size) {
  // The new size must be stored first, because LayoutMessages takes its width from size_.
  CControlItem::SetSize(size);
  // Replaces the step set by Init: a view 450 wide moves sideways by 90.
  line_step_x_ = size.cx / 5;
  LayoutMessages();
}

CSize CChatWidgetMessages::GetMinSize() { return ScaledSize(200, 200); }

}  // namespace tarvo::gui::chat
