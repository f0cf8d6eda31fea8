// Records per second and MB/s through the shared block pools: the service's
// side in this process, the pool echo driver in a kernel host process of
// its own (the figure) or in a kernel running in this process (the
// baseline). Each measure streams records into the write pool from one
// thread while another reads them back from the read pool. The goal is
// the host at no less than half the rate of the kernel in this process.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "bench/rounds/Rounds.h"
#include "common/Core/Buffer.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/InProcessLink.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Status.h"
#include "platform/kernel/host/testing/HostProcess.h"
#include "platform/win32/HostLink.h"
#include "testing/ScopedMachineRoot.h"
#include "tolmusb/win/usb/testing/EchoTranslator.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::USB::testing::EchoTranslator;
using tarvo::USB::testing::Record;
namespace win = platform::win32;

// One path: a translator on its own link to a kernel.
struct Path {
  std::shared_ptr<win::KernelLink> link;
  std::unique_ptr<EchoTranslator> translator;
};

bool Open(Path& path) {
  win::InstallKernelLink(path.link);
  path.translator = std::make_unique<EchoTranslator>();
  return path.translator->Startup() == 0;
}

// Records of `length` bytes per second through both pools; 0 on a failure.
double RecordsPerSecond(Path& path, int count, uint32_t length) {
  win::InstallKernelLink(path.link);
  const std::vector<uint8_t> record = Record(length, 1);
  EchoTranslator& translator = *path.translator;
  Clock::time_point start = Clock::now();
  auto sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < count; ++i) {
      if (!translator.SendDataToDriver(record.data(), length)) return false;
    }
    return true;
  });
  CBuffer packet;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = translator.GetDataFromDriver(packet);
  ok = sent.get() && ok && packet.GetSize() == length + 8u;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? count / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 3 : 9;
  const int small_records = smoke ? 200 : 20000;
  const int large_records = smoke ? 4 : 200;
  constexpr uint32_t kSmall = 1024;
  constexpr uint32_t kLarge = 1u << 20;

  velmora::test::ScopedMachineRoot machine;
  velmora::test::HostProcess host;
  if (!host.Start(KSIM_HOST, {{"poolecho", POOL_ECHO_IMAGE}}, {})) {
    std::fprintf(stderr, "the kernel host did not start\n");
    return 1;
  }
  ksim::Kernel::Options options;
  options.clock = ksim::Clock::Kind::kReal;
  std::unique_ptr<ksim::Kernel> kernel = ksim::Kernel::Create(options);
  ksim::NtStatus status = ksim::status::kSuccess;
  ksim::Image* echo = kernel->LoadImageFile(POOL_ECHO_IMAGE, "poolecho", &status);
  if (!echo) {
    std::fprintf(stderr, "the echo driver did not load\n");
    return 1;
  }
  Path local{std::make_shared<ksim::InProcessLink>(kernel->NewUserProcess("bench")), nullptr};
  Path remote{std::make_shared<win::HostLink>(), nullptr};
  if (!Open(local) || !Open(remote)) {
    std::fprintf(stderr, "the pools were not handed over\n");
    return 1;
  }

  velmora::bench::Rounds small = velmora::bench::Alternate(
      rounds, [&] { return RecordsPerSecond(remote, small_records, kSmall); },
      [&] { return RecordsPerSecond(local, small_records, kSmall); });
  velmora::bench::Rounds large = velmora::bench::Alternate(
      rounds, [&] { return RecordsPerSecond(remote, large_records, kLarge) * kLarge; },
      [&] { return RecordsPerSecond(local, large_records, kLarge) * kLarge; });
  const char* goal = "across processes at least 0.5 of in one process";
  velmora::bench::PrintRatio("1 KiB records through the pools", small, 1, "records/s", goal);
  velmora::bench::PrintRatio("1 MiB records through the pools", large, 1e6, "MB/s", goal);

  for (Path* path : {&local, &remote}) {
    win::InstallKernelLink(path->link);
    path->translator->Shutdown();
    path->translator.reset();
  }
  win::InstallKernelLink(nullptr);
  local.link.reset();
  remote.link.reset();
  kernel->UnloadImage(echo);
  kernel.reset();
  const int host_exit = host.Stop();
  return small.Complete() && large.Complete() && host_exit == 0 ? 0 : 1;
}
