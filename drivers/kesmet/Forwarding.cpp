// The request engine a new shared-port record gets.

#include "drivers/kesmet/Forwarding.h"

#include "drivers/kesmet/Kesmet.h"

namespace kesmet {

CPortForwarding* CreatePortForwarding(CUsbPortToTcp* port) {
  auto* forwarding = new (kPortTag) CPortForwarding(port);
  if (forwarding) forwarding->AddRef();
  return forwarding;
}

}  // namespace kesmet
