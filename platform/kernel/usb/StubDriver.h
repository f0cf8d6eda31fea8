#pragma once

// "qustub": the outside USB stub driver both drivers' stub devices bind to
// (ids "UsbQStub" and "*NembrisCompatibleStub"). Its device attaches in
// AddDevice and forwards every request down, and goes with REMOVE.

#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"

namespace ksim {
class Kernel;

namespace usbsim {

inline constexpr char16_t kStubClass[] = u"{BA60D326-EE12-4957-B702-7F5EDBE9ECE5}";

NtStatus StubDriverEntry(DriverObject* driver, const UnicodeString* registry_path);
// Binds the stub's ids to the loaded driver.
void RegisterStubDriver(Kernel* kernel, DriverObject* stub_driver);

}  // namespace usbsim
}  // namespace ksim
