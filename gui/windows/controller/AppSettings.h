#pragma once

#include <memory>

#include "gui/windows/controller/ControllerPorts.h"

class UserPreferences;

namespace tarvo::gui {

// The application's preferences as the controller reads and changes them,
// with the start-at-login value and the remembered sign-in address of the
// current user's key. The preferences must outlive the settings.
std::shared_ptr<IAppSettings> CreateAppSettings(UserPreferences& preferences);

}  // namespace tarvo::gui
