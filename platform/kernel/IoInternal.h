#pragma once

// Calls shared between the I/O manager's files; not for drivers.

#include <cstdint>

#include "platform/kernel/Irp.h"
#include "platform/kernel/Mdl.h"

namespace ksim {
namespace internal {

Irp* NewIrp(int8_t stack_size, IrpOrigin origin, Image* image);
// Poisons the IRP's type and keeps it in a bounded quarantine, so that a
// second completion is caught and late readers see defined memory.
void RetireIrp(Irp* irp);
// Frees what an unloaded image left behind, after it was reported.
void ReclaimIrps(const Image* image);
void ReclaimDevices(DriverObject* driver);

// The system buffer of a device control request of `code`, from the
// kernel's pool: for buffered I/O the larger of the two lengths, the input
// at its start and the rest of it `unset`; for direct I/O the input alone.
// Null for the neither method, when there is nothing to carry, or when the
// pool has no room.
void* NewControlSystemBuffer(uint32_t code, const void* input, uint32_t input_length,
                             uint32_t output_length, uint8_t unset);
// The same buffer with its first `written` bytes left for the caller to
// write (null where NewControlSystemBuffer gives null).
uint8_t* NewControlSystemBufferFor(uint32_t code, uint32_t input_length, uint32_t output_length,
                                   uint32_t written, uint8_t unset);
// Gives one of them back to the pool (null: nothing).
void FreeControlSystemBuffer(void* buffer);

// `image` is charged (null: the kernel's own MDL).
Mdl* NewMdl(void* va, uint32_t length, Image* image);
void DeleteMdl(Mdl* mdl);

// A request now refers to `file` / no longer does. When the last one is
// gone after CLEANUP, CLOSE is sent from a worker thread. A request may not
// start once CLOSE is on its way: false then, and nothing is counted.
bool FileRequestStarted(FileObject* file);
void FileRequestDone(FileObject* file);
// CLEANUP has been sent for `file`, whose handle reference the caller gives
// up: CLOSE follows now, or when the last request is done.
void FileCleanedUp(FileObject* file);

// Sends a synchronous CREATE, CLEANUP or CLOSE for `file` to the top of its
// device's stack, at PASSIVE_LEVEL in the current thread's process.
NtStatus SendFileRequest(FileObject* file, uint8_t major);

}  // namespace internal
}  // namespace ksim
