#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo::JSON {

// One use of a buffer a thread keeps between frames (a thread_local the
// caller owns): emptied on the way in, its room dropped on the way out once
// it grew past kKeptBytes. A fresh vector per frame grew by doublings, each a
// copy, and past malloc's mapping threshold (128 KiB) every large frame
// mapped pages, faulted them in and unmapped them again, which stalls every
// other thread of the process on the unmapping's TLB flush.
class ScratchBuffer {
 public:
  static constexpr size_t kKeptBytes = size_t{1} << 20;

  explicit ScratchBuffer(std::vector<uint8_t>& kept) : bytes_(kept) { bytes_.clear(); }
  ~ScratchBuffer() {
    if (bytes_.capacity() > kKeptBytes) std::vector<uint8_t>().swap(bytes_);
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace tarvo::JSON
