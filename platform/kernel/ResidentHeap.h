#pragma once

// The programs of a simulated machine move transfers of megabytes through
// buffers they allocate and free at once: the kernel host's frames and its
// simulated devices' data, the function driver's steps. glibc maps an
// allocation that large and unmaps it on its free, and gives the top of
// its heap back once that is free: each time, every page of the next
// buffer faults in and is cleared anew, which was two fifths of the
// sharing kernel host's processor time in a queued bulk stream. Kept in
// the heap, a freed buffer is taken again as it is, as a Windows kernel's
// nonpaged pool never faults.

#include <malloc.h>

namespace ksim {

inline void KeepFreedBuffersInTheHeap() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace ksim
