/*
 * Checks the row layout with made-up metrics instead of real fonts, so the expected pixels can be
 * worked out by hand. Rows builds the messages, and Geometry, Style and Measure stand in for the
 * window's distances, corner images and text engine. One test covers time lines, gaps and heights,
 * the other the width of long words and the empty list.
 */
#include "gui/windows/chat/ChatRows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::gui::chat {
namespace {

struct Sent {
  bool mine;
  int64_t time;
};

// The two sender gaps differ, 8 and 20, so that a gap tells which branch of the layout set it.
RowGeometry Geometry() {
  RowGeometry geometry;
  geometry.width = 450;
  geometry.left_margin = 30;
  geometry.right_margin = 60;
  geometry.edge_gap = 8;
  geometry.same_sender_gap = 8;
  geometry.sender_change_gap = 20;
  geometry.time_line_height = 21;
  geometry.overflow_pad = 5;
  return geometry;
}

// Corners of 6 on all sides add 12 to a bubble's height and 12 to its width.
BubbleStyle Style() {
  BubbleStyle style;
  style.top = style.left = style.bottom = style.right = 6;
  return style;
}

// Every character 7 wide, lines 15 high; a text without blanks is one
// word, which no box breaks.
CSize Measure(const std::u16string& text, int width) {
  // At least one character per line keeps the division below from dividing by zero. A 270 wide box
  // holds 38 characters, so 50 with a blank among them take two lines, 30 high.
  const int line = std::max(width / 7, 1);
  const int chars = static_cast<int>(text.size());
  if (chars * 7 <= width || text.find(u' ') == std::u16string::npos) return {chars * 7, 15};
  return {line * 7, ((chars + line - 1) / line) * 15};
}

std::vector<MessageRow> Rows(const std::vector<Sent>& sent, const std::string& text = "hi") {
  std::vector<MessageRow> rows;
  int n = 0;
  for (const Sent& s : sent) {
    rows.push_back(MakeRow(std::make_shared<Message>("m" + std::to_string(++n), s.time, s.mine, text, kStateSeen)));
  }
  return rows;
}

TEST(ChatRows, TimeLinesStartEachSideAndEveryMinuteAfterTheLastOne) {
  const struct {
    const char* name;
    std::vector<Sent> sent;
    std::vector<bool> time_lines;
    std::vector<int> gaps;
  } kCases[] = {
      {"same side 60 s apart: one time line", {{false, 1000}, {false, 1060}}, {true, false}, {8, 8}},
      {"same side 61 s apart: two time lines", {{false, 1000}, {false, 1061}}, {true, true}, {8, 8}},
      {"own side 60 s apart", {{true, 1000}, {true, 1060}}, {true, false}, {8, 8}},
      {"own side 61 s apart", {{true, 1000}, {true, 1061}}, {true, true}, {8, 8}},
      {"counted from the last time line, not the last message",
       {{false, 1000}, {false, 1050}, {false, 1100}, {false, 1120}},
       {true, false, true, false},
       {8, 8, 8, 8}},
      {"the other side always starts a new one", {{false, 1000}, {true, 1001}, {false, 1002}}, {true, true, true},
       {8, 20, 20}},
      {"an earlier time joins the group", {{true, 1000}, {true, 400}}, {true, false}, {8, 8}},
  };
  for (const auto& c : kCases) {
    std::vector<MessageRow> rows = Rows(c.sent);
    const RowsLayout layout = LayoutRows(rows, Geometry(), Style(), Style(), Measure);
    std::vector<bool> time_lines;
    std::vector<int> gaps;
    int total = 0;
    for (const MessageRow& row : rows) {
      time_lines.push_back(row.show_time);
      gaps.push_back(row.gap);
      total += row.height;
      // Without its gap, its time line and the last row's bottom gap, a row is one 15 high text
      // line plus 12 of corners. In the first case the rows are 56 and 43 high, 99 together.
      EXPECT_EQ(row.height - row.gap - (row.show_time ? 21 : 0) - (&row == &rows.back() ? 8 : 0), 15 + 12) << c.name;
    }
    EXPECT_EQ(time_lines, c.time_lines) << c.name;
    EXPECT_EQ(gaps, c.gaps) << c.name;
    EXPECT_EQ(layout.content.cy, total) << c.name;
    int64_t earliest = c.sent[0].time;
    for (const Sent& s : c.sent) earliest = std::min(earliest, s.time);
    EXPECT_EQ(layout.earliest_time, earliest) << c.name;
  }
}

TEST(ChatRows, AnOwnLongWordWidensTheContentByItsOverflow) {
  // usable 360: text box 270, overflow limit 324.
  std::vector<MessageRow> rows = Rows({{true, 1}}, std::string(50, 'x'));
  LayoutRows(rows, Geometry(), Style(), Style(), Measure);
  EXPECT_EQ(rows[0].text_size.cx, 350) << "a word longer than the box is not broken";
  EXPECT_EQ(rows[0].overflow, 350 - 324);
  // The same word from the other side has no overflow; its full width goes into the content width
  // instead.
  std::vector<MessageRow> theirs = Rows({{false, 1}}, std::string(50, 'x'));
  const RowsLayout layout = LayoutRows(theirs, Geometry(), Style(), Style(), Measure);
  EXPECT_EQ(theirs[0].overflow, 0);
  EXPECT_EQ(layout.content.cx, 30 + 6 + 6 + 5 + 350);
  std::vector<MessageRow> none;
  // Without rows the bottom gap must not be added either.
  EXPECT_EQ(LayoutRows(none, Geometry(), Style(), Style(), Measure).content, (CSize{0, 0}));
}

}  // namespace
}  // namespace tarvo::gui::chat
