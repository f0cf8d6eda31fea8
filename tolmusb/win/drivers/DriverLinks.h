#pragma once

#include "common/Core/Logging.h"

// The links of the service to its drivers: the virtual hub ("nodrak"), the
// hub filter ("kesmet") and the outside USB stub on the USB side, the
// outside virtual serial port driver on the COM side. Launch prepares
// nothing today and always succeeds; Check tells whether the drivers are
// loaded, logging each one that is missing. Any thread.
namespace tarvo::USB::Driver {

inline constexpr char16_t kVirtualHubControl[] = u"\\\\.\\NodrakControl";
inline constexpr char16_t kHubFilterControl[] = u"\\\\.\\KesmetControl";

// An error code; always 0 (success).
int Launch();
void Terminate();
// The virtual hub and the stub, then the hub filter and the stub.
bool Check();
// Each true when the driver's control device opens (it is closed at once)
// and the stub runs; each warns into `logger` when its device does not
// open ("nodrak.sys is not loaded", "kesmet.sys is not loaded"), and when
// the stub does not run.
bool CheckVirtualHub(Core::Logging::Logger& logger);
bool CheckHubFilter(Core::Logging::Logger& logger);
// The outside USB stub driver has no control device of its own: it counts
// as loaded while its service ("qustub") runs.
bool IsStubRunning();

}  // namespace tarvo::USB::Driver

namespace tarvo::COM::Driver {

int Launch();
// The virtual serial port driver.
bool Check();

}  // namespace tarvo::COM::Driver
