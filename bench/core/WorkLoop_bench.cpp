// Operations per second through one work loop and the delay from posting an
// operation to its start, beside a bare mutex + condition-variable queue with
// one consumer thread: what the loop's due-time ordering, handles and
// bookkeeping cost over the least a queue of functions can do.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::Core::Semaphore;
using tarvo::Core::WorkLoop;

class BareQueue {
 public:
  BareQueue() : consumer_([this] { Run(); }) {}
  ~BareQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    consumer_.join();
  }
  void Post(std::function<void()> function) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(function));
    }
    ready_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> function = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      function();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread consumer_;
};

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Posts `count` operations from one thread as fast as it can; the rate at
// which the consumer runs them.
template <typename Post>
double Throughput(Post post, int count) {
  Semaphore done;
  int ran = 0;
  const auto start = Clock::now();
  for (int index = 0; index < count; ++index) {
    post([&ran, &done, count] {
      if (++ran == count) done.Post();
    });
  }
  done.Wait();
  return count / Seconds(start);
}

// One operation at a time: the microseconds from the post to the start of
// the operation on the consumer's thread.
template <typename Post>
std::vector<double> Latencies(Post post, int count) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  Semaphore ran;
  for (int index = 0; index < count; ++index) {
    const auto posted = Clock::now();
    post([&micros, &ran, posted] {
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
      ran.Post();
    });
    ran.Wait();
  }
  return micros;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

struct Figures {
  std::vector<double> rates, medians, tails;
  void Add(double rate, const std::vector<double>& micros) {
    rates.push_back(rate);
    medians.push_back(Percentile(micros, 0.5));
    tails.push_back(Percentile(micros, 0.99));
  }
};

// The median of the rounds and their spread (max - min over the median).
void Print(const char* what, const std::vector<double>& values, double scale, const char* unit) {
  const double median = Percentile(values, 0.5);
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::printf("  %-34s %10.2f %s  (spread %.0f %%)\n", what, median / scale, unit,
              median > 0 ? 100.0 * (*high - *low) / median : 0.0);
}

}  // namespace

// Rounds alternate the loop and the bare queue so that a machine busy with
// other work slows both alike; medians of the rounds are printed.
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int operations = smoke ? 10000 : 1000000;
  const int samples = smoke ? 1000 : 20000;
  const int rounds = smoke ? 1 : 9;

  Figures loop_figures, bare_figures;
  for (int round = 0; round < rounds; ++round) {
    {
      std::shared_ptr<WorkLoop> loop = WorkLoop::Create("bench");
      loop->Launch();
      auto post = [&loop](std::function<void()> function) { loop->Post(std::move(function)); };
      const double rate = Throughput(post, operations);
      loop_figures.Add(rate, Latencies(post, samples));
      loop->Terminate(false);
    }
    {
      BareQueue bare;
      auto post = [&bare](std::function<void()> function) { bare.Post(std::move(function)); };
      const double rate = Throughput(post, operations);
      bare_figures.Add(rate, Latencies(post, samples));
    }
  }

  std::printf("Work loop beside a bare mutex + condition-variable queue, %d rounds of %d posts and %d timed posts\n",
              rounds, operations, samples);
  Print("work loop: operations", loop_figures.rates, 1e6, "M/s");
  Print("bare queue: operations", bare_figures.rates, 1e6, "M/s");
  Print("work loop: post to run, median", loop_figures.medians, 1, "us");
  Print("bare queue: post to run, median", bare_figures.medians, 1, "us");
  Print("work loop: post to run, 99th pct", loop_figures.tails, 1, "us");
  Print("bare queue: post to run, 99th pct", bare_figures.tails, 1, "us");
  const double loop_rate = Percentile(loop_figures.rates, 0.5);
  const double bare_rate = Percentile(bare_figures.rates, 0.5);
  std::printf("  work loop / bare queue, operations: %.2f (goal: at least 1 M/s and at least 0.67)\n",
              loop_rate / bare_rate);
  std::printf("  work loop / bare queue, median latency: %.2f\n",
              Percentile(loop_figures.medians, 0.5) / Percentile(bare_figures.medians, 0.5));
  return loop_rate > 0 && bare_rate > 0 ? 0 : 1;
}
