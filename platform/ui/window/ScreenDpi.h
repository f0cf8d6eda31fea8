#pragma once

#include <optional>
#include <string_view>

// A Windows program reads one DPI of the screen, the scale its user chose;
// an X desktop says it in several places. These are what it says, and the
// rule that makes one DPI of them.
namespace platform::ui {

struct DesktopDpi {
  // "Xft/DPI" of the desktop's settings manager; 0 without a manager.
  double settings_dpi = 0;
  // The "Xft.dpi" resource of the display; 0 without it.
  double resource_dpi = 0;
  // The X screen's own pixels per inch, from its size in millimetres.
  double screen_dpi = 0;
  // GDK_DPI_SCALE, by which the toolkit scales its own texts; 1 without it.
  double text_scale = 1;
};

// The first named of the settings manager's and the resource's DPI; without
// either, the screen's own in steps of 24, the 25 % steps a Windows user
// chooses from (a screen measures near them: Xvfb's default one says 100);
// times the text scale, rounded. 0 when nothing says a DPI.
int LogicalDpi(const DesktopDpi& desktop);

// What the desktop of the toolkit's display says, across (horizontal) or
// down; nothing when the display is not an X one. Window thread, once the
// toolkit has started.
std::optional<DesktopDpi> ReadDesktopDpi(bool horizontal);

// The font DPI to set the toolkit to so that its own texts (pop-up menus,
// message boxes) are drawn at `dpi`: the toolkit multiplies the font DPI it
// is given by the text scale itself. 0 when `dpi` is 0.
double ToolkitFontDpi(int dpi, const DesktopDpi& desktop);

// Sets the toolkit's font DPI ("gtk-xft-dpi"), as a settings manager of the
// desktop would; nothing when the display is not an X one or `font_dpi` is
// not above 0. Window thread, once the toolkit has started.
void SetToolkitFontDpi(double font_dpi);

// A resource's DPI text ("144", "120.5"); 0 when it is not a number from
// 1 to 2400.
double ParseDpiResource(std::string_view text);

}  // namespace platform::ui
