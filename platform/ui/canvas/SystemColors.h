#pragma once

#include "platform/ui/canvas/Color.h"

// The system colours by the indices the client's code passes, for a light
// desktop theme of our own choosing.
namespace platform::ui {

namespace sys_color {
inline constexpr int kWindow = 5;
inline constexpr int kWindowText = 8;
inline constexpr int kHighlight = 13;
inline constexpr int kHighlightText = 14;
inline constexpr int kButtonFace = 15;
inline constexpr int kButtonShadow = 16;
inline constexpr int kGrayText = 17;
inline constexpr int kButtonText = 18;
inline constexpr int kHotLight = 26;
}  // namespace sys_color

// Black for an index without a colour.
ColorRef GetSysColor(int index);

}  // namespace platform::ui
