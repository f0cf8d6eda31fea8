#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace velmora::test {

// A disk that is full past `bytes` of any file, while the object lives: no
// file of this process grows beyond that size. A write across the limit is
// cut short and the next one fails with EFBIG, as a write to a full disk
// would fail with ENOSPC (the signal such a write raises is ignored
// meanwhile). Process-wide: other threads' files are bound too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_limit_{};
  struct sigaction previous_action_ {};
};

}  // namespace velmora::test
