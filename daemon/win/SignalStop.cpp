#include "daemon/win/SignalStop.h"

#include <pthread.h>
#include <signal.h>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "daemon/win/Daemon.h"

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

SignalStop::SignalStop() {
  const sigset_t signals = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  thread_ = std::thread([this] { Wait(); });
}

SignalStop::~SignalStop() {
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
  Core::WorkLoop::Main()->Post([] { Daemon::Instance().Stop(); });
  Core::WorkLoop::QuitMain(signal_number);
}

}  // namespace tarvo
