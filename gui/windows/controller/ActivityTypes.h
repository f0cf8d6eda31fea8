#pragma once

namespace tarvo::gui {

// The kind of a line in the activity list: a loss shows the warning icon,
// a notice (a link made, a command's result, a device change) the plain one.
enum ActivityType : int { kActivityLost = 1, kActivityNotice = 2 };

}  // namespace tarvo::gui
