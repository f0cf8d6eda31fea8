// ksim-host: the kernel host of one simulated machine.
//
//   ksim-host [--machine <root>] [--driver <service>=<image>]...
//             [--root-driver <service>=<image>]... [--usb <root-hub ports>]
//
// Runs until SIGTERM, SIGINT or "ksimctl shutdown"; the exit code is 0 when
// the ledger is clean.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/kernel/ResidentHeap.h"
#include "platform/kernel/host/KernelHost.h"
#include "platform/machine/MachineRoot.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: ksim-host [--machine <root>] [--driver <service>=<image>]... "
               "[--root-driver <service>=<image>]... [--usb <ports>]\n");
  return 2;
}

bool SplitPair(const char* text, std::pair<std::string, std::string>* pair) {
  const char* equals = std::strchr(text, '=');
  if (!equals || equals == text || !equals[1]) return false;
  *pair = {std::string(text, equals), std::string(equals + 1)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ksim::KeepFreedBuffersInTheHeap();
  ksim::KernelHost::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    std::pair<std::string, std::string> pair;
    if (flag == "--machine") {
      setenv(platform::kMachineRootVariable, value, 1);
    } else if (flag == "--driver" && SplitPair(value, &pair)) {
      options.drivers.push_back(pair);
    } else if (flag == "--root-driver" && SplitPair(value, &pair)) {
      options.root_drivers.push_back(pair);
    } else if (flag == "--usb" && std::atoi(value) > 0 && std::atoi(value) <= 15) {
      options.usb_ports = std::atoi(value);
    } else {
      return Usage();
    }
  }
  // Signals are taken by one thread, which asks the host to stop.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::string error;
  std::unique_ptr<ksim::KernelHost> host = ksim::KernelHost::Start(options, &error);
  if (!host) {
    std::fprintf(stderr, "ksim-host: %s\n", error.c_str());
    return 3;
  }
  std::thread signals([&] {
    int signal = 0;
    sigwait(&stops, &signal);
    host->RequestStop();
  });
  std::fprintf(stderr, "ksim-host: ready\n");
  const int code = host->Run();
  // A host stopped by "ksimctl shutdown" has its signal thread still
  // waiting: a signal of our own ends the wait, so that a signal that comes
  // as the host ends (a stopping caller sends one) never reaches a host
  // that is gone. Signals later stay blocked, pending until the exit.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return code;
}
