#pragma once

#include <cstdint>

#include "platform/ui/canvas/Geometry.h"

// Window messages in the shape the client's code uses: a number and two
// parameters, with the numbers that code expects.
namespace platform::ui {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

namespace msg {
inline constexpr unsigned kCreate = 0x0001;
inline constexpr unsigned kDestroy = 0x0002;
inline constexpr unsigned kMove = 0x0003;
inline constexpr unsigned kSize = 0x0005;
inline constexpr unsigned kActivate = 0x0006;  // top-level windows; wParam: 0 inactive, 1 active
inline constexpr unsigned kSetFocus = 0x0007;   // wParam: the window that lost it, or 0
inline constexpr unsigned kKillFocus = 0x0008;  // wParam: the window that gets it, or 0
inline constexpr unsigned kEnable = 0x000A;
inline constexpr unsigned kPaint = 0x000F;
inline constexpr unsigned kClose = 0x0010;
// Asks a top-level window whether the user's session may end (logoff or
// shutdown); non-zero result: it may, which is what a window answers unless
// it handles the message itself.
inline constexpr unsigned kQueryEndSession = 0x0011;
inline constexpr unsigned kEraseBkgnd = 0x0014;  // lParam: the Canvas*; non-zero result: erased
inline constexpr unsigned kShowWindow = 0x0018;  // wParam: 1 shown, 0 hidden
inline constexpr unsigned kSetCursor = 0x0020;
// Asks for a window's context menu: the default handling of a right button
// release, of the Apps key and of Shift+F10; a child that shows none passes
// it to its parent by default. wParam: the window asked first; lParam: the
// mouse position on the screen, or kContextMenuFromKeys.
inline constexpr unsigned kContextMenu = 0x007B;
inline constexpr LPARAM kContextMenuFromKeys = -1;
inline constexpr unsigned kWindowPosChanged = 0x0047;
inline constexpr unsigned kKeyDown = 0x0100;
inline constexpr unsigned kKeyUp = 0x0101;
inline constexpr unsigned kChar = 0x0102;
inline constexpr unsigned kButtonGetCheck = 0x00F0;  // result: 1 checked, 0 not
inline constexpr unsigned kButtonSetCheck = 0x00F1;  // wParam: 1 checks, anything else unchecks
inline constexpr unsigned kInitDialog = 0x0110;
inline constexpr unsigned kCommand = 0x0111;  // wParam: id | code << 16; lParam: sender handle
inline constexpr unsigned kTimer = 0x0113;    // wParam: timer id
inline constexpr unsigned kMouseMove = 0x0200;
inline constexpr unsigned kLButtonDown = 0x0201;
inline constexpr unsigned kLButtonUp = 0x0202;
inline constexpr unsigned kLButtonDblClk = 0x0203;
inline constexpr unsigned kRButtonDown = 0x0204;
inline constexpr unsigned kRButtonUp = 0x0205;
// To the window under the mouse; one that does not scroll passes it to its
// parent by default. wParam high word: signed wheel delta.
inline constexpr unsigned kMouseWheel = 0x020A;
inline constexpr unsigned kCaptureChanged = 0x0215;
inline constexpr unsigned kMouseLeave = 0x02A3;
inline constexpr unsigned kUser = 0x0400;
inline constexpr unsigned kApp = 0x8000;
}  // namespace msg

// Notification codes carried in the high word of a command's wParam.
namespace notify {
inline constexpr unsigned kButtonClicked = 0;
inline constexpr unsigned kEditSetFocus = 0x0100;
inline constexpr unsigned kEditKillFocus = 0x0200;
inline constexpr unsigned kEditChange = 0x0300;
inline constexpr unsigned kEditUpdate = 0x0400;
}  // namespace notify

// Mouse positions travel in lParam: x in the low word, y in the high word,
// both signed.
constexpr LPARAM PointToLParam(Point p) {
  return static_cast<LPARAM>(static_cast<std::uint16_t>(p.x) |
                             (static_cast<std::uint32_t>(static_cast<std::uint16_t>(p.y)) << 16));
}
constexpr Point PointFromLParam(LPARAM l) {
  return {static_cast<std::int16_t>(l & 0xFFFF), static_cast<std::int16_t>((l >> 16) & 0xFFFF)};
}
constexpr WPARAM CommandWParam(unsigned id, unsigned code) { return (id & 0xFFFF) | (code << 16); }
constexpr unsigned CommandId(WPARAM w) { return w & 0xFFFF; }
constexpr unsigned CommandCode(WPARAM w) { return (w >> 16) & 0xFFFF; }

// Flags of a window's position change.
namespace swp {
inline constexpr unsigned kNoSize = 0x0001;
inline constexpr unsigned kNoMove = 0x0002;
inline constexpr unsigned kNoZOrder = 0x0004;
inline constexpr unsigned kNoRedraw = 0x0008;
inline constexpr unsigned kNoActivate = 0x0010;
inline constexpr unsigned kShowWindow = 0x0040;
inline constexpr unsigned kHideWindow = 0x0080;
inline constexpr unsigned kNoCopyBits = 0x0100;
inline constexpr unsigned kNoOwnerZOrder = 0x0200;
}  // namespace swp

}  // namespace platform::ui
