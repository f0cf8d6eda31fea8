#pragma once

// The memory every pool block lives in: one sparse shared-memory file per
// kernel, mapped once for the kernel, so that any block's pages can be
// mapped a second time into a (stand-in) user process. Pages are handed out
// first-fit; freed pages stay mapped for later requests up to a bound, and
// go back to the file system (punched out) beyond it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace ksim {

class Arena {
 public:
  static constexpr size_t kPageSize = 4096;

  // Null-based (unusable) when the file or the mapping cannot be made.
  explicit Arena(size_t bytes);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Start of `pages` pages, or null. Fresh pages are zeroed; a kept run
  // (`reused` set) holds what its last user left there.
  void* AllocatePages(size_t pages, bool* reused);
  void FreePages(void* start, size_t pages);

  bool Contains(const void* address) const;
  // Offset of `address` from the start of the file.
  uint64_t OffsetOf(const void* address) const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  size_t bytes_ = 0;
  std::mutex mutex_;
  size_t next_page_ = 0;
  std::map<size_t, size_t> free_runs_;  // first page -> pages
  // Punching a run out makes every processor flush its TLB at the free and
  // the next user take a page fault per page: request paths that allocate
  // and free a block per request (a few pages for a small request, a
  // megabyte for a bulk transfer's buffers) spent most of their time on
  // that. So freed runs stay mapped, up to kKeptBytes in all, the oldest
  // punched out first; a request takes the smallest kept run that holds
  // it, and what it leaves of the run stays kept.
  static constexpr size_t kKeptBytes = size_t{64} << 20;
  struct Run {
    size_t first;
    size_t pages;
  };
  // Under the lock: keeps `run` as the newest.
  void Keep(Run run);
  // Under the lock: forgets the kept run of age `age`.
  Run Unkeep(uint64_t age);
  // Punches `run` out and returns it to the free runs (without the lock).
  void Release(Run run);
  std::map<uint64_t, Run> kept_by_age_;
  std::multimap<size_t, uint64_t> kept_by_size_;  // pages -> age
  uint64_t next_age_ = 0;
  size_t kept_bytes_ = 0;
};

}  // namespace ksim
