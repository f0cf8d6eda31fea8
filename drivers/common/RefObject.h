#pragma once

// The object model of the kernel framework: every class derives virtually
// from CObjectBase, which derives virtually from CRefObject. A stored pointer
// to a framework object is a counted reference; a new object has count 0
// until its first holder takes one, and the Release that brings the count to
// 0 deletes it through the virtual destructor. Objects come from nonpaged
// pool: `new (tag) CClass(...)` is null when the pool is exhausted.

#include <cstddef>
#include <cstdint>

class CRefObject {
 public:
  CRefObject() : m_RefCount(0) {}
  virtual ~CRefObject() {}

  // Both return the new count.
  int32_t AddRef();
  int32_t Release();

  static void* operator new(size_t size, uint32_t tag) noexcept;
  static void operator delete(void* block) noexcept;
  // Only used when a constructor run by the tagged new does not return.
  static void operator delete(void* block, uint32_t tag) noexcept;

  int32_t m_RefCount;
};

class CObjectBase : public virtual CRefObject {
 public:
  CObjectBase();
  ~CObjectBase() override {}

  // Context of the debug print; copied from the driver-wide default (0).
  int32_t m_LogLevel;
};
