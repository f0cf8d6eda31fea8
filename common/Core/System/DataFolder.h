#pragma once

#include <string>

// Where the service and the desktop client keep their files: logs and the
// root certificates "cacert.pem". A service keeps them in a folder of the
// machine (`common` true), a program run by a user in that user's profile.
namespace tarvo::Core::Tools {

// With `common`: the text of the setting "system_home_path" when set, else
// the machine's shared application-data folder, which is then stored in that
// setting so later calls take it from there. Without: the current user's
// local application-data folder; the setting is neither read nor written.
// Empty when the folder cannot be had.
std::string GetSystemHomePath(bool common);

// The home path's "Nembris/Velmora" folder, created (open to every user with
// `common`) when missing. When the home path is empty the machine's shared
// application-data folder stands in for it, never the current folder.
std::string GetDataFolder(bool common);

}  // namespace tarvo::Core::Tools
