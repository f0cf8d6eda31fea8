#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvo::IO {

// The copies a transport makes of asynchronous sends. A copy whose write is
// done comes back as a spare for the next send, so a busy link neither
// allocates nor returns memory for every write (the allocator hands out
// fresh pages, and their page faults, each time it has trimmed its heap).
// The spares of one link hold at most a mebibyte. Any thread.
class SendCopies {
 public:
  using Bytes = std::vector<uint8_t>;

  // A copy of `length` bytes at `data` in a spare when there is one; null
  // when memory ran out.
  std::shared_ptr<Bytes> Copy(const void* data, size_t length);
  // Keeps `copy` as a spare while the spares stay within their bound.
  void GiveBack(std::shared_ptr<Bytes> copy);

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<Bytes>> spares_;
  size_t spare_bytes_ = 0;  // capacity of the spares
};

}  // namespace tarvo::IO
