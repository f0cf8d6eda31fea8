/*
 * Keeps the process-wide screen scale and applies it to lengths, sizes and points, next to small
 * helpers for window sizes and gradient colours. FromDpi only computes a scale; nothing changes
 * until SetScreenScale stores it. Each Scale function reads the stored factors at the time of the
 * call, so values computed earlier do not follow a later change.
 */
#include "gui/windows/Scaling.h"

#include "platform/ui/canvas/SystemColors.h"
#include "platform/ui/window/Wnd.h"

using platform::ui::ColorRef;
using platform::ui::TriVertex;

namespace {

ScreenScale screen_scale;

void SetVertexColor(TriVertex& vertex, ColorRef color) {
  // Moves the 8-bit channel into the high byte: 0x40 becomes 0x4000 and 0xFF becomes 0xFF00, not
  // 0xFFFF.
  vertex.red = static_cast<std::uint16_t>(platform::ui::RedOf(color) << 8);
  vertex.green = static_cast<std::uint16_t>(platform::ui::GreenOf(color) << 8);
  vertex.blue = static_cast<std::uint16_t>(platform::ui::BlueOf(color) << 8);
  vertex.alpha = 0;
}

}  // namespace

ScreenScale ScreenScale::FromDpi(int dpi_x, int dpi_y) {
  ScreenScale scale;
  scale.x_factor = (dpi_x > 0 ? dpi_x : 96) / 96.0;
  scale.y_factor = (dpi_y > 0 ? dpi_y : 96) / 96.0;
  // Taken from the horizontal factor alone. At 72 DPI the percentage is raised from 75 to 100,
  // while x_factor stays 0.75.
  const int percent = static_cast<int>(scale.x_factor * 100.0);
  scale.percent = percent < 100 ? 100 : percent;
  return scale;
}

void SetScreenScale(const ScreenScale& scale) { screen_scale = scale; }

const ScreenScale& GetScreenScale() { return screen_scale; }

// The cast drops the fraction: at 1.25, 13 gives 16.25 and then 16; at 1.5, -3 gives -4.5 and then
// -4.
int ScaleX(int value) { return static_cast<int>(value * screen_scale.x_factor); }

int ScaleY(int value) { return static_cast<int>(value * screen_scale.y_factor); }

platform::ui::Size ScaledSize(int cx, int cy) { return {ScaleX(cx), ScaleY(cy)}; }

platform::ui::Size ScaledSize(platform::ui::Size size) { return ScaledSize(size.cx, size.cy); }

platform::ui::Point ScaledPoint(int x, int y) { return {ScaleX(x), ScaleY(y)}; }

bool SetClientSize(platform::ui::Wnd& window, platform::ui::Size size) {
  const platform::ui::Size whole = window.WindowSizeForClient(size);
  // The flags make the call ignore the null window and the 0, 0 position, so only the size
  // changes.
  window.SetWindowPos(nullptr, 0, 0, whole.cx, whole.cy, platform::ui::swp::kNoMove | platform::ui::swp::kNoZOrder);
  return true;
}

void SetWindowSize(platform::ui::Wnd& window, platform::ui::Size size) {
  if (!window.Exists()) {
    return;
  }
  using namespace platform::ui::swp;
  // Here the size is that of the whole window, frame included, unlike in SetClientSize.
  window.SetWindowPos(nullptr, 0, 0, size.cx, size.cy, kNoMove | kNoZOrder | kNoCopyBits | kNoOwnerZOrder);
}

ColorRef GetSysColorRgb(int index) { return platform::ui::GetSysColor(index) & 0x00FFFFFF; }

void SetGradientVertexColors(TriVertex (&vertices)[2], ColorRef first, ColorRef second) {
  SetVertexColor(vertices[0], first);
  SetVertexColor(vertices[1], second);
}

void SetGradientVertexColors3(TriVertex (&vertices)[3], ColorRef first, ColorRef second, ColorRef third) {
  SetVertexColor(vertices[0], first);
  SetVertexColor(vertices[1], second);
  SetVertexColor(vertices[2], third);
}
