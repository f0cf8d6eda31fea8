#include "testing/SetWhileClosing.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

constexpr int kMostRounds = 50000;
constexpr auto kLongest = std::chrono::seconds(3);

class PipeSignalIgnored {
 public:
  PipeSignalIgnored() : before_(signal(SIGPIPE, SIG_IGN)) {}
  ~PipeSignalIgnored() { signal(SIGPIPE, before_); }
  PipeSignalIgnored(const PipeSignalIgnored&) = delete;
  PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

 private:
  sighandler_t before_;
};

}  // namespace

int SetsThatReachedANewDescriptor(const EventCalls& calls) {
  PipeSignalIgnored ignored;
  std::atomic<uintptr_t> current{0};
  std::atomic<bool> stop{false};
  // Several setters, so that one is often between finding the event and
  // setting it when the close comes; no more than the processors beside
  // the closing thread, so that they do not keep it from the event's lock.
  const int setter_count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 1, 8);
  std::vector<std::thread> setters;
  for (int index = 0; index < setter_count; ++index) {
    setters.emplace_back([&] {
      while (!stop.load()) {
        if (const uintptr_t event = current.load()) calls.set(event);
      }
    });
  }
  int strays = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  for (int round = 0; round < kMostRounds && strays == 0 && std::chrono::steady_clock::now() < deadline;
       ++round) {
    const uintptr_t event = calls.create();
    if (event == 0) break;
    current = event;
    std::this_thread::yield();
    calls.close(event);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) break;
    std::this_thread::yield();
    uint64_t stray = 0;
    if (recv(pair[1], &stray, sizeof(stray), 0) > 0) ++strays;
    close(pair[0]);
    close(pair[1]);
  }
  stop = true;
  for (std::thread& setter : setters) setter.join();
  return strays;
}

}  // namespace velmora::test
