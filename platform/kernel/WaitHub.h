#pragma once

// Where blocked threads sleep. Objects are hashed onto a fixed set of
// buckets, each a mutex and a condition variable: a signal notifies the
// object's bucket, a manual clock advance notifies them all.

#include <array>
#include <condition_variable>
#include <mutex>

namespace ksim {

class WaitHub {
 public:
  struct Bucket {
    std::mutex mutex;
    std::condition_variable cv;
  };

  Bucket& For(const void* object);
  void NotifyAll();

 private:
  std::array<Bucket, 64> buckets_;
};

}  // namespace ksim
