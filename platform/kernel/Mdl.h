#pragma once

// Memory descriptor lists (x64 layout) and the probes of user addresses.

#include <cstddef>
#include <cstdint>

#include "platform/kernel/Types.h"

namespace ksim {

class Process;
struct Irp;

struct MdlFlags {
  enum : uint16_t { kMappedToSystemVa = 0x1, kPagesLocked = 0x2, kSourceIsNonpagedPool = 0x4 };
};

struct Mdl {
  Mdl* next;
  int16_t size;
  uint16_t mdl_flags;
  uint32_t reserved;
  Process* process;
  void* mapped_system_va;
  void* start_va;
  uint32_t byte_count;
  uint32_t byte_offset;
};
static_assert(sizeof(Mdl) == 48);
static_assert(offsetof(Mdl, process) == 16);
static_assert(offsetof(Mdl, start_va) == 32);
static_assert(offsetof(Mdl, byte_count) == 40);

// LOCK_OPERATION.
struct LockOperation {
  enum : int32_t { kIoReadAccess = 0, kIoWriteAccess = 1, kIoModifyAccess = 2 };
};

// MEMORY_CACHING_TYPE.
struct CacheType {
  enum : int32_t { kNonCached = 0, kCached = 1 };
};

namespace io {

// Describes [va, va + length); with `irp`, becomes its mdl_address (or is
// chained behind it when `secondary`).
Mdl* AllocateMdl(void* va, uint32_t length, bool secondary, bool charge_quota, Irp* irp);
void FreeMdl(Mdl* mdl);

}  // namespace io

namespace mm {

// Raises kAccessViolation (inside KSIM_TRY) when `access_mode` is user mode
// and the range is not the current process's.
void ProbeAndLockPages(Mdl* mdl, int8_t access_mode, int32_t operation);
void UnlockPages(Mdl* mdl);
void BuildMdlForNonPagedPool(Mdl* mdl);
// Kernel mode: the same address. User mode: a view of the pages in the
// process the thread acts for (pool pages only); a failed mapping raises
// kInsufficientResources inside KSIM_TRY.
void* MapLockedPagesSpecifyCache(Mdl* mdl, int8_t access_mode, int32_t cache_type,
                                 void* requested_address, uint32_t bug_check_on_failure,
                                 uint32_t priority);
// A user view must be unmapped in its own process (reported otherwise).
void UnmapLockedPages(void* address, Mdl* mdl);
void* GetSystemAddressForMdlSafe(Mdl* mdl, uint32_t priority);

}  // namespace mm

// Raise kAccessViolation unless [address, address + length) lies in one of
// the current process's user ranges, kDatatypeMisalignment when misaligned.
void ProbeForRead(const void* address, size_t length, uint32_t alignment);
void ProbeForWrite(void* address, size_t length, uint32_t alignment);

}  // namespace ksim
