/*
 * Works out one DPI from the several a desktop gives, takes the text scale out again for the
 * toolkit, and parses the resource text; 0 stands for no DPI throughout.
 */
#include "platform/ui/window/ScreenDpi.h"

#include <charconv>
#include <cmath>

namespace platform::ui {

namespace {
constexpr double kStep = 24;
constexpr double kHighestDpi = 2400;

double TextScale(const DesktopDpi& desktop) { return desktop.text_scale > 0 ? desktop.text_scale : 1; }
}  // namespace

int LogicalDpi(const DesktopDpi& desktop) {
  double dpi = desktop.settings_dpi > 0 ? desktop.settings_dpi : desktop.resource_dpi;
  // 130 / 24 is 5.42, which rounds to 5 and gives 120; a screen below 12 gives 0.
  if (dpi <= 0) dpi = std::round(desktop.screen_dpi / kStep) * kStep;
  if (dpi <= 0) return 0;
  return static_cast<int>(std::lround(dpi * TextScale(desktop)));
}

double ToolkitFontDpi(int dpi, const DesktopDpi& desktop) { return dpi > 0 ? dpi / TextScale(desktop) : 0; }

double ParseDpiResource(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return 0;
  // A NaN fails the first comparison and so gives 0 too.
  return value >= 1 && value <= kHighestDpi ? value : 0;
}

}  // namespace platform::ui
