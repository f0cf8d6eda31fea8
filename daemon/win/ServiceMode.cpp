#include <cstdio>

#include "common/Core/DataFolder.h"
#include "common/Core/SystemInfo.h"
#include "common/Core/Tools.h"
#include "daemon/win/Entry.h"
#include "daemon/win/Verbs.h"

namespace tarvo::Entry {

int RunServiceApplication(const Arguments& arguments) {
  Core::Tools::GetDataFolder(Core::Tools::IsRunningAsService());
  if (arguments.size() >= 2) {
    // The printed line tells the outcome; the exit code is the same for all.
    Verbs::RunVerb(arguments);
    return -1;
  }
  // Started neither by the service manager nor from a console: the service
  // dispatcher has nobody to talk to.
  return 1;
}

}  // namespace tarvo::Entry
