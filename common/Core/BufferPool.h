#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "common/Core/Buffer.h"

// Buffers handed back by their users, so that the next request of a similar
// size reuses one instead of allocating. A too-small buffer is grown rather
// than a new one made, so pooled buffers grow towards the sizes in use.
class CBufferPool : public std::enable_shared_from_this<CBufferPool> {
 public:
  virtual ~CBufferPool() = default;

  // A buffer of exactly `size` bytes in use: the first pooled one that is
  // large enough, else the last pooled one grown, else a new one.
  std::shared_ptr<CBuffer> GetBuffer(uint64_t size);
  // Puts the buffer at the back of the free list; the caller stops using it.
  void ReturnBuffer(std::shared_ptr<CBuffer> buffer);

  // The process-wide pool, alive from before main until exit.
  static std::shared_ptr<CBufferPool> Instance();

 private:
  std::list<std::shared_ptr<CBuffer>> free_list_;
  std::mutex lock_;
};
