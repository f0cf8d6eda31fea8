#pragma once

// Bytes a vector of them leaves as they are when it grows, where
// std::allocator zeroes them: for buffers that are written over before
// anything reads them (a frame's payload read at once, a request's output
// that the driver fills), where zeroing a bulk transfer's megabyte first
// cost a pass over it.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace platform::win32 {

template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Arguments>
  void construct(U* at, Arguments&&... arguments) {
    ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
  }
};

using UnsetBytes = std::vector<uint8_t, UnsetAllocator<uint8_t>>;

}  // namespace platform::win32
