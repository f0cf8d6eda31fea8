#pragma once

// What the USB benchmarks share: URB script steps from text, text repeated,
// a path that runs a script and gives its rate, and their bulk phases.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/rounds/Rounds.h"
#include "platform/kernel/usb/UrbScript.h"

namespace velmora::bench {

inline std::vector<ksim::usbsim::ScriptStep> Steps(const std::string& text) {
  std::vector<ksim::usbsim::ScriptStep> steps;
  std::string error;
  if (!ksim::usbsim::UrbScript::Parse(text, &steps, &error)) std::fprintf(stderr, "%s\n", error.c_str());
  return steps;
}

inline std::string Repeat(const std::string& lines, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += lines;
  return text;
}

// Runs a script on one path; its rate in `units` per second, 0 when a step
// failed (which fails the benchmark).
class ScriptPath {
 public:
  using Run = std::function<std::vector<std::string>(const std::vector<ksim::usbsim::ScriptStep>&)>;
  explicit ScriptPath(Run run) : run_(std::move(run)) {}

  double Rate(const std::vector<ksim::usbsim::ScriptStep>& steps, double units) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> results = run_(steps);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const std::string& line : results) {
      if (line.find("status=0x00000000") == std::string::npos) {
        if (ok_) std::fprintf(stderr, "failed: %s\n", line.c_str());
        ok_ = false;
      }
    }
    return ok_ ? units / seconds : 0;
  }

  bool ok() const { return ok_; }

 private:
  Run run_;
  bool ok_ = true;
};

// Bulk transfers in flight at once in the queued phases, as a disk's driver
// keeps a few queued.
inline constexpr int kInFlight = 4;

// `pairs` bulk OUT and IN transfers of `bytes` on the loopback, one at a
// time; or, with `in_flight`, a stream of the OUT ones that many at once
// (sent from a DPC, as a disk's driver sends them from its completions)
// read back by a stream of the IN ones, which the FIFO holds (16 MiB).
inline std::string BulkText(uint32_t bytes, int pairs, int in_flight = 0) {
  const std::string size = std::to_string(bytes);
  if (!in_flight) return Repeat("bulk-out 0x01 " + size + "\nbulk-in 0x81 " + size + "\n", pairs);
  const std::string stream = size + " " + std::to_string(pairs) + " " + std::to_string(in_flight);
  return "bulk-stream 0x01 " + stream + " dpc\nbulk-stream 0x81 " + stream + "\n";
}

// The forwarded path's bulk MB/s against the local one's, rounds alternated,
// quiet and beside `busy_loops` (see BulkText).
inline Phases BulkPhases(int rounds, int busy_loops, ScriptPath& forwarded, ScriptPath& local, uint32_t bytes,
                         int pairs, int in_flight = 0) {
  const std::vector<ksim::usbsim::ScriptStep> bulk = Steps(BulkText(bytes, pairs, in_flight));
  const double moved = 2.0 * bytes * pairs;
  return AlternateQuietAndLoaded(
      rounds, busy_loops, [&] { return forwarded.Rate(bulk, moved); }, [&] { return local.Rate(bulk, moved); });
}

}  // namespace velmora::bench
