// The request engine a new shared-port record gets.

#include "drivers/kesmet/Forwarding.h"

#include "drivers/kesmet/Kesmet.h"
#include "drivers/kesmet/PortEngine.h"

namespace kesmet {

CPortForwarding* CreatePortForwarding(CUsbPortToTcp* port) {
  auto* forwarding = new (kPortTag) CPortEngine(port);
  if (forwarding) forwarding->AddRef();
  return forwarding;
}

}  // namespace kesmet
