#include "platform/ui/desktop/BalloonFlags.h"

#include <wx/defs.h>

namespace platform::ui {

int BalloonFlags(TrayIcon::BalloonIcon icon) {
  switch (icon) {
    case TrayIcon::BalloonIcon::kInformation: return wxICON_INFORMATION;
    case TrayIcon::BalloonIcon::kWarning: return wxICON_WARNING;
    case TrayIcon::BalloonIcon::kError: return wxICON_ERROR;
    case TrayIcon::BalloonIcon::kNone: break;
  }
  return 0;
}

}  // namespace platform::ui
