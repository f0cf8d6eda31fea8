// URB round trips per second and bulk MB/s through the generic function
// driver on a simulated loopback dongle, locally and on a nodrak virtual
// device: its URBs travel as request records through nodrak's bridge and
// the shared block pools to a service that runs them on the same dongle
// and answers through the pools. Rounds alternate the two paths; the goal
// is forwarding at most 2x the local time per request (a ratio of at
// least 0.5 in requests or bytes per second).
//
// The kernel runs on the manual clock: adding and removing the virtual
// device sleep on it and are moved through at once; the figures are real
// time, and nothing on the measured paths waits for the kernel's clock.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/rounds/Rounds.h"
#include "bench/usb/ScriptRate.h"
#include "drivers/pemk/testing/ForwardedDevice.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/UserProcess.h"
#include "platform/kernel/testing/RootBus.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbRig.h"
#include "testing/ScopedMachineRoot.h"

namespace {

using Clock = std::chrono::steady_clock;
using ksim::usbsim::ScriptStep;
using ksim::usbsim::UrbScript;
using velmora::bench::Repeat;
using velmora::bench::Steps;
using Path = velmora::bench::ScriptPath;

// The pool blocks the service asks nodrak for unless "drv-block-size" says
// otherwise, so that a transfer is cut into as many records as it is for
// the service.
constexpr uint32_t kBlockSize = 1500000;
constexpr uint32_t kBulkBytes = 65536;

// nodrak as the service sees it: its image on a root device node.
struct Nodrak {
  ksim::Image* root = nullptr;
  ksim::Image* image = nullptr;
  std::unique_ptr<ksim::testing::RootBus> bus;

  bool Load(ksim::Kernel* kernel) {
    ksim::NtStatus status = ksim::status::kSuccess;
    root = kernel->LoadDriver("ksimroot", &ksim::testing::RootBus::Entry, &status);
    image = kernel->LoadImageFile(NODRAK_IMAGE, "nodrak", &status);
    if (!root || !image) return false;
    kernel->pnp().RegisterDriver(u"root\\nodrak", image->driver());
    bus = std::make_unique<ksim::testing::RootBus>(kernel, root);
    if (!bus->Add(u"NODRAK", u"root\\nodrak")) return false;
    kernel->pnp().Flush();
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 3 : 9;
  const int round_trips = smoke ? 50 : 2000;
  const int bulk_pairs = smoke ? 4 : 200;

  // The virtual device's keys are written to a machine root of its own.
  velmora::test::ScopedMachineRoot machine;
  auto kernel = ksim::Kernel::Create(ksim::Kernel::Options{});
  auto rig = ksim::usbsim::UsbRig::Create(
      kernel.get(), std::make_shared<ksim::usbsim::LoopbackModel>(u"BENCH0001"));
  Nodrak nodrak;
  if (!rig || !nodrak.Load(kernel.get())) {
    std::fprintf(stderr, "the simulated dongle or nodrak did not come up\n");
    return 1;
  }
  // The service's dongle is a second one of the same kind, on a controller
  // of its own, so that the two paths never share a selected configuration.
  ksim::usbsim::Controller* controller =
      ksim::usbsim::AddController(rig->DevicePdo()->driver_object, 1);
  kernel->pnp().Flush();
  if (!ksim::usbsim::Plug(controller, 1, std::make_shared<ksim::usbsim::LoopbackModel>(u"BENCH0002"))) {
    std::fprintf(stderr, "the service's dongle did not come up\n");
    return 1;
  }
  kernel->pnp().Flush();
  std::shared_ptr<ksim::UserProcess> service = kernel->NewUserProcess("service");
  auto device = std::make_unique<pemk::testing::ForwardedDevice>(
      kernel.get(), nodrak.image, service, ksim::usbsim::PortPdo(controller, 1));
  std::shared_ptr<ksim::UserProcess> process = kernel->NewUserProcess("bench");
  ksim::Handle handle = nullptr;
  // The function driver's devices: the local dongle, the service's, nodrak's.
  if (!device->Add(1, kBlockSize) ||
      process->Open("\\Device\\KsimFn2", &handle) != ksim::status::kSuccess) {
    std::fprintf(stderr, "nodrak's virtual device did not come up\n");
    return 1;
  }

  UrbScript forwarded_script(process, handle, rig.get());
  Path local([&rig](const std::vector<ScriptStep>& steps) { return rig->Run(steps); });
  Path forwarded([&forwarded_script](const std::vector<ScriptStep>& steps) {
    return forwarded_script.Run(steps);
  });
  std::vector<ScriptStep> setup = Steps("configuration-descriptor\nselect-configuration\n");
  local.Rate(setup, 1);
  forwarded.Rate(setup, 1);

  std::vector<ScriptStep> vendor = Steps(Repeat("vendor-in 0x01 16\n", round_trips));
  const int busy_loops = smoke ? 1 : 0;
  const velmora::bench::Phases trips = velmora::bench::AlternateQuietAndLoaded(
      rounds, busy_loops, [&] { return forwarded.Rate(vendor, round_trips); },
      [&] { return local.Rate(vendor, round_trips); });
  const velmora::bench::Phases bytes =
      velmora::bench::BulkPhases(rounds, busy_loops, forwarded, local, kBulkBytes, bulk_pairs);
  const velmora::bench::Phases queued = velmora::bench::BulkPhases(rounds, busy_loops, forwarded, local, kBulkBytes,
                                                                  bulk_pairs, velmora::bench::kInFlight);

  std::printf("URBs through nodrak and its pools (%u-byte blocks) against the local dongle, %d rounds "
              "of %d vendor IN round trips and %d x 64 KiB out and in, one at a time and %d in flight\n",
              kBlockSize, rounds, round_trips, bulk_pairs, velmora::bench::kInFlight);
  velmora::bench::PrintPhases("vendor IN round trips", trips, 1, "/s",
                              {0.5, velmora::bench::Goal::Better::kHigher, "(at most 2x the local time per request)"});
  velmora::bench::PrintPhases("bulk out and in", bytes, 1e6, "MB/s", {0.6});
  velmora::bench::PrintPhases("bulk out and in, queued", queued, 1e6, "MB/s", {0.6});

  process->Close(handle);
  bool removed = device->Remove();
  device.reset();
  process->Kill();
  service->Kill();
  std::fflush(stdout);
  // nodrak sleeps a while after the device has gone (the bridge's delay,
  // the pause after a removal): the clock moves until no thread sleeps,
  // since the rig's removal of every device would wait for them with the
  // clock held.
  pemk::testing::RunClockUntil(
      *kernel, [&] { return !kernel->WaitForTimedWaiters(1, std::chrono::milliseconds(20)); });
  ksim::usbsim::Unplug(controller, 1);
  rig.reset();
  // nodrak's unload sleeps a second.
  std::thread unloader([&] { kernel->UnloadImage(nodrak.image); });
  for (int i = 0; i < 3000 && !kernel->WaitForTimedWaiters(1, std::chrono::milliseconds(10)); ++i) {
  }
  kernel->Advance(1000);
  unloader.join();
  kernel->UnloadImage(nodrak.root);
  return local.ok() && forwarded.ok() && removed ? 0 : 1;
}
