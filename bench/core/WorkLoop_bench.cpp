// Operations per second through one work loop and the delay from posting an
// operation to its start, beside a bare mutex + condition-variable queue with
// one consumer thread: what the loop's due-time ordering, handles and
// bookkeeping cost over the least a queue of functions can do.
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
#include "bench/rounds/Rounds.h"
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

struct RoundFigures {
  double rate = 0;
  double median_us = 0;
  double p99_us = 0;
};

template <typename Post>
RoundFigures Measure(Post post, int operations, int samples) {
  const double rate = Throughput(post, operations);
  const std::vector<double> micros = Latencies(post, samples);
  return {rate, velmora::bench::Percentile(micros, 0.5), velmora::bench::Percentile(micros, 0.99)};
}

RoundFigures MeasureLoop(int operations, int samples) {
  std::shared_ptr<WorkLoop> loop = WorkLoop::Create("bench");
  loop->Launch();
  const RoundFigures figures =
      Measure([&loop](std::function<void()> function) { loop->Post(std::move(function)); }, operations, samples);
  loop->Terminate(false);
  return figures;
}

RoundFigures MeasureBare(int operations, int samples) {
  BareQueue bare;
  return Measure([&bare](std::function<void()> function) { bare.Post(std::move(function)); }, operations, samples);
}

}  // namespace

// Rounds alternate the loop and the bare queue (which goes first alternates
// too); each round's ratio is kept and their median printed with its spread.
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int operations = smoke ? 10000 : 300000;
  const int samples = smoke ? 1000 : 10000;
  const int rounds = smoke ? 1 : 21;

  velmora::bench::Rounds rates, medians, tails;
  for (int round = 0; round < rounds; ++round) {
    RoundFigures loop, bare;
    if (round % 2 == 0) {
      loop = MeasureLoop(operations, samples);
      bare = MeasureBare(operations, samples);
    } else {
      bare = MeasureBare(operations, samples);
      loop = MeasureLoop(operations, samples);
    }
    rates.figures.push_back(loop.rate);
    rates.baselines.push_back(bare.rate);
    medians.figures.push_back(loop.median_us);
    medians.baselines.push_back(bare.median_us);
    tails.figures.push_back(loop.p99_us);
    tails.baselines.push_back(bare.p99_us);
  }

  std::printf("Work loop beside a bare mutex + condition-variable queue (baseline), %d alternated rounds of %d posts\n"
              "and %d timed posts\n",
              rounds, operations, samples);
  velmora::bench::PrintRatio("operations per second", rates, 1e6, "M/s", "at least 1 M/s and at least 0.67");
  velmora::bench::PrintRatio("post to run, median", medians, 1, "us", "none (lower is better)");
  velmora::bench::PrintRatio("post to run, 99th percentile", tails, 1, "us", "none (lower is better)");
  return rates.Complete() ? 0 : 1;
}
