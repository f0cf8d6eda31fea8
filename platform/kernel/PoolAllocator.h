#pragma once

// The kernel's side of ex::AllocatePool: the block map (the ledger of pool)
// and the checks made on free.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Arena.h"

namespace ksim {

class Image;

class PoolAllocator {
 public:
  struct Holding {
    uint32_t tag;
    size_t blocks;
    size_t bytes;
  };

  // What a new block holds when it is handed out.
  enum class Contents {
    // Zeros, as on fresh pages: what drivers get, for they may read a block
    // before they write all of it.
    kZeros,
    // Whatever the pages held: for the kernel's own buffers whose every
    // byte the caller writes at once, which zeroing would only slow down.
    kWrittenByCaller,
  };

  PoolAllocator();
  ~PoolAllocator();

  void* Allocate(int32_t pool_type, size_t bytes, uint32_t tag, Image* image, Contents contents = Contents::kZeros);
  // `check_tag`: false for a tag of 0.
  void Free(void* block, uint32_t tag, bool check_tag);
  // Size of a live block, 0 when `block` does not start one.
  size_t SizeOf(const void* block);
  // What `image` still holds, by tag.
  std::vector<Holding> Holdings(const Image* image);
  // Frees every block `image` still holds (after a leak was reported).
  void ReleaseAll(const Image* image);
  Arena& arena() { return arena_; }

 private:
  struct Block {
    size_t size;
    uint32_t tag;
    int32_t pool_type;
    const Image* image;
  };

  static constexpr size_t kArenaBytes = size_t{1} << 32;
  static size_t PagesFor(size_t bytes);
  // The canary and the rest of the last page behind a block's `bytes` are
  // poisoned for the address sanitizer while the block lives.
  static void UnpoisonTail(void* raw, size_t bytes);
  // Keeps a freed block's pages out of use for a while. In the sanitizer
  // build its `used` bytes are filled with a pattern and its pages poisoned,
  // so that a late reader is caught or at least sees the pattern; elsewhere
  // that fill would cost every transfer a pass over its buffers.
  void HoldBack(void* raw, size_t used, size_t size);

  Arena arena_;
  std::mutex mutex_;
  std::map<uintptr_t, Block> blocks_;
  std::deque<std::pair<void*, size_t>> held_back_;
  size_t held_back_bytes_ = 0;
};

std::string TagText(uint32_t tag);

}  // namespace ksim
