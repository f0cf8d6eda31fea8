// URB round trips per second and bulk MB/s through the generic function
// driver on a simulated loopback dongle, locally and on a virtual device
// whose URBs are marshalled into request records, run by the sharing side
// on the same dongle, and completed from the answers; the ratio of the
// time per request is printed (goal: forwarding at most 2x the local path).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers/usbforward/testing/VirtualDevice.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/UserProcess.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbRig.h"

namespace {

using Clock = std::chrono::steady_clock;
using ksim::usbsim::ScriptStep;
using ksim::usbsim::UrbScript;

std::vector<ScriptStep> Steps(const std::string& text) {
  std::vector<ScriptStep> steps;
  std::string error;
  if (!UrbScript::Parse(text, &steps, &error)) std::fprintf(stderr, "%s\n", error.c_str());
  return steps;
}

std::string Repeat(const std::string& lines, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += lines;
  return text;
}

struct Figures {
  double round_trips = 0;  // per second
  double bulk = 0;         // MB/s
  bool ok = true;
};

using Run = std::function<std::vector<std::string>(const std::vector<ScriptStep>&)>;

Figures Measure(const Run& run, int round_trips, int bulk_pairs) {
  Figures figures;
  auto check = [&figures](const std::vector<std::string>& results) {
    for (const std::string& line : results) {
      if (line.find("status=0x00000000") == std::string::npos) {
        if (figures.ok) std::fprintf(stderr, "failed: %s\n", line.c_str());
        figures.ok = false;
      }
    }
  };
  check(run(Steps("configuration-descriptor\nselect-configuration\n")));
  std::vector<ScriptStep> vendor = Steps(Repeat("vendor-in 0x01 16\n", round_trips));
  Clock::time_point start = Clock::now();
  check(run(vendor));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.round_trips = round_trips / seconds;

  std::vector<ScriptStep> bulk = Steps(Repeat("bulk-out 0x01 65536\nbulk-in 0x81 65536\n", bulk_pairs));
  start = Clock::now();
  check(run(bulk));
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.bulk = 2.0 * 65536 * bulk_pairs / seconds / 1e6;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int round_trips = smoke ? 200 : 20000;
  const int bulk_pairs = smoke ? 20 : 2000;

  ksim::Kernel::Options options;
  options.clock = ksim::Clock::Kind::kReal;
  auto kernel = ksim::Kernel::Create(options);
  auto rig = ksim::usbsim::UsbRig::Create(
      kernel.get(), std::make_shared<ksim::usbsim::LoopbackModel>(u"BENCH0001"));
  if (!rig) {
    std::fprintf(stderr, "the simulated dongle did not come up\n");
    return 1;
  }
  ksim::NtStatus status = ksim::status::kSuccess;
  ksim::Image* vdev = kernel->LoadDriver("vdev", &pemk::testing::VirtualDeviceEntry, &status);
  auto device = std::make_unique<pemk::testing::VirtualDevice>(vdev->driver(), rig->DevicePdo());
  std::shared_ptr<ksim::UserProcess> process = kernel->NewUserProcess("bench");
  ksim::Handle handle = nullptr;
  if (!device->Add() || process->Open("\\Device\\KsimFn1", &handle) != ksim::status::kSuccess) {
    std::fprintf(stderr, "the virtual device did not come up\n");
    return 1;
  }

  UrbScript forwarded(process, handle, rig.get());
  Figures near = Measure([&rig](const std::vector<ScriptStep>& steps) { return rig->Run(steps); },
                         round_trips, bulk_pairs);
  Figures far = Measure([&forwarded](const std::vector<ScriptStep>& steps) { return forwarded.Run(steps); },
                        round_trips, bulk_pairs);

  std::printf("URBs through the function driver on a loopback dongle, %d vendor IN round trips, "
              "%d x 64 KiB out and in\n", round_trips, bulk_pairs);
  std::printf("  %-36s %10.0f /s\n", "local: round trips", near.round_trips);
  std::printf("  %-36s %10.0f /s\n", "forwarded: round trips", far.round_trips);
  std::printf("  %-36s %10.1f MB/s\n", "local: bulk", near.bulk);
  std::printf("  %-36s %10.1f MB/s\n", "forwarded: bulk", far.bulk);
  std::printf("  forwarded / local, time per round trip: %.2f (goal: at most 2)\n",
              near.round_trips / far.round_trips);
  std::printf("  forwarded / local, time per bulk byte: %.2f (goal: at most 2)\n", near.bulk / far.bulk);

  process->Close(handle);
  process->Kill();
  rig.reset();
  device.reset();
  kernel->UnloadImage(vdev);
  return near.ok && far.ok ? 0 : 1;
}
