#pragma once

// The I/O manager (io::): devices, stacks, requests, completion and cancel.

#include <cstdint>

#include "platform/kernel/Irp.h"
#include "platform/kernel/Objects.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Types.h"

namespace ksim {
namespace io {

// IoCreateDevice: PASSIVE_LEVEL only. `name` may be null (unnamed).
// The extension is zeroed; the device starts with DO_DEVICE_INITIALIZING.
NtStatus CreateDevice(DriverObject* driver, uint32_t extension_size, const UnicodeString* name,
                      uint32_t device_type, uint32_t characteristics, bool exclusive,
                      DeviceObject** device);
// Marks the device deleted and unlinks it; the memory goes with the last
// reference.
void DeleteDevice(DeviceObject* device);
// Attaches `source` to the top of `target`'s stack; returns the device it
// landed on (null when `target`'s stack is being torn down).
DeviceObject* AttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target);
void DetachDevice(DeviceObject* lower);
// The top of `device`'s stack, referenced.
DeviceObject* GetAttachedDeviceReference(DeviceObject* device);
DeviceObject* GetAttachedDevice(DeviceObject* device);
bool IsWdmVersionAvailable(uint8_t major, uint8_t minor);

NtStatus CreateSymbolicLink(const UnicodeString* link, const UnicodeString* target);
NtStatus DeleteSymbolicLink(const UnicodeString* link);

Irp* AllocateIrp(int8_t stack_size, bool charge_quota);
void FreeIrp(Irp* irp);
void ReuseIrp(Irp* irp, NtStatus status);
Irp* BuildDeviceIoControlRequest(uint32_t code, DeviceObject* device, void* input,
                                 uint32_t input_length, void* output, uint32_t output_length,
                                 bool internal, Event* event, IoStatusBlock* iosb);
Irp* BuildSynchronousFsdRequest(uint8_t major, DeviceObject* device, void* buffer,
                                uint32_t length, int64_t* offset, Event* event,
                                IoStatusBlock* iosb);

IoStackLocation* GetCurrentIrpStackLocation(Irp* irp);
IoStackLocation* GetNextIrpStackLocation(Irp* irp);
void SkipCurrentIrpStackLocation(Irp* irp);
void CopyCurrentIrpStackLocationToNext(Irp* irp);
void SetNextIrpStackLocation(Irp* irp);
void SetCompletionRoutine(Irp* irp, CompletionRoutine routine, void* context,
                          bool invoke_on_success, bool invoke_on_error, bool invoke_on_cancel);
void MarkIrpPending(Irp* irp);

// IofCallDriver: moves to the next stack location and calls its driver.
NtStatus CallDriver(DeviceObject* device, Irp* irp);
// IofCompleteRequest: walks up the stack (see the design's completion rules).
void CompleteRequest(Irp* irp, int8_t priority_boost);

// Returns the previous routine.
DriverCancel SetCancelRoutine(Irp* irp, DriverCancel routine);
// True when a cancel routine was called.
bool CancelIrp(Irp* irp);
void AcquireCancelSpinLock(Irql* irql);
void ReleaseCancelSpinLock(Irql irql);

}  // namespace io

inline constexpr int8_t kIoNoIncrement = 0;

}  // namespace ksim
