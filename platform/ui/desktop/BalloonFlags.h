#pragma once

#include "platform/ui/desktop/TrayIcon.h"

namespace platform::ui {

// The toolkit's notification flags for a balloon's icon. Its notifications
// show one of their three icons, whatever they are given: they refuse their
// own "no icon" flag and assert when shown with no icon flag at all, so a
// balloon without an icon shows the information icon.
int BalloonFlags(TrayIcon::BalloonIcon icon);

}  // namespace platform::ui
