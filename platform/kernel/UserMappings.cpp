/*
 * Maps pool pages a second time for a user process and keeps one record per view, keyed by user
 * address. Map adds the record and charges the image; Unmap and ReleaseAll take records out under
 * the mutex, then let Release undo mapping and charge. DropViewsOf removes a process's views but
 * keeps their records, marked dropped, until one of those two settles them.
 */
#include "platform/kernel/UserMappings.h"

#include <sys/mman.h>

#include "platform/kernel/Arena.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Process.h"

namespace ksim {

void* UserMappings::Map(Process* process, Image* image, const void* pool_address,
                        uint32_t bytes) {
  if (!arena_->Contains(pool_address)) return nullptr;
  uintptr_t address = reinterpret_cast<uintptr_t>(pool_address);
  uintptr_t page = address & ~(uintptr_t{Arena::kPageSize} - 1);
  size_t in_page = address - page;
  // Rounds up to whole pages, counting the offset into the first: with 4096-byte pages, in_page
  // 0xF00 and 0x200 bytes give 0x2000, two pages.
  size_t length = (in_page + bytes + Arena::kPageSize - 1) & ~(Arena::kPageSize - 1);
  if (length == 0) length = Arena::kPageSize;
  const uint64_t offset = arena_->OffsetOf(reinterpret_cast<void*>(page));
  std::shared_ptr<ViewMapper> remote = process->view_mapper();
  void* mapping = remote ? remote->MapView(arena_->fd(), offset, length)
                         : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, arena_->fd(),
                                static_cast<off_t>(offset));
  if (!mapping || mapping == MAP_FAILED) return nullptr;
  uint8_t* user = static_cast<uint8_t*>(mapping) + in_page;
  process->AddUserRange(user, bytes);
  Charge(image, Holding::kMapping, 1);
  std::lock_guard<std::mutex> lock(mutex_);
  // The key includes the offset into the page, so Unmap finds the view just by the exact address
  // returned here.
  views_[user] = View{process, image, static_cast<uint8_t*>(mapping), length,
                      reinterpret_cast<const uint8_t*>(page), bytes, false, std::move(remote)};
  return user;
}

void UserMappings::Release(View& view) {
  if (!view.dropped && view.remote) view.remote->UnmapView(view.mapping, view.length);
  if (!view.dropped && !view.remote) munmap(view.mapping, view.length);
  // A dropped view has no pages left to unmap, but its charge from Map is still open.
  Charge(view.image, Holding::kMapping, -1);
}

UserMappings::UnmapResult UserMappings::Unmap(const void* user_address, Process* current,
                                              std::string* owner) {
  View view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = views_.find(user_address);
    if (it == views_.end()) return UnmapResult::kUnknown;
    // Copying and erasing under one lock lets a single caller release the view; a second one gets
    // kUnknown.
    view = it->second;
    views_.erase(it);
  }
  if (!view.dropped) view.process->RemoveUserRange(user_address);
  Release(view);
  if (view.dropped || view.process == current) return UnmapResult::kUnmapped;
  if (owner) *owner = view.process->name();
  // The view is already gone here; the result only reports whose it was.
  return UnmapResult::kWrongProcess;
}

bool UserMappings::MappedIn(const void* begin, const void* end, std::string* process_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [user, view] : views_) {
    // Whole mapped pages count, not just the bytes asked for, since the process can reach all of
    // them.
    const uint8_t* view_end = view.pool + view.length;
    if (!view.dropped && view.pool < end && view_end > begin) {
      if (process_name) *process_name = view.process->name();
      return true;
    }
  }
  return false;
}

void UserMappings::DropViewsOf(Process* process) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [user, view] : views_) {
    if (view.process != process || view.dropped) continue;
    process->RemoveUserRange(user);
    // A dead client of the host took its views with it.
    if (!view.remote) munmap(view.mapping, view.length);
    view.dropped = true;
  }
}

int UserMappings::CountFor(const Image* image) {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  // Dropped views count too, until the driver unmaps them.
  for (auto& [user, view] : views_) count += view.image == image ? 1 : 0;
  return count;
}

void UserMappings::ReleaseAll(const Image* image) {
  std::vector<View> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = views_.begin(); it != views_.end();) {
      if (it->second.image == image) {
        if (!it->second.dropped) it->second.process->RemoveUserRange(it->first);
        left.push_back(it->second);
        it = views_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Runs after the mutex is let go, so unmapping does not hold up other callers.
  for (View& view : left) Release(view);
}

}  // namespace ksim
