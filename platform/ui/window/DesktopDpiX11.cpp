// The X libraries' headers define names such as None and Status as macros:
// this file is built by itself, never in one unit with others.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <string>

#include "platform/ui/window/ScreenDpi.h"

namespace platform::ui {

std::optional<DesktopDpi> ReadDesktopDpi(bool horizontal) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const int screen = DefaultScreen(x);
  DesktopDpi desktop;
  gint font_dpi = 0;  // in 1024ths; the toolkit's 96 when nothing set it
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &font_dpi, nullptr);
  const std::string manager = "_XSETTINGS_S" + std::to_string(screen);
  if (font_dpi > 0 && XGetSelectionOwner(x, XInternAtom(x, manager.c_str(), False)) != None) {
    desktop.settings_dpi = font_dpi / 1024.0;
  }
  if (const char* resource = XGetDefault(x, "Xft", "dpi")) desktop.resource_dpi = ParseDpiResource(resource);
  const int pixels = horizontal ? DisplayWidth(x, screen) : DisplayHeight(x, screen);
  const int millimetres = horizontal ? DisplayWidthMM(x, screen) : DisplayHeightMM(x, screen);
  if (millimetres > 0) desktop.screen_dpi = pixels * 25.4 / millimetres;
  // The toolkit's resolution is its font DPI times GDK_DPI_SCALE.
  const double resolution = gdk_screen_get_resolution(gdk_screen_get_default());
  if (font_dpi > 0 && resolution > 0) desktop.text_scale = resolution / (font_dpi / 1024.0);
  return desktop;
}

void SetToolkitFontDpi(double font_dpi) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display) || !(font_dpi > 0)) return;
  // In 1024ths, as the desktop's settings manager says it.
  const gint value = static_cast<gint>(std::lround(font_dpi * 1024));
  g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", value, nullptr);
}

}  // namespace platform::ui
