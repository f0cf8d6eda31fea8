#pragma once

// A growable byte buffer. Users read m_pData, m_Length and m_Capacity
// directly and set m_Length themselves when it stays within the capacity.

#include <cstdint>

#include "drivers/common/RefObject.h"

class CMemBuffer : public virtual CObjectBase {
 public:
  CMemBuffer(int32_t pool_type, int32_t initial_length);
  ~CMemBuffer() override;

  // Always reallocates, to n x 6 / 5 bytes, keeping the content; returns
  // the new length n, or the old length when the allocation failed.
  int32_t Grow(int32_t n);
  // The new length, or 0 when nothing was added (n = 0 or no memory).
  int32_t Append(const void* bytes, int32_t n);

  int32_t m_PoolType;
  uint8_t* m_pData;
  int32_t m_Length;
  int32_t m_Capacity;
};
