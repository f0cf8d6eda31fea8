#include "platform/kernel/PoolAllocator.h"

#include <cstdlib>
#include <cstring>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/Poison.h"
#include "platform/kernel/Verifier.h"

namespace ksim {
namespace {

constexpr uint64_t kCanary = 0x5AC3A5C35AC3A5C3ULL;
constexpr uint8_t kFreedByte = 0xDF;
constexpr size_t kHeldBackLimit = 8 << 20;
// The freed pattern goes with the poison: only the sanitizer build pays for it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFillFreed = true;
#else
constexpr bool kFillFreed = false;
#endif

}  // namespace

std::string TagText(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  char hex[16];
  snprintf(hex, sizeof(hex), " (0x%08x)", tag);
  return "'" + text + "'" + hex;
}

PoolAllocator::PoolAllocator() : arena_(kArenaBytes) {}

PoolAllocator::~PoolAllocator() {
  // Poisoned pages must be clean before the arena goes: the next mapping at
  // the same addresses would otherwise inherit the poison.
  for (auto& [raw, size] : held_back_) KSIM_UNPOISON(raw, size);
  for (auto& [address, block] : blocks_) UnpoisonTail(reinterpret_cast<void*>(address), block.size);
}

void PoolAllocator::UnpoisonTail(void* raw, size_t bytes) {
  KSIM_UNPOISON(static_cast<uint8_t*>(raw) + bytes, PagesFor(bytes) * Arena::kPageSize - bytes);
}

size_t PoolAllocator::PagesFor(size_t bytes) {
  return (bytes + sizeof(kCanary) + Arena::kPageSize - 1) / Arena::kPageSize;
}

void* PoolAllocator::Allocate(int32_t pool_type, size_t bytes, uint32_t tag, Image* image, Contents contents) {
  if (bytes > (size_t{1} << 34)) return nullptr;
  // Each block starts its own pages (so that any block can be mapped into
  // a user process); the canary follows the caller's bytes.
  bool reused = false;
  void* raw = arena_.AllocatePages(PagesFor(bytes), &reused);
  if (!raw) return nullptr;
  // The caller's bytes start as zeros on reused pages too, unless the
  // caller writes them all.
  if (reused && contents == Contents::kZeros) memset(raw, 0, bytes);
  memcpy(static_cast<uint8_t*>(raw) + bytes, &kCanary, sizeof(kCanary));
  // A read past the caller's bytes is caught where it happens, not only a
  // write at the free.
  KSIM_POISON(static_cast<uint8_t*>(raw) + bytes, PagesFor(bytes) * Arena::kPageSize - bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_[reinterpret_cast<uintptr_t>(raw)] = Block{bytes, tag, pool_type, image};
  return raw;
}

size_t PoolAllocator::SizeOf(const void* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.find(reinterpret_cast<uintptr_t>(block));
  return it == blocks_.end() ? 0 : it->second.size;
}

void PoolAllocator::Free(void* block, uint32_t tag, bool check_tag) {
  Block info{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(block));
    if (it == blocks_.end()) {
      verifier::Report(Check::kPoolCorruption, "freeing %p, which is not a live pool block",
                       block);
      return;
    }
    info = it->second;
    blocks_.erase(it);
  }
  if (check_tag && tag != info.tag) {
    verifier::Report(Check::kPoolBadTag, "block %p of tag %s freed with tag %s", block,
                     TagText(info.tag).c_str(), TagText(tag).c_str());
  }
  UnpoisonTail(block, info.size);
  uint64_t canary = 0;
  memcpy(&canary, static_cast<uint8_t*>(block) + info.size, sizeof(canary));
  if (canary != kCanary) {
    verifier::Report(Check::kPoolCorruption, "block %p of tag %s was written past its %zu bytes",
                     block, TagText(info.tag).c_str(), info.size);
  }
  Kernel::Current()->CheckFreedRange(block, info.size, info.tag);
  HoldBack(block, info.size, PagesFor(info.size) * Arena::kPageSize);
}

void PoolAllocator::HoldBack(void* raw, size_t used, size_t size) {
  // Only the bytes a user had can be read after the free.
  if (kFillFreed) memset(raw, kFreedByte, used);
  KSIM_POISON(raw, size);
  std::vector<std::pair<void*, size_t>> release;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_back_.emplace_back(raw, size);
    held_back_bytes_ += size;
    while (held_back_bytes_ > kHeldBackLimit || held_back_.size() > 4096) {
      release.push_back(held_back_.front());
      held_back_bytes_ -= held_back_.front().second;
      held_back_.pop_front();
    }
  }
  for (auto& [oldest, oldest_size] : release) {
    KSIM_UNPOISON(oldest, oldest_size);
    arena_.FreePages(oldest, oldest_size / Arena::kPageSize);
  }
}

std::vector<PoolAllocator::Holding> PoolAllocator::Holdings(const Image* image) {
  std::map<uint32_t, Holding> by_tag;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [address, block] : blocks_) {
    if (block.image != image) continue;
    Holding& holding = by_tag[block.tag];
    holding.tag = block.tag;
    holding.blocks++;
    holding.bytes += block.size;
  }
  std::vector<Holding> result;
  for (auto& [tag, holding] : by_tag) result.push_back(holding);
  return result;
}

void PoolAllocator::ReleaseAll(const Image* image) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->second.image == image) {
      UnpoisonTail(reinterpret_cast<void*>(it->first), it->second.size);
      arena_.FreePages(reinterpret_cast<void*>(it->first), PagesFor(it->second.size));
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ksim
