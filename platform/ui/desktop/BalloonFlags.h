#pragma once

#include "platform/ui/desktop/TrayIcon.h"

namespace platform::ui {

// The toolkit's notification flags for a balloon's icon: none for kNone,
// since the toolkit's own "no icon" flag is refused by its notifications.
int BalloonFlags(TrayIcon::BalloonIcon icon);

}  // namespace platform::ui
