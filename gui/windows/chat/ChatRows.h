#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/windows/chat/ChatMessage.h"
#include "gui/windows/images/DrawableImage.h"
#include "platform/ui/canvas/Color.h"

// The rows of the chat's message list and how they are laid out: pure, so
// that the grouping under time lines can be checked without a window.
namespace tarvo::gui::chat {

// The look of one side's bubbles.
struct BubbleStyle {
  platform::ui::ColorRef fill = 0;
  // Top left, top right, bottom left, bottom right.
  std::shared_ptr<IDrawableImage> corners[4];
  int top = 0;     // height of the top-left corner
  int left = 0;    // width of the top-left corner
  int bottom = 0;  // height of the bottom-right corner
  int right = 0;   // width of the bottom-right corner
  platform::ui::ColorRef time_color = 0;
};

// One message as the list shows it.
struct MessageRow {
  MessagePtr message;
  int height = 0;    // everything the row takes, its gap included
  int gap = 0;       // room above the row's content
  int overflow = 0;  // how far an own text is wider than the limit
  CSize text_size;
  std::u16string text;
  bool show_time = true;  // the row starts with a time line
};

// The list's fixed distances (already scaled) and its current width.
struct RowGeometry {
  int width = 0;
  int left_margin = 0;
  int right_margin = 0;
  int edge_gap = 0;
  int same_sender_gap = 0;
  int sender_change_gap = 0;
  int time_line_height = 0;
  int overflow_pad = 0;  // room kept right of an overflowing own bubble
};

struct RowsLayout {
  CSize content;
  int64_t earliest_time = 0;  // 0 without rows
};

// Within this many seconds after a group's time line a message from the
// same side joins the group.
inline constexpr int64_t kTimeGroupSeconds = 60;

// The wrapped size of a text inside a box `width` wide.
using MeasureWrapped = std::function<CSize(const std::u16string& text, int width)>;

MessageRow MakeRow(const MessagePtr& message);
// Sizes every row, decides where time lines start and gives the content size.
RowsLayout LayoutRows(std::vector<MessageRow>& rows, const RowGeometry& geometry, const BubbleStyle& mine,
                      const BubbleStyle& theirs, const MeasureWrapped& measure);

}  // namespace tarvo::gui::chat
