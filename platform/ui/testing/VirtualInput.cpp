/*
 * Sends pointer and key events through one wxUIActionSimulator, which the first call that needs it
 * creates and the destructor deletes. Pointer places are turned from client to screen coordinates;
 * the button calls take no place and act where the last move left the pointer.
 */
#include "platform/ui/testing/VirtualInput.h"

#include <wx/uiaction.h>
#include <wx/window.h>

#include "platform/ui/window/Wnd.h"

namespace platform::ui::testing {

class VirtualInput::Impl {
 public:
  wxUIActionSimulator input;
};

VirtualInput::VirtualInput() = default;
VirtualInput::~VirtualInput() { delete impl_; }

wxUIActionSimulator& VirtualInput::Simulator() {
  if (!impl_) impl_ = new Impl;
  return impl_->input;
}

void VirtualInput::MoveTo(const Wnd& window, Point at) {
  // Returns before Simulator() is called, so a window without a native creates no simulator.
  if (!window.Native()) return;
  const Point on_screen = window.ClientToScreen(at);
  Simulator().MouseMove(on_screen.x, on_screen.y);
}

void VirtualInput::LeftDown() { Simulator().MouseDown(); }
void VirtualInput::LeftUp() { Simulator().MouseUp(); }
void VirtualInput::RightClick() { Simulator().MouseClick(wxMOUSE_BTN_RIGHT); }

void VirtualInput::Key(unsigned virtual_key, bool shift) {
  // A code without a case goes on unchanged: 0x41 is already 'A', while 0x26 would be '&' and must
  // become WXK_UP.
  int code = static_cast<int>(virtual_key);
  switch (virtual_key) {
    case 0x0D: code = WXK_RETURN; break;
    case 0x1B: code = WXK_ESCAPE; break;
    case 0x08: code = WXK_BACK; break;
    case 0xBE: code = '.'; break;
    case 0x5D: code = WXK_MENU; break;
    case 0x79: code = WXK_F10; break;
    case 0x21: code = WXK_PAGEUP; break;
    case 0x22: code = WXK_PAGEDOWN; break;
    case 0x23: code = WXK_END; break;
    case 0x24: code = WXK_HOME; break;
    case 0x26: code = WXK_UP; break;
    case 0x28: code = WXK_DOWN; break;
    default: break;
  }
  Simulator().Char(code, shift ? wxMOD_SHIFT : wxMOD_NONE);
}

void VirtualInput::Type(const char* text) { Simulator().Text(text); }

}  // namespace platform::ui::testing
