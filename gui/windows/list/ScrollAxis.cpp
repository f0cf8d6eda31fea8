#include "gui/windows/list/ScrollAxis.h"

#include <algorithm>
#include <cstdlib>

namespace tarvo::gui {

int ScrollAxis::Update(int client, int content) {
  const int old = pos;
  if (client < content) {
    max = content - 1;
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

int WheelLineSteps(int delta, int lines_per_notch) {
  const int notches = std::abs(delta) / 120;
  return std::max(notches * lines_per_notch / 3, 1);
}

}  // namespace tarvo::gui
