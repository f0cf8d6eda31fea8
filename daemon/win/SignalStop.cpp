#include "daemon/win/SignalStop.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"

namespace tarvo {
namespace {

// SIGUSR1 only ends the waiting thread when the program ends by itself.
sigset_t WaitedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

}  // namespace

SignalStop::SignalStop(std::function<void()> stop, std::chrono::milliseconds bound)
    : stop_(std::move(stop)), bound_(bound) {
  const sigset_t signals = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  thread_ = std::thread([this] { Wait(); });
}

SignalStop::~SignalStop() {
  main_loop_ended_.Post();
  if (!received_) pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

void SignalStop::Wait() {
  Core::Tools::SetThreadName("signals");
  const sigset_t signals = WaitedSignals();
  int signal_number = 0;
  if (sigwait(&signals, &signal_number) != 0 || signal_number == SIGUSR1) return;
  TARVO_LOGGER(logger);
  logger.Warning("Got signal %d", signal_number);
  received_ = signal_number;
  Core::WorkLoop::Main()->Post(stop_);
  Core::WorkLoop::QuitMain(signal_number);
  if (main_loop_ended_.TimedWait(static_cast<uint64_t>(bound_.count()))) return;
  logger.Warning("The main loop did not end within %lld ms; exiting", static_cast<long long>(bound_.count()));
  // The main thread is stuck in the stop: running the exit handlers and
  // static destructors beside it could only crash, so the process ends
  // without them, its output flushed.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tarvo
