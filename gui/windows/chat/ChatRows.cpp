/*
 * Turns messages into list rows and stacks them in a single pass. MakeRow converts the text once,
 * so LayoutRows can run again on the same rows when the width changes. The pass carries the last
 * sender and the current group's time from row to row, so rows must come in display order.
 */
#include "gui/windows/chat/ChatRows.h"

#include <algorithm>

#include "platform/text/Unicode.h"

namespace tarvo::gui::chat {

MessageRow MakeRow(const MessagePtr& message) {
  MessageRow row;
  row.message = message;
  row.text = platform::text::Utf8ToUtf16(message->GetText());
  return row;
}

RowsLayout LayoutRows(std::vector<MessageRow>& rows, const RowGeometry& geometry, const BubbleStyle& mine,
                      const BubbleStyle& theirs, const MeasureWrapped& measure) {
  const int usable = geometry.width - geometry.left_margin - geometry.right_margin;
  const int text_box = usable * 3 / 4;
  const int overflow_limit = usable * 9 / 10;
  RowsLayout result;
  int content_width = 0;
  int total = 0;
  bool first = true;
  bool previous_mine = true;
  int64_t group_time = 0;
  for (MessageRow& row : rows) {
    const Message& message = *row.message;
    if (result.earliest_time == 0 || message.GetTime() < result.earliest_time) result.earliest_time = message.GetTime();
    const bool is_mine = message.IsMine();
    const BubbleStyle& style = is_mine ? mine : theirs;
    row.text_size = measure(row.text, text_box);
    // Only a word the box cannot break gets this wide: at width 450 with margins 30 and 60 the box
    // is 270 and the limit 324, so an own 350 wide text overflows by 26.
    row.overflow = is_mine && row.text_size.cx > overflow_limit ? row.text_size.cx - overflow_limit : 0;
    int need = 0;
    if (is_mine) {
      need = geometry.width - geometry.right_margin;
      if (row.overflow > 0) need += row.overflow + geometry.overflow_pad + mine.right;
    } else {
      need = geometry.left_margin + theirs.left + theirs.right + geometry.overflow_pad + row.text_size.cx;
    }
    content_width = std::max(content_width, need);
    int height = row.text_size.cy + style.top + style.bottom;
    if (first) {
      row.show_time = true;
      row.gap = geometry.edge_gap;
      group_time = message.GetTime();
      first = false;
    } else if (is_mine == previous_mine) {
      row.gap = geometry.same_sender_gap;
      // A time earlier than the group's (clocks of two machines) joins it.
      row.show_time = message.GetTime() - group_time > kTimeGroupSeconds;
      // The group's time moves only with a new time line: times 1000, 1050, 1100 and 1120 show
      // lines at 1000 and 1100.
      if (row.show_time) group_time = message.GetTime();
    } else {
      row.show_time = true;
      row.gap = geometry.sender_change_gap;
      group_time = message.GetTime();
    }
    if (row.show_time) height += geometry.time_line_height;
    height += row.gap;
    row.height = height;
    total += height;
    previous_mine = is_mine;
  }
  if (!rows.empty()) {
    // The bottom gap belongs to the last row, so the row heights still add up to the content
    // height.
    rows.back().height += geometry.edge_gap;
    total += geometry.edge_gap;
  }
  result.content = {content_width, total};
  return result;
}

}  // namespace tarvo::gui::chat
