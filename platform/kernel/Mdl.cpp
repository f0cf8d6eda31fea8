/*
 * Builds descriptors of memory ranges and tracks their locking and mapping. A range is kept as a
 * page start plus an offset, and VirtualAddress joins the two again wherever the real address is
 * needed. System mappings are that same address, recorded by flags, while user views come from the
 * kernel's mapping table. The allocating image is charged for each descriptor until it is deleted.
 * Probes and user-mode locking share one check against the current process's ranges.
 */
#include "platform/kernel/Mdl.h"

#include <cstdlib>
#include <string>

#include "platform/kernel/FaultInjector.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/IoInternal.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Seh.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/UserMappings.h"
#include "platform/kernel/Verifier.h"

namespace ksim {
namespace {

constexpr uintptr_t kPageSize = 4096;

// The MDL's image travels in its `reserved` word (as an image id).
Image* ImageOf(const Mdl* mdl) { return Kernel::Current()->FindImage(mdl->reserved); }

void* VirtualAddress(const Mdl* mdl) {
  return static_cast<uint8_t*>(mdl->start_va) + mdl->byte_offset;
}

// Raises when no process is current or when it is not a user process, as well as when the range
// lies outside its memory.
void CheckUserRange(const void* address, size_t length) {
  Process* process = thread::CurrentProcess();
  if (!process || !process->is_user() || !process->ContainsUserRange(address, length)) {
    seh::Raise(status::kAccessViolation);
  }
}

}  // namespace

namespace internal {

Mdl* NewMdl(void* va, uint32_t length, Image* image) {
  // Zeroed memory gives a null next and clear flags, which the chain walk and the lock and mapping
  // tests rely on.
  auto* mdl = static_cast<Mdl*>(calloc(1, sizeof(Mdl)));
  if (!mdl) return nullptr;
  uintptr_t address = reinterpret_cast<uintptr_t>(va);
  mdl->size = sizeof(Mdl);
  // The mask needs a page size that is a power of two. Address 0x12345 gives start 0x12000 and
  // offset 0x345.
  mdl->start_va = reinterpret_cast<void*>(address & ~(kPageSize - 1));
  mdl->byte_offset = static_cast<uint32_t>(address & (kPageSize - 1));
  mdl->byte_count = length;
  mdl->reserved = image ? image->id() : 0;
  Charge(image, Holding::kMdl, 1);
  return mdl;
}

void DeleteMdl(Mdl* mdl) {
  // The lock is registered under the described address, so it must go while the descriptor can
  // still be read.
  if (mdl->mdl_flags & MdlFlags::kPagesLocked) Kernel::Current()->UnlockPages(VirtualAddress(mdl));
  // The charge returns to the image that allocated the MDL, found by its stored id, whichever
  // image is running now.
  Charge(ImageOf(mdl), Holding::kMdl, -1);
  free(mdl);
}

}  // namespace internal

namespace io {

// The quota argument is ignored. An injected failure returns before anything is allocated or
// charged, and a secondary MDL becomes the first one if the IRP has none yet.
Mdl* AllocateMdl(void* va, uint32_t length, bool secondary, bool, Irp* irp) {
  if (Kernel::Current()->faults().ShouldFail(Fault::kMdl)) return nullptr;
  Mdl* mdl = internal::NewMdl(va, length, thread::CurrentImage());
  if (mdl && irp) {
    if (!secondary || !irp->mdl_address) {
      irp->mdl_address = mdl;
    } else {
      Mdl* last = irp->mdl_address;
      while (last->next) last = last->next;
      last->next = mdl;
    }
  }
  return mdl;
}

// Frees this one descriptor and does not follow next. Locked pages are reported, but the MDL is
// still deleted and its lock dropped with it.
void FreeMdl(Mdl* mdl) {
  if (mdl->mdl_flags & MdlFlags::kPagesLocked) {
    verifier::Report(Check::kPoolFreeLive, "IoFreeMdl of MDL %p whose pages are still locked",
                     (void*)mdl);
  }
  internal::DeleteMdl(mdl);
}

}  // namespace io

namespace mm {

void ProbeAndLockPages(Mdl* mdl, int8_t access_mode, int32_t) {
  if (access_mode == ProcessorMode::kUser) CheckUserRange(VirtualAddress(mdl), mdl->byte_count);
  if (Kernel::Current()->faults().ShouldFail(Fault::kLockPages)) {
    seh::Raise(status::kInsufficientResources);
  }
  // Both checks that can raise come before this point, so a failed call leaves the MDL unchanged
  // and unlocked.
  mdl->process = thread::CurrentProcess();
  mdl->mdl_flags |= MdlFlags::kPagesLocked;
  Kernel::Current()->LockPages(VirtualAddress(mdl), mdl->byte_count);
}

void UnlockPages(Mdl* mdl) {
  if (!(mdl->mdl_flags & MdlFlags::kPagesLocked)) {
    verifier::Report(Check::kObject, "MmUnlockPages of MDL %p whose pages are not locked",
                     (void*)mdl);
    // Returning here keeps the kernel's lock records from being released without a matching lock.
    return;
  }
  mdl->mdl_flags &= static_cast<uint16_t>(~MdlFlags::kPagesLocked);
  Kernel::Current()->UnlockPages(VirtualAddress(mdl));
}

void BuildMdlForNonPagedPool(Mdl* mdl) {
  // This flag lets GetSystemAddressForMdlSafe return the address at once, without marking the MDL
  // as mapped.
  mdl->mdl_flags |= MdlFlags::kSourceIsNonpagedPool;
  mdl->mapped_system_va = VirtualAddress(mdl);
}

void* MapLockedPagesSpecifyCache(Mdl* mdl, int8_t access_mode, int32_t, void*, uint32_t,
                                 uint32_t) {
  if (access_mode == ProcessorMode::kUser) {
    // The pages go into the process the thread acts for, which keeps them
    // until they are unmapped there or the process dies.
    Kernel* kernel = Kernel::Current();
    Process* process = thread::CurrentProcess();
    if (!process || !process->is_user() || kernel->faults().ShouldFail(Fault::kUserMapping)) {
      seh::Raise(status::kInsufficientResources);
    }
    // A user view leaves the MDL's flags and mapped_system_va alone, so it does not disturb a
    // system mapping of the same MDL.
    void* user = kernel->mappings().Map(process, thread::CurrentImage(), VirtualAddress(mdl),
                                        mdl->byte_count);
    if (!user) seh::Raise(status::kInsufficientResources);
    return user;
  }
  mdl->mdl_flags |= MdlFlags::kMappedToSystemVa;
  mdl->mapped_system_va = VirtualAddress(mdl);
  return mdl->mapped_system_va;
}

void UnmapLockedPages(void* address, Mdl* mdl) {
  std::string owner;
  // The mapping table decides which kind of address this is. One it does not know is taken as a
  // system mapping, for which only the flag has to be cleared.
  switch (Kernel::Current()->mappings().Unmap(address, thread::CurrentProcess(), &owner)) {
    case UserMappings::UnmapResult::kUnmapped:
      return;
    case UserMappings::UnmapResult::kWrongProcess:
      verifier::Report(Check::kUserMapping,
                       "user mapping %p of process %s unmapped while acting for process %s",
                       address, owner.c_str(), thread::CurrentProcess()->name().c_str());
      return;
    case UserMappings::UnmapResult::kUnknown:
      break;
  }
  mdl->mdl_flags &= static_cast<uint16_t>(~MdlFlags::kMappedToSystemVa);
}

void* GetSystemAddressForMdlSafe(Mdl* mdl, uint32_t) {
  if (!(mdl->mdl_flags & (MdlFlags::kMappedToSystemVa | MdlFlags::kSourceIsNonpagedPool))) {
    mdl->mdl_flags |= MdlFlags::kMappedToSystemVa;
    mdl->mapped_system_va = VirtualAddress(mdl);
  }
  return mdl->mapped_system_va;
}

}  // namespace mm

void ProbeForRead(const void* address, size_t length, uint32_t alignment) {
  // An empty range passes whatever its address or alignment.
  if (length == 0) return;
  // Alignment 0 or 1 skips the test, which also avoids a division by zero. Address 0x1002 with
  // alignment 4 leaves 2 and raises, even if the range is not the process's either.
  if (alignment > 1 && reinterpret_cast<uintptr_t>(address) % alignment != 0) {
    seh::Raise(status::kDatatypeMisalignment);
  }
  CheckUserRange(address, length);
}

void ProbeForWrite(void* address, size_t length, uint32_t alignment) {
  // User ranges record only a start and a length, with no write permission, so both probes make
  // the same check.
  ProbeForRead(address, length, alignment);
}

}  // namespace ksim
