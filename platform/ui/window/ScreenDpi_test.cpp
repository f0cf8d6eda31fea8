/*
 * Runs tables of named cases through the three functions that only calculate, so no display is
 * needed. The DesktopDpi initialisers list the settings, resource and screen DPI and then the text
 * scale, and SCOPED_TRACE names the row that fails.
 */
#include "platform/ui/window/ScreenDpi.h"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(ScreenDpiTest, TheDesktopsNamedDpiThenTheScreensOwnInWholeSteps) {
  const struct Case {
    const char* name;
    DesktopDpi desktop;
    int dpi;
  } kCases[] = {
      {"nothing says a DPI", {}, 0},
      {"Xvfb's default screen: 100 is the 100 % step", {0, 0, 100.03, 1}, 96},
      {"a screen of 144 dpi (Xvfb -dpi 144)", {0, 0, 144.5, 1}, 144},
      {"a screen of 130 dpi is nearer 125 % than 150 %", {0, 0, 130, 1}, 120},
      {"a small screen of 72 dpi", {0, 0, 72, 1}, 72},
      {"the Xft.dpi resource, exactly", {0, 144, 100, 1}, 144},
      // The user named 96 on a screen that measures more.
      {"the resource before the screen", {0, 96, 144, 1}, 96},
      {"the settings manager before the resource", {120, 144, 100, 1}, 120},
      {"GDK_DPI_SCALE on the default screen", {0, 0, 100.03, 1.5}, 144},
      {"GDK_DPI_SCALE on a named DPI", {0, 120, 100, 1.5}, 180},
      {"a text scale of 0 counts as none", {0, 120, 100, 0}, 120},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogicalDpi(c.desktop), c.dpi);
  }
}

// The toolkit scales the font DPI it is given by GDK_DPI_SCALE itself: it
// is given the DPI before that scale, or its texts would be scaled twice.
TEST(ScreenDpiTest, TheToolkitsFontDpiLeavesItsOwnTextScaleOut) {
  // 180 / 1.5 gives back the resource's 120, which undoes the multiplication in LogicalDpi.
  const struct Case {
    const char* name;
    int dpi;
    DesktopDpi desktop;
    double font_dpi;
  } kCases[] = {
      {"a screen of 144 dpi", 144, {0, 0, 144.5, 1}, 144},
      {"GDK_DPI_SCALE 1.5 on the default screen", 144, {0, 0, 100.03, 1.5}, 96},
      {"GDK_DPI_SCALE 1.5 on Xft.dpi 120", 180, {0, 120, 100, 1.5}, 120},
      {"a text scale of 0 counts as none", 120, {0, 120, 100, 0}, 120},
      {"no DPI", 0, {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(ToolkitFontDpi(c.dpi, c.desktop), c.font_dpi);
  }
}

// 0, -96 and 1e9 parse as numbers but fall outside the bounds, while 2400 is the highest value
// still accepted.
TEST(ScreenDpiTest, ResourceTextIsANumberInBounds) {
  const struct Case {
    const char* text;
    double dpi;
  } kCases[] = {{"144", 144}, {"\t120.5", 120.5}, {"", 0}, {"dpi", 0}, {"0", 0}, {"-96", 0}, {"1e9", 0}, {"2400", 2400}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDpiResource(c.text), c.dpi);
  }
}

}  // namespace
}  // namespace platform::ui
