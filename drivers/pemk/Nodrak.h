#pragma once

// Driver-wide values of nodrak and the small helpers its devices share.

#include <cstdint>

#include "drivers/common/IoLock.h"
#include "drivers/common/UString.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"

namespace pemk {

class CCompletionPool;

// Pool tags.
inline constexpr uint32_t kHcdTag = 0x44434856;          // "VHCD"
inline constexpr uint32_t kIdStringTag = 0x64496B4E;     // "NkId"
inline constexpr uint32_t kStubRelationsTag = 0x52425553;
inline constexpr uint32_t kBusInformationTag = 0x00485542;  // "BUH"
inline constexpr uint32_t kUsbPdoTag = 0x004F4450;          // "PDO"
inline constexpr uint32_t kBridgeTag = 0x54544455;          // "UDTT"
inline constexpr uint32_t kHubRelationsTag = 0x52656C61;    // "aleR"
inline constexpr uint32_t kIdCopyTag = 0x00595043;          // "CPY"
inline constexpr uint32_t kIrpNumberTag = 0x4E505249;       // "IRPN"
inline constexpr uint32_t kCompletionPoolTag = 0x6C6F6F50;

struct DriverGlobals {
  ksim::DriverObject* driver = nullptr;
  CUString* registry_path = nullptr;  // owned copy
  CCompletionPool* completion_pool = nullptr;
};
DriverGlobals& Globals();

// A 32-bit value of the service key's "\Parameters"; `fallback` when it
// cannot be read.
int32_t ReadParameterDword(const ksim::Wchar* name, int32_t fallback);
// True when the value can be read (its number in *value).
bool TryReadParameterDword(const ksim::Wchar* name, int32_t* value);

// Sets the status (and information) and completes.
ksim::NtStatus CompleteIrp(ksim::Irp* irp, ksim::NtStatus status, uint64_t information);
ksim::NtStatus CompleteIrp(ksim::Irp* irp, ksim::NtStatus status);
// An open or close of a device object (the same for every device of the
// driver): completed with `status` while the device's I/O lock is held.
ksim::NtStatus CompleteOpenOrClose(CIoLock& io_lock, ksim::Irp* irp, ksim::NtStatus status);

// A paged copy of `bytes` wide-string bytes, tagged as the driver's ids;
// null for a string the device does not have (no text or no bytes).
ksim::Wchar* CopyIdString(const ksim::Wchar* text, uint32_t bytes);

ksim::NtStatus DriverEntry(ksim::DriverObject* driver, const ksim::UnicodeString* registry_path);

}  // namespace pemk
