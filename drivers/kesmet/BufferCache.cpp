/*
 * Hands out memory buffers and keeps returned ones for reuse, in one free list per pool kind:
 * index 0 nonpaged, 1 paged. FindBuffer takes the head of a list or allocates, and AddBuffer puts
 * the buffer back. A successful FindBuffer acquires m_IoLock and AddBuffer releases it, so the two
 * must be paired. The counters cover buffers handed out as well as free ones.
 */
#include "drivers/kesmet/BufferCache.h"

#include "drivers/common/KernelUtils.h"
#include "platform/kernel/Pool.h"

namespace kesmet {

namespace {
constexpr uint32_t kBufferTag = 0x4D454D;
// What a buffer carries in front of its bytes.
constexpr uint32_t kFront = 16;
}  // namespace

// Sits in the 16 bytes before the pointer that callers get. The paged field is the index of the
// list and counters; next matters only on a free list.
struct CBufferCache::Header {
  uint32_t capacity;
  uint32_t paged;
  Header* next;
};


CBufferCache::CBufferCache() : m_Buffers{0, 0}, m_Bytes{0, 0}, m_Free{nullptr, nullptr} {}

CBufferCache::~CBufferCache() { ClearBuffer(); }

CBufferCache::Header* CBufferCache::HeaderOf(const uint8_t* buffer) {
  return reinterpret_cast<Header*>(const_cast<uint8_t*>(buffer) - kFront);
}

static_assert(kFront >= 16, "a buffer's front holds its header");

uint32_t CBufferCache::Capacity(const uint8_t* buffer) { return HeaderOf(buffer)->capacity; }

void CBufferCache::Free(Header* header) {
  m_Lock.Lock(5);
  m_Buffers[header->paged] -= 1;
  m_Bytes[header->paged] -= header->capacity;
  m_Lock.Unlock();
  ksim::ex::FreePoolWithTag(header, kBufferTag);
}

uint8_t* CBufferCache::FindBuffer(uint32_t size, bool paged) {
  const uint32_t kind = paged ? 1 : 0;
  m_Lock.Lock(1);
  Header* header = m_Free[kind];
  if (header) m_Free[kind] = header->next;
  m_Lock.Unlock();
  // Only the head is tried. It is already unlinked, so one that is too small can be freed here.
  if (header && header->capacity < size) {
    Free(header);
    header = nullptr;
  }
  if (!header) {
    // Twice the size, without passing what a 32-bit length can say.
    uint64_t capacity = uint64_t{size} * 2;
    // Size 100 gives capacity 200, which later serves requests up to 200. From size 0x7FFFFFF8 on,
    // doubling would pass the limit and the exact size is used.
    if (capacity > 0xFFFFFFFFu - kFront) capacity = size;
    header = static_cast<Header*>(PoolAlloc(paged ? ksim::PoolType::kPaged : ksim::PoolType::kNonPaged,
                                            kFront + capacity, kBufferTag));
    if (!header) {
      DebugLog(this, 1, "FindBuffer: not memory");
      return nullptr;
    }
    header->capacity = static_cast<uint32_t>(capacity);
    header->paged = kind;
    m_Lock.Lock(2);
    m_Buffers[kind] += 1;
    m_Bytes[kind] += header->capacity;
    m_Lock.Unlock();
  } else {
    DebugLog(this, 5, "Senond use 0x%x %d=<%d", header, size, header->capacity);
  }
  header->next = nullptr;
  m_IoLock.Acquire();
  return reinterpret_cast<uint8_t*>(header) + kFront;
}

void CBufferCache::AddBuffer(uint8_t* buffer) {
  if (!buffer) return;
  Header* header = HeaderOf(buffer);
  m_Lock.Lock(3);
  header->next = m_Free[header->paged];
  m_Free[header->paged] = header;
  m_Lock.Unlock();
  m_IoLock.Release();
}

void CBufferCache::ClearBuffer() {
  for (Header*& list : m_Free) {
    m_Lock.Lock(4);
    Header* header = list;
    // The whole list is detached under the lock and freed outside it, because Free takes m_Lock
    // itself. Buffers still handed out are not touched.
    list = nullptr;
    m_Lock.Unlock();
    while (header) {
      Header* next = header->next;
      Free(header);
      header = next;
    }
  }
}

}  // namespace kesmet
