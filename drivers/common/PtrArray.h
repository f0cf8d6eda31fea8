#pragma once

// A growable array of counted references. The element block has 8 bytes in
// front of the elements, the first 4 holding the block's capacity. An index
// outside 0..count-1 reads a spare slot that always holds null.
//
// The element type is a parameter only so that users get their own type
// back: framework classes derive virtually from CObjectBase, and without
// run-time type information a CObjectBase* cannot be turned back into them.

#include <cstdint>
#include <cstring>

#include "drivers/common/RefObject.h"

namespace ptr_array {
// A zeroed block for `capacity` elements, its header set; null when the
// size does not fit in 32 bits or the pool is exhausted.
uint8_t* NewBlock(int32_t pool_type, int32_t capacity);
void FreeBlock(uint8_t* block);
inline constexpr int32_t kInitialCapacity = 10;
inline constexpr size_t kBlockHeader = 8;
}  // namespace ptr_array

template <class T = CObjectBase>
class CPtrArray : public virtual CObjectBase {
 public:
  // `pool_type` 0 = nonpaged. Starts with capacity 10.
  explicit CPtrArray(int32_t pool_type = 0)
      : m_Capacity(0), m_Count(0), m_pBlock(nullptr), m_PoolType(pool_type), m_Spare(nullptr) {
    m_pBlock = ptr_array::NewBlock(m_PoolType, ptr_array::kInitialCapacity);
    if (m_pBlock) m_Capacity = ptr_array::kInitialCapacity;
  }

  ~CPtrArray() override {
    for (int32_t i = m_Count - 1; i >= 0; --i) Elements()[i]->Release();
    ptr_array::FreeBlock(m_pBlock);
  }

  // Takes a reference on `element`. Grows to capacity x 14 / 10 when full;
  // false (nothing added) when the new block cannot be had.
  bool Add(T* element) {
    if (m_Count >= m_Capacity) {
      auto capacity = static_cast<int32_t>(int64_t{m_Capacity} * 14 / 10);
      uint8_t* block = capacity > m_Capacity ? ptr_array::NewBlock(m_PoolType, capacity) : nullptr;
      if (!block) return false;
      if (m_pBlock) {
        memcpy(block + ptr_array::kBlockHeader, Elements(), sizeof(T*) * m_Count);
        ptr_array::FreeBlock(m_pBlock);
      }
      m_pBlock = block;
      m_Capacity = capacity;
    }
    Elements()[m_Count] = element;
    element->AddRef();
    m_Count++;
    return true;
  }

  // Releases the element (after the array no longer names it); false for
  // an index outside 0..count-1.
  bool RemoveAt(int32_t index) {
    if (index < 0 || index >= m_Count) return false;
    T* element = Elements()[index];
    for (int32_t i = index; i + 1 < m_Count; ++i) Elements()[i] = Elements()[i + 1];
    m_Count--;
    Elements()[m_Count] = nullptr;
    element->Release();
    return true;
  }

  T* operator[](int32_t index) const {
    if (index < 0 || index >= m_Count) return m_Spare;
    return Elements()[index];
  }
  int32_t GetCount() const { return m_Count; }

  int32_t m_Capacity;
  int32_t m_Count;
  uint8_t* m_pBlock;
  int32_t m_PoolType;
  T* m_Spare;

 private:
  T** Elements() const { return reinterpret_cast<T**>(m_pBlock + ptr_array::kBlockHeader); }
};

// The element at `index` with a reference of the caller's, taken under the
// lock that guards the array (which may change between calls); null past the
// end. Walks an array that its users change while the walk calls out.
template <class T, class Lock>
T* ReferencedAt(Lock& lock, const CPtrArray<T>& array, int32_t index) {
  lock.Lock(0);
  T* element = index < array.GetCount() ? array[index] : nullptr;
  if (element) element->AddRef();
  lock.Unlock();
  return element;
}
