#pragma once

// What the USB benchmarks share: URB script steps from text, text repeated,
// and a path that runs a script and gives its rate.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace velmora::bench
