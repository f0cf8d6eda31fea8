#pragma once

// Pool pages mapped into user processes (mm::MapLockedPagesSpecifyCache in
// user mode): each view is a second mapping of the pool arena, recorded
// with its process, its image and the pool range it shows. A process that
// dies loses its views at once; the driver's later unmapping of such a view
// only settles the record.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksim {

class Arena;
class Image;
class Process;
class ViewMapper;

class UserMappings {
 public:
  struct View {
    Process* process;
    Image* image;
    uint8_t* mapping;     // page-aligned start of the view
    size_t length;        // bytes mapped
    const uint8_t* pool;  // the pool page the view starts at
    uint32_t bytes;       // what the caller asked for (from the user address)
    bool dropped;         // the process died; the pages are gone
    std::shared_ptr<ViewMapper> remote;  // the view is in another program
  };

  explicit UserMappings(Arena* arena) : arena_(arena) {}

  // Maps `bytes` of pool at `pool_address` into `process`; the user address,
  // or null when the pages are not pool or cannot be mapped.
  void* Map(Process* process, Image* image, const void* pool_address, uint32_t bytes);
  enum class UnmapResult { kUnmapped, kWrongProcess, kUnknown };
  // Unmaps the view at `user_address`, from whichever process it is in;
  // kWrongProcess says `current` was not that process.
  UnmapResult Unmap(const void* user_address, Process* current, std::string* owner);
  // Live views showing any of [begin, end).
  bool MappedIn(const void* begin, const void* end, std::string* process_name);
  // The process died: its views go.
  void DropViewsOf(Process* process);
  int CountFor(const Image* image);
  // Unmaps what an unloaded image left (after it was reported).
  void ReleaseAll(const Image* image);

 private:
  void Release(View& view);

  Arena* arena_;
  std::mutex mutex_;
  std::map<const void*, View> views_;  // by user address
};

}  // namespace ksim
