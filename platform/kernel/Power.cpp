#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"

namespace ksim {
namespace po {

// Power IRPs are not serialised per device yet, so there is nothing to
// release for the next one.
void StartNextPowerIrp(Irp*) {}

uint32_t SetPowerState(DeviceObject*, uint32_t, uint32_t state) { return state; }

NtStatus CallDriver(DeviceObject* device, Irp* irp) { return io::CallDriver(device, irp); }

}  // namespace po
}  // namespace ksim
