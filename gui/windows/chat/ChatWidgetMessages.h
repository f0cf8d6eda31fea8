#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "gui/windows/Fonts.h"
#include "gui/windows/chat/ChatRows.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/window/Wnd.h"

namespace tarvo::gui::chat {

// The scrolling middle of a chat window: one node's messages as speech
// bubbles under small time lines, the other side's on the left, this
// node's on the right. It keeps following the newest message while the
// user is at the bottom. Window thread only.
class CChatWidgetMessages : public platform::ui::Wnd, public CControlItem {
 public:
  // Scroll codes of the two axes.
  enum ScrollCode : int { kLineUp = 0, kLineDown = 1, kPageUp = 2, kPageDown = 3, kThumbPosition = 4, kThumbTrack = 5 };
  struct ScrollState {
    int pos = 0;
    int page = 0;  // 0 while the content fits
    int max = 0;   // content - 1, 0 while the content fits
  };
  using Clock = std::function<int64_t()>;

  CChatWidgetMessages();
  bool Create(platform::ui::Wnd* parent);

  // True when every message is from today.
  bool SetMessages(const std::vector<MessagePtr>& messages);
  // Whether the time lines need dates; true when they do not (all today).
  bool UpdateDateMode(bool force, bool repaint);
  bool OnMouseWheel(int delta);
  // Scrolls one axis as a scroll bar would; `track` is the thumb's place.
  void OnVScroll(int code, int track = 0);
  void OnHScroll(int code, int track = 0);
  // The debug window's sample conversation.
  void ShowSampleMessages();
  // The time that counts as now; the system clock unless a test sets one.
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  const std::vector<MessageRow>& Rows() const { return rows_; }
  CSize GetContentSize() const { return content_; }
  const ScrollState& Vertical() const { return vertical_; }
  const ScrollState& Horizontal() const { return horizontal_; }
  bool IsFollowingNewest() const { return follow_newest_; }
  bool IsShowingDates() const { return show_dates_; }
  // The time line of a row as it is drawn.
  std::u16string TimeText(const MessageRow& row) const;

  // Also lays the rows out again for the new width.
  void SetSize(CSize size) override;
  CSize GetMinSize() override;

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  void Init();
  void LayoutMessages();
  void UpdateScrollBars();
  void ScrollToEnd();
  void ScrollBy(int code, int track, ScrollState& axis, int content, int line_step);
  void DrawMessage(platform::ui::Canvas& canvas, int x, int top, const MessageRow& row) const;
  void DrawScrollBars(platform::ui::Canvas& canvas) const;

  platform::ui::ColorRef background_ = 0xF3EFEB;
  RowGeometry geometry_;
  CSize content_;
  ScrollState horizontal_;
  ScrollState vertical_;
  int line_step_x_ = 0;
  int line_step_y_ = 0;
  bool follow_newest_ = true;
  std::vector<MessageRow> rows_;
  int64_t earliest_time_ = 0;
  bool show_dates_ = true;
  CFontX time_font_;
  CFontX message_font_;
  BubbleStyle mine_;
  BubbleStyle theirs_;
  Clock clock_;
};

}  // namespace tarvo::gui::chat
