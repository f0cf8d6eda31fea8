/*
 * Provides a window whose messages, commands and painting a test can observe or steer through
 * public members. A message is recorded first, then shown to the test's callback, and then handled
 * by Wnd, except for creation.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/ui/window/Wnd.h"

namespace platform::ui::testing {

struct Seen {
  unsigned message;
  WPARAM w;
  LPARAM l;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// A window for tests: records the messages the tests care about and lets a test react to one.
class RecordingWnd : public Wnd {
 public:
  std::vector<Seen> seen;
  std::function<void(unsigned, WPARAM, LPARAM)> on_message;
  ColorRef fill = MakeRgb(255, 0, 0);
  Rect fill_rect = {5, 5, 15, 15};
  LRESULT create_result = 0;
  std::function<bool(unsigned, int, CmdUI*)> on_command;

  // Without a callback the command counts as not handled; Wnd's own routing is not consulted.
  bool OnCmdMsg(unsigned id, int code, CmdUI* ui) override { return on_command && on_command(id, code, ui); }

  // Gives message numbers in order of arrival, leaving out those below `from`.
  std::vector<unsigned> Messages(unsigned from = 0) const {
    std::vector<unsigned> out;
    for (const Seen& s : seen) {
      if (s.message >= from) out.push_back(s.message);
    }
    return out;
  }
  size_t Count(unsigned message, WPARAM w) const {
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.message == message && s.w == w; });
  }

 protected:
  LRESULT WindowProc(unsigned message, WPARAM w, LPARAM l) override {
    // These three are kept out of the record but still reach on_message and Wnd.
    if (message != msg::kPaint && message != msg::kEraseBkgnd && message != msg::kSetCursor) {
      seen.push_back({message, w, l});
    }
    if (on_message) on_message(message, w, l);
    // Answers creation with the test's chosen result, without passing the message to Wnd.
    if (message == msg::kCreate) return create_result;
    return Wnd::WindowProc(message, w, l);
  }
  void OnPaint(Canvas& canvas) override { canvas.FillRect(fill_rect, fill); }
};

}  // namespace platform::ui::testing
