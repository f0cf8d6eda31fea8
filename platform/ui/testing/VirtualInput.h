#pragma once

#include "platform/ui/canvas/Geometry.h"

class wxUIActionSimulator;

namespace platform::ui {
class Wnd;
}

// Real pointer and key events for window tests, through the virtual
// display's input extension: they arrive as the toolkit's own events. It
// reaches the display at its first use, so a fixture may hold one before
// the display is up.
namespace platform::ui::testing {

class VirtualInput {
 public:
  VirtualInput();
  ~VirtualInput();
  VirtualInput(const VirtualInput&) = delete;
  VirtualInput& operator=(const VirtualInput&) = delete;

  // To `at` in the window's client coordinates.
  void MoveTo(const Wnd& window, Point at);
  void LeftDown();
  void LeftUp();
  // Down and up of the right button where the mouse is.
  void RightClick();
  // Down and up of the key with this virtual-key code (letters, digits,
  // space 0x20, return 0x0D, escape 0x1B, back 0x08, full stop 0xBE, the
  // Apps key 0x5D, F10 0x79, Page Up 0x21, Page Down 0x22, End 0x23, Home
  // 0x24, Up 0x26, Down 0x28), with Shift held when `shift`.
  void Key(unsigned virtual_key, bool shift = false);
  // Each character of ASCII text, as typed.
  void Type(const char* text);

 private:
  class Impl;
  wxUIActionSimulator& Simulator();
  Impl* impl_ = nullptr;
};

}  // namespace platform::ui::testing
