#pragma once

// On systems before 6.0 a stub device of either driver gets the class and
// device keys that let the stub driver install without a found-new-hardware
// dialog; later systems get nothing.

#include <cstdint>

#include "platform/kernel/Types.h"

// The stub's class key, its driver key "\NNNN" and its device key under
// "Enum\UsbQStub\Devices" for unique number `instance`; stops at the first
// failure. The work buffer is tagged "kcah".
void WriteStubInstallEntries(uint32_t instance, const ksim::Wchar* driver_version,
                             const ksim::Wchar* friendly_name);
