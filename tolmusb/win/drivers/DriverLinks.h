#pragma once

// The links of the service to its drivers: the virtual hub ("nodrak"), the
// hub filter ("kesmet") and the outside USB stub on the USB side, the
// outside virtual serial port driver on the COM side. Launch prepares
// nothing today and always succeeds; Check tells whether the drivers are
// loaded, logging each one that is missing. Any thread.
namespace tarvo::USB::Driver {

// An error code; always 0 (success).
int Launch();
void Terminate();
// The virtual hub and the stub, then the hub filter and the stub.
bool Check();
// The outside USB stub driver has no control device of its own: it counts
// as loaded while its service ("qustub") runs.
bool IsStubRunning();

}  // namespace tarvo::USB::Driver

namespace tarvo::COM::Driver {

int Launch();
// The virtual serial port driver's control device.
bool Check();

}  // namespace tarvo::COM::Driver
