#pragma once

// Request and data buffers of one shared port, reused: a buffer handed back
// goes on its kind's free list, and the next request takes the most recent
// one when it is large enough. A new buffer is twice the size first asked
// for, so steady traffic allocates nothing. Buffers are not zeroed.

#include <cstdint>

#include "drivers/common/IoLock.h"
#include "drivers/common/Locks.h"
#include "drivers/common/RefObject.h"

namespace kesmet {

class CBufferCache : public virtual CObjectBase {
 public:
  CBufferCache();
  // Frees every buffer on the free lists.
  ~CBufferCache() override;

  // A buffer of at least `size` bytes; null when none can be had.
  uint8_t* FindBuffer(uint32_t size, bool paged);
  // Gives a buffer of FindBuffer back (null does nothing).
  void AddBuffer(uint8_t* buffer);
  // What a buffer of FindBuffer holds.
  static uint32_t Capacity(const uint8_t* buffer);
  void ClearBuffer();

  // Buffers handed out and not given back.
  CIoLock m_IoLock;
  uint32_t m_Buffers[2];  // nonpaged, paged
  uint64_t m_Bytes[2];

 private:
  struct Header;
  static Header* HeaderOf(const uint8_t* buffer);
  void Free(Header* header);

  CSpinLock m_Lock;
  Header* m_Free[2];
};

}  // namespace kesmet
