#pragma once

// Makes chosen kernel calls fail, so that tests reach a driver's failure
// paths: the Nth pool allocation (of one tag, or of any), the Nth MDL
// allocation, locking of pages, or mapping into a user process.

#include <cstdint>
#include <mutex>
#include <vector>

namespace ksim {

enum class Fault { kPool, kMdl, kLockPages, kUserMapping };

class FaultInjector {
 public:
  // The `nth` call from now (1 = the next one) of `fault` fails; for pool,
  // only allocations with `tag` count (0 = any tag).
  void Inject(Fault fault, int nth, uint32_t tag = 0);
  // Counts the call; true when it must fail.
  bool ShouldFail(Fault fault, uint32_t tag = 0);
  void Clear();

 private:
  struct Rule {
    Fault fault;
    uint32_t tag;
    int left;
  };
  std::mutex mutex_;
  std::vector<Rule> rules_;
};

}  // namespace ksim
