#pragma once

#include <sys/types.h>

#include <vector>

namespace velmora::bench {

// A process spinning on every processor (or on `count` of them), at the
// ordinary priority, for as long as the object lives: the load that a
// figure "under load" is measured beside. Processes, not threads, so that
// the benchmark's own process keeps its scheduling as it has it quietly.
class BusyLoops {
 public:
  // 0: one a processor.
  explicit BusyLoops(int count);
  ~BusyLoops();
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  int count() const { return static_cast<int>(loops_.size()); }

 private:
  std::vector<pid_t> loops_;
};

// The machine's one-minute load average (0 when it cannot be read).
double LoadAverage();

}  // namespace velmora::bench
