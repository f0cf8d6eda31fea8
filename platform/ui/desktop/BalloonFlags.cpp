/*
 * Maps a balloon's icon to the toolkit's icon flag, with information as the result for everything
 * but warning and error.
 */
#include "platform/ui/desktop/BalloonFlags.h"

#include <wx/defs.h>

namespace platform::ui {

int BalloonFlags(TrayIcon::BalloonIcon icon) {
  switch (icon) {
    case TrayIcon::BalloonIcon::kWarning: return wxICON_WARNING;
    case TrayIcon::BalloonIcon::kError: return wxICON_ERROR;
    case TrayIcon::BalloonIcon::kInformation:
    case TrayIcon::BalloonIcon::kNone: break;
  }
  return wxICON_INFORMATION;
}

}  // namespace platform::ui
