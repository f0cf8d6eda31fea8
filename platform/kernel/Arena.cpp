/*
 * Serves page runs from one mapped memfd, trying kept runs first, then punched-out free runs, then
 * untouched pages from `next_page_` on. A freed run joins the kept set, and what exceeds the bound
 * is punched out and merged into `free_runs_`. `mutex_` guards this bookkeeping, while the
 * punching itself runs outside it.
 */
#include "platform/kernel/Arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ksim {

Arena::Arena(size_t bytes) {
  fd_ = memfd_create("ksim-pool", MFD_CLOEXEC);
  if (fd_ < 0) return;
  if (ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return;
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
  if (base == MAP_FAILED) return;
  // Set only after every step succeeded; a null `base_` is what makes AllocatePages refuse.
  base_ = static_cast<uint8_t*>(base);
  bytes_ = bytes;
}

Arena::~Arena() {
  if (base_) munmap(base_, bytes_);
  if (fd_ >= 0) close(fd_);
}

void* Arena::AllocatePages(size_t pages, bool* reused) {
  *reused = false;
  if (!base_ || pages == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto kept = kept_by_size_.lower_bound(pages);
  if (kept != kept_by_size_.end()) {
    Run run = Unkeep(kept->second);
    // Taking 3 pages of a kept run of 10 keeps the other 7 under a new age, as the newest run.
    if (run.pages > pages) Keep(Run{run.first + pages, run.pages - pages});
    *reused = true;
    return base_ + run.first * kPageSize;
  }
  for (auto it = free_runs_.begin(); it != free_runs_.end(); ++it) {
    if (it->second < pages) continue;
    size_t first = it->first;
    size_t left = it->second - pages;
    free_runs_.erase(it);
    if (left) free_runs_[first + pages] = left;
    return base_ + first * kPageSize;
  }
  if ((next_page_ + pages) * kPageSize > bytes_) return nullptr;
  size_t first = next_page_;
  next_page_ += pages;
  return base_ + first * kPageSize;
}

void Arena::Keep(Run run) {
  const uint64_t age = next_age_++;
  kept_by_age_.emplace(age, run);
  kept_by_size_.emplace(run.pages, age);
  kept_bytes_ += run.pages * kPageSize;
}

Arena::Run Arena::Unkeep(uint64_t age) {
  auto it = kept_by_age_.find(age);
  const Run run = it->second;
  kept_by_age_.erase(it);
  // Several kept runs can have the same size, so the age picks the right entry; both maps must
  // change together.
  auto [begin, end] = kept_by_size_.equal_range(run.pages);
  for (auto sized = begin; sized != end; ++sized) {
    if (sized->second == age) {
      kept_by_size_.erase(sized);
      break;
    }
  }
  kept_bytes_ -= run.pages * kPageSize;
  return run;
}

void Arena::FreePages(void* start, size_t pages) {
  const Run freed{static_cast<size_t>(static_cast<uint8_t*>(start) - base_) / kPageSize, pages};
  std::vector<Run> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeping a run larger than the whole bound would push out every other kept run and then
    // itself.
    if (pages * kPageSize > kKeptBytes) {
      released.push_back(freed);
    } else {
      Keep(freed);
      while (kept_bytes_ > kKeptBytes) released.push_back(Unkeep(kept_by_age_.begin()->first));
    }
  }
  // Release locks `mutex_` itself, so it must run after the block above has let go of it.
  for (const Run& run : released) Release(run);
}

void Arena::Release(Run run) {
  size_t first = run.first;
  size_t pages = run.pages;
  // Punched pages read back as zeros and no longer hold memory.
  fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first * kPageSize),
            static_cast<off_t>(pages * kPageSize));
  // The run is listed as free only after the punch; listed earlier, it could be handed out and
  // then lose its new owner's data.
  std::lock_guard<std::mutex> lock(mutex_);
  // Joins both neighbours: with free runs 0+4 and 10+2, releasing 4+6 leaves the single run 0+12.
  auto next = free_runs_.find(first + pages);
  if (next != free_runs_.end()) {
    pages += next->second;
    free_runs_.erase(next);
  }
  auto it = free_runs_.lower_bound(first);
  if (it != free_runs_.begin()) {
    auto previous = std::prev(it);
    if (previous->first + previous->second == first) {
      previous->second += pages;
      return;
    }
  }
  free_runs_[first] = pages;
}

bool Arena::Contains(const void* address) const {
  auto* byte = static_cast<const uint8_t*>(address);
  return base_ && byte >= base_ && byte < base_ + bytes_;
}

uint64_t Arena::OffsetOf(const void* address) const {
  return static_cast<uint64_t>(static_cast<const uint8_t*>(address) - base_);
}

}  // namespace ksim
