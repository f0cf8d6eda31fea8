#pragma once

#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/canvas/Color.h"
#include "platform/ui/canvas/Geometry.h"

namespace platform::ui {
class Wnd;
}

// Every size in the client is written for 96 dots per inch and scaled where
// it is used, by factors measured once at start-up and never again.

struct ScreenScale {
  double x_factor = 1.0;
  double y_factor = 1.0;
  // What the picture caches choose sizes by; never below 100.
  int percent = 100;

  // A reported DPI of 0 or less counts as 96.
  static ScreenScale FromDpi(int dpi_x, int dpi_y);
};

// Set once by the application at start-up, before any window exists.
void SetScreenScale(const ScreenScale& scale);
const ScreenScale& GetScreenScale();

// Scaled and truncated toward zero.
int ScaleX(int value);
int ScaleY(int value);
platform::ui::Size ScaledSize(int cx, int cy);
platform::ui::Size ScaledSize(platform::ui::Size size);
platform::ui::Point ScaledPoint(int x, int y);

// Resizes the window so that its client area has `size`; always true.
bool SetClientSize(platform::ui::Wnd& window, platform::ui::Size size);
// Resizes an existing window in place, without z-order or redraw side effects.
void SetWindowSize(platform::ui::Wnd& window, platform::ui::Size size);

// The system colour, never with bits above the low 24.
platform::ui::ColorRef GetSysColorRgb(int index);

// Vertex colours of a gradient: each 8-bit channel in the high byte of the
// 16-bit one, alpha 0; positions stay.
void SetGradientVertexColors(platform::ui::TriVertex (&vertices)[2], platform::ui::ColorRef first,
                             platform::ui::ColorRef second);
void SetGradientVertexColors3(platform::ui::TriVertex (&vertices)[3], platform::ui::ColorRef first,
                              platform::ui::ColorRef second, platform::ui::ColorRef third);
