/*
 * Does the integer arithmetic of scrolling, with no window calls. Update sets the page that the
 * other operations read, so it has to run first after a layout change. ScrollCodeChange turns a
 * scroll-bar code into a change, which Step clamps and applies. ThumbOf and PositionForThumb map
 * between position and thumb in opposite directions.
 */
#include "gui/windows/list/ScrollAxis.h"

#include <algorithm>
#include <cstdlib>

namespace tarvo::gui {

int ScrollAxis::Update(int client, int content) {
  const int old = pos;
  if (client < content) {
    max = content - 1;
    // Scales with the page: position 100 with page 200 and a client of 300 becomes 150. This needs
    // the old page, so it comes before page is overwritten.
    if (page > 0 && pos > 0) pos = static_cast<int>(static_cast<long long>(pos) * client / page);
    page = client;
    pos = std::min(pos, content - client - 1);
  } else {
    page = pos = max = 0;
  }
  return old - pos;
}

int ScrollAxis::Step(int change, int content) {
  if (pos + change > content - page) {
    change = content - page - pos;
  } else if (pos + change < 0) {
    change = -pos;
  }
  // The contents move against the position: at 90 with page 100 and content 200, a change of 30 is
  // cut to 10 and the answer is -10.
  pos += change;
  return -change;
}

int ScrollAxis::MoveTo(int wanted, int content) {
  const int top = page > 0 ? content - page : 0;
  const int clamped = std::clamp(wanted, 0, std::max(top, 0));
  const int old = pos;
  pos = clamped;
  return old - pos;
}

int ScrollCodeChange(const ScrollAxis& axis, int code, int line, int track) {
  switch (code) {
    case scroll_code::kLineUp: return -line;
    case scroll_code::kLineDown: return line;
    case scroll_code::kPageUp: return -axis.page;
    case scroll_code::kPageDown: return axis.page;
    case scroll_code::kThumbPosition:
    case scroll_code::kThumbTrack: return track - axis.pos;
    default: return 0;
  }
}

ThumbSpan ThumbOf(const ScrollAxis& axis, int content, int track) {
  if (axis.page <= 0 || content <= axis.page || track <= 0) return {};
  // Track 100, page 50 and content 1000 give 5, raised to 16. The inner min keeps the lower bound
  // from passing the upper one on a track shorter than kMinThumb.
  const int length = std::clamp(static_cast<int>(static_cast<long long>(track) * axis.page / content),
                                std::min(kMinThumb, track), track);
  const int room = track - length;
  const int range = content - axis.page;
  const int start = static_cast<int>(static_cast<long long>(std::clamp(axis.pos, 0, range)) * room / range);
  return {start, length};
}

int PositionForThumb(const ScrollAxis& axis, int content, int track, int start) {
  const ThumbSpan thumb = ThumbOf(axis, content, track);
  const int room = track - thumb.length;
  if (thumb.length == 0 || room <= 0) return 0;
  const int range = content - axis.page;
  const long long clamped = std::clamp(start, 0, room);
  // Adding half the room rounds to the nearest position, while ThumbOf rounds down.
  return static_cast<int>((clamped * range + room / 2) / room);
}

int WheelLineSteps(int delta, int lines_per_notch) {
  const int notches = std::abs(delta) / 120;
  // Delta 240 with 1 line gives 2 / 3 = 0, raised to 1. The sign of delta is lost here.
  return std::max(notches * lines_per_notch / 3, 1);
}

}  // namespace tarvo::gui
