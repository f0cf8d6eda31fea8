#include <cstdio>

#include "common/Core/System/DataFolder.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Core/Tools.h"
#include "daemon/win/Entry.h"

namespace tarvo::Entry {

int RunServiceApplication(const Arguments& arguments) {
  Core::Tools::GetDataFolder(Core::Tools::IsRunningAsService());
  if (arguments.size() >= 2) {
    std::fputs("velmora.exe [install] [uninstall] [enable] [disable]\n", stdout);
    return -1;
  }
  // Started neither by the service manager nor from a console: the service
  // dispatcher has nobody to talk to.
  return 1;
}

}  // namespace tarvo::Entry
