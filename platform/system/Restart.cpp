/*
 * Takes an effective user of root as the shutdown privilege, and restarts by sending the host a
 * shutdown request.
 */
#include "platform/system/Restart.h"

#include <unistd.h>

#include <string>

#include "platform/win32/HostLink.h"

namespace platform::system {

bool HasShutdownPrivilege() { return geteuid() == 0; }

void RestartMachine() {
  win32::HostLink link;
  std::string ignored;
  link.Machine("shutdown", &ignored);
}

}  // namespace platform::system
