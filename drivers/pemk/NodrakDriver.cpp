// nodrak's entry, AddDevice and unload, and the helpers its devices share.

#include <cstring>

#include "drivers/common/DeviceBase.h"
#include "drivers/common/KernelUtils.h"
#include "drivers/common/RegistryKey.h"
#include "drivers/pemk/CompletionPool.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/VirtualHcd.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sync.h"

using namespace ksim;

namespace pemk {
namespace {

NtStatus AddDevice(DriverObject* driver, DeviceObject* physical_device) {
  auto* hcd = new (kHcdTag) CVirtualHcd();
  NtStatus result = status::kInsufficientResources;
  if (hcd) {
    // Given back if attaching fails; after a success it stays, for as long as the device is
    // attached.
    hcd->AddRef();
    result = hcd->AttachToDevice(driver, physical_device);
    if (!NtSuccess(result)) hcd->Release();
  }
  // Made with the first device and shared by later ones. If the allocation fails, the result of
  // this call does not change, and the next AddDevice tries again.
  if (!Globals().completion_pool) {
    Globals().completion_pool = new (kCompletionPoolTag) CCompletionPool();
    if (Globals().completion_pool) Globals().completion_pool->AddRef();
  }
  return result;
}

void Unload(DriverObject*) {
  DriverGlobals& globals = Globals();
  if (globals.registry_path) globals.registry_path->Release();
  // The globals outlive this call, so each pointer is cleared once its reference is gone.
  globals.registry_path = nullptr;
  if (globals.completion_pool) globals.completion_pool->Release();
  globals.completion_pool = nullptr;
  globals.driver = nullptr;
  DelayMs(1000);
}

}  // namespace

DriverGlobals& Globals() {
  static DriverGlobals globals;
  return globals;
}

NtStatus DriverEntry(DriverObject* driver, const UnicodeString* registry_path) {
  InstallDispatchStubs(driver);
  Globals().driver = driver;
  // A copy is needed because the system's string is only good until DriverEntry returns, while
  // parameters are read later.
  Globals().registry_path = new (kIdStringTag) CUString(*registry_path);
  if (Globals().registry_path) Globals().registry_path->AddRef();
  driver->driver_extension->add_device = &AddDevice;
  driver->driver_unload = &Unload;
  return status::kSuccess;
}

bool TryReadParameterDword(const Wchar* name, int32_t* value) {
  return ReadParameterDword(Globals().registry_path, name, value, kIdStringTag);
}

int32_t ReadParameterDword(const Wchar* name, int32_t fallback) {
  int32_t value = fallback;
  // The fallback is returned explicitly, so whatever a failed read left in value does not matter.
  return TryReadParameterDword(name, &value) ? value : fallback;
}

// Returns the status it was passed instead of reading it back, because the IRP may be gone once it
// is completed.
NtStatus CompleteIrp(Irp* irp, NtStatus status, uint64_t information) {
  irp->io_status.status = status;
  irp->io_status.information = information;
  io::CompleteRequest(irp, kIoNoIncrement);
  return status;
}

// Leaves information as the caller set it. HubRequest depends on this: it stores a count such as
// 76 first and then completes through here.
NtStatus CompleteIrp(Irp* irp, NtStatus status) {
  irp->io_status.status = status;
  io::CompleteRequest(irp, kIoNoIncrement);
  return status;
}

NtStatus CompleteOpenOrClose(CIoLock& io_lock, Irp* irp, NtStatus status) {
  io_lock.Acquire();
  NtStatus result = CompleteIrp(irp, status);
  io_lock.Release();
  return result;
}

// The length is in bytes, not characters, and no terminator is added, so the copy ends in one only
// if bytes covers it. Null can also mean that the allocation failed, which the caller cannot tell
// from a missing string. The caller owns the copy.
Wchar* CopyIdString(const Wchar* text, uint32_t bytes) {
  // A device without the string has none to copy.
  if (!text || !bytes) return nullptr;
  auto* copy = static_cast<Wchar*>(PoolAlloc(PoolType::kPaged, bytes, kIdStringTag));
  if (copy) memcpy(copy, text, bytes);
  return copy;
}

}  // namespace pemk
