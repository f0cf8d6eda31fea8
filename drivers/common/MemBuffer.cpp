/*
 * Keeps a byte array in pool memory that is enlarged by moving it into a bigger block, with length
 * and capacity tracked apart so that short appends need no allocation.
 */
#include "drivers/common/MemBuffer.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "platform/kernel/Pool.h"

using namespace ksim;

CMemBuffer::CMemBuffer(int32_t pool_type, int32_t initial_length)
    : m_PoolType(pool_type), m_pData(nullptr), m_Length(0), m_Capacity(0) {
  if (initial_length > 0) Grow(initial_length);
}

CMemBuffer::~CMemBuffer() {
  if (m_pData) ex::FreePoolWithTag(m_pData, kMemBufferTag);
}

int32_t CMemBuffer::Grow(int32_t n) {
  // A fifth is added as slack, so a request for 100 bytes reserves 120.
  auto capacity = static_cast<int32_t>(static_cast<uint32_t>(n) * 6u / 5u);
  if (capacity < n) return m_Length;
  auto* data = static_cast<uint8_t*>(PoolAlloc(m_PoolType, static_cast<uint32_t>(capacity),
                                               kMemBufferTag));
  if (!data) return m_Length;
  if (m_pData) {
    memcpy(data, m_pData, static_cast<size_t>(m_Length));
    ex::FreePoolWithTag(m_pData, kMemBufferTag);
  }
  m_pData = data;
  m_Capacity = capacity;
  m_Length = n;
  return n;
}

int32_t CMemBuffer::Append(const void* bytes, int32_t n) {
  int32_t old_length = m_Length;
  int32_t length = old_length + n;
  // Grow sets the length itself and leaves it alone on failure, which is how the comparison below
  // tells that nothing may be copied.
  if (length > m_Capacity) {
    Grow(length);
  } else {
    m_Length = length;
  }
  if (m_Length == old_length) return 0;
  memcpy(m_pData + old_length, bytes, static_cast<size_t>(n));
  return m_Length;
}
