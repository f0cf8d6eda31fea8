#pragma once

#include "gui/windows/GradientCdc.h"
#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/window/OwnerDrawButton.h"

// What the owner-drawn controls share at paint: which look a state shows,
// and their frames.

// Indices of the four looks in every colour table of the widget set.
enum ButtonLook { kLookNormal = 0, kLookPressed = 1, kLookDisabled = 2, kLookHover = 3 };

// Disabled wins over pressed, pressed over hover.
ButtonLook ChooseLook(const platform::ui::OwnerDrawState& state);

// A frame ScaleX(thickness) pixels wide (one pixel when that is 0) inside
// the rectangle.
void DrawSolidBorder(platform::ui::Canvas& canvas, const platform::ui::Rect& rect, platform::ui::ColorRef color,
                     int thickness);
// The same frame painted with the gradient's pixels at the same places.
void DrawPatternBorder(platform::ui::Canvas& canvas, const platform::ui::Rect& rect, CGradientCdc& gradient,
                       int thickness);
// The dotted focus frame ScaleX(inset) pixels inside the rectangle.
void DrawInsetFocusRect(platform::ui::Canvas& canvas, const platform::ui::Rect& rect, int inset);
