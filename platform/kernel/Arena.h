#pragma once

// The memory every pool block lives in: one sparse shared-memory file per
// kernel, mapped once for the kernel, so that any block's pages can be
// mapped a second time into a (stand-in) user process. Pages are handed out
// first-fit; freed pages go back to the file system (punched out), except
// small runs, which are kept for a later request of the same size.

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
  // the next user take a page fault per page; request paths that allocate
  // and free a small block per request spent half their time on that. So
  // runs up to kKeptRunPages stay mapped (up to kKeptBytes in all), by size.
  static constexpr size_t kKeptRunPages = 16;
  static constexpr size_t kKeptBytes = size_t{16} << 20;
  std::map<size_t, std::vector<size_t>> kept_runs_;  // pages -> first pages
  size_t kept_bytes_ = 0;
};

}  // namespace ksim
