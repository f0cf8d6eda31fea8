// URB round trips per second and bulk MB/s on a simulated loopback dongle
// shared through kesmet and the service's server translator, against a
// local run on a second dongle of the same kind: a stand-in virtual device
// marshals its URBs into request records, the server translator writes
// them into kesmet's write pool, kesmet runs them on the dongle and
// answers through the read pool. Rounds alternate the two paths; the goal
// is the shared path at most 2x the local time per request (a ratio of at
// least 0.5 in requests or bytes per second).

#include <atomic>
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
#include "common/Core/Buffer.h"
#include "drivers/kesmet/testing/KesmetStack.h"
#include "drivers/usbforward/testing/VirtualDevice.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/InProcessLink.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/PoolAllocator.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/UserProcess.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/KernelLink.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/devices/WinDevice.h"
#include "tolmusb/win/usb/ServerUsbTranslator.h"

namespace {

using kesmet::testing::DeviceOf;
using ksim::usbsim::ScriptStep;
using ksim::usbsim::UrbScript;
using velmora::bench::Repeat;
using velmora::bench::Steps;
using Path = velmora::bench::ScriptPath;

constexpr uint32_t kBulkBytes = 65536;

// A script on the function driver's device `fdo`, from `process`.
class FunctionScript : public UrbScript::Delegate {
 public:
  // Opens the device by its kernel object name. With a null `fdo` or a failed open no script is
  // made, and Run answers with a single error line instead of touching the device.
  FunctionScript(std::shared_ptr<ksim::UserProcess> process, ksim::DeviceObject* fdo) : process_(std::move(process)) {
    if (fdo && process_->Open(ksim::ToUtf8(ksim::ToU16(&fdo->internal.name)), &handle_) == ksim::status::kSuccess) {
      script_ = std::make_unique<UrbScript>(process_, handle_, this);
    }
  }
  ~FunctionScript() override {
    if (handle_) process_->Close(handle_);
  }
  std::vector<std::string> Run(const std::vector<ScriptStep>& steps) {
    return script_ ? script_->Run(steps) : std::vector<std::string>{"no function driver"};
  }
  // Fault and unplug steps have no effect here, so a script holding them would simply run on.
  void Inject(ksim::usbsim::Fault, uint8_t) override {}
  void Unplug() override {}

 private:
  std::shared_ptr<ksim::UserProcess> process_;
  ksim::Handle handle_ = nullptr;
  std::unique_ptr<UrbScript> script_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 3 : 9;
  const int round_trips = smoke ? 50 : 2000;
  const int bulk_pairs = smoke ? 4 : 200;

  velmora::test::ScopedMachineRoot machine;
  namespace service = platform::service;
  std::unique_ptr<service::ServiceProcess> stub_service;
  if (service::InstallService({u"qustub", u"USB stub", u"qusbstub.sys", service::SERVICE_KERNEL_DRIVER}) != 0 ||
      service::ServiceProcess::Register(u"qustub", stub_service) != 0) {
    std::fprintf(stderr, "the stub's service did not start\n");
    return 1;
  }
  ksim::Kernel::Options options;
  // Real time, because the figures are rates per second and the teardown waits on a wall clock.
  options.clock = ksim::Clock::Kind::kReal;
  auto kernel = ksim::Kernel::Create(options);
  ksim::NtStatus status = ksim::status::kSuccess;
  kesmet::testing::KesmetStack stack = kesmet::testing::LoadKesmetStack(
      kernel.get(),
      [&](const std::string& name, ksim::DriverInitialize entry) { return kernel->LoadDriver(name, entry, &status); },
      [&](const char* path, const std::string& name) { return kernel->LoadImageFile(path, name, &status); },
      KESMET_IMAGE, 2);
  ksim::Image* vdev = kernel->LoadDriver("vdev", &pemk::testing::VirtualDeviceEntry, &status);
  // Success is judged by the pointers the loads gave back, not by `status`, which each load may
  // overwrite.
  if (!stack.controller || !vdev) {
    std::fprintf(stderr, "kesmet or the simulated USB stack did not come up\n");
    return 1;
  }
  // Port 1 is the dongle to be shared and port 2 the local baseline; both run the same model, so
  // the paths differ and not the devices.
  for (int port : {1, 2}) {
    ksim::usbsim::Plug(stack.controller, port,
                       std::make_shared<ksim::usbsim::LoopbackModel>(port == 1 ? u"BENCH0001" : u"BENCH0002"));
  }
  // The plugged dongles must have been enumerated before the lookup of port 1 below can find its
  // node.
  kernel->pnp().Flush();
  platform::win32::InstallKernelLink(std::make_shared<ksim::InProcessLink>(kernel->NewUserProcess("service")));

  const ksim::PnpManager::DevNode* node = kernel->pnp().Find(ksim::usbsim::PortPdo(stack.controller, 1));
  // The dongle is named by its parent's driver key and its port number. The checks keep a missing
  // node or parent from being dereferenced.
  auto shared = std::make_shared<tarvo::USB::WinDevice>(node && node->parent ? node->parent->driver_key : u"", 1);
  tarvo::USB::ServerTimings timings;
  timings.after_share = 100;
  timings.after_release = 100;
  auto translator = std::make_unique<tarvo::USB::ServerUsbTranslator>(shared, timings);
  if (translator->Startup() != 0) {
    std::fprintf(stderr, "the dongle was not claimed\n");
    return 1;
  }
  // The callback uses the translator by reference, so the device has to be destroyed before it.
  auto device = std::make_unique<pemk::testing::VirtualDevice>(
      vdev->driver(), [&](const std::vector<uint8_t>& record) {
        translator->SendDataToDriver(record.data(), static_cast<uint32_t>(record.size()));
      });
  // Runs before the device is added, so that answers to requests made while it comes up are
  // already passed on. The loop ends when GetDataFromDriver returns false.
  std::thread reader([&] {
    CBuffer packet;
    while (translator->GetDataFromDriver(packet)) {
      device->Answer(std::vector<uint8_t>(packet.GetData() + 8, packet.GetData() + packet.GetSize()));
    }
  });
  device->Add();
  ksim::DeviceObject* forwarded_fdo = nullptr;
  // Walks the driver's device list to the first one that carries the function driver. If none
  // does, the pointer stays null and the forwarded script reports it.
  for (ksim::DeviceObject* pdo = vdev->driver()->device_object; pdo && !forwarded_fdo; pdo = pdo->next_device) {
    forwarded_fdo = DeviceOf(pdo, stack.fn);
  }
  auto process = kernel->NewUserProcess("bench");
  int result = 1;
  {
    // The scripts live in a block of their own, so their handles are closed before the translator
    // shuts down and the process is killed.
    FunctionScript local_script(process, DeviceOf(ksim::usbsim::PortPdo(stack.controller, 2), stack.fn));
    FunctionScript forwarded_script(process, forwarded_fdo);
    Path local([&](const std::vector<ScriptStep>& steps) { return local_script.Run(steps); });
    Path forwarded([&](const std::vector<ScriptStep>& steps) { return forwarded_script.Run(steps); });
    // Bulk endpoints work only in a selected configuration. Both paths select it once here,
    // outside the measured rounds.
    std::vector<ScriptStep> setup = Steps("configuration-descriptor\nselect-configuration\n");
    local.Rate(setup, 1);
    forwarded.Rate(setup, 1);
    // The script holds one step per round trip, so the count given to Rate has to be the same
    // number.
    std::vector<ScriptStep> vendor = Steps(Repeat("vendor-in 0x01 16\n", round_trips));
    const int busy_loops = smoke ? 1 : 0;
    const velmora::bench::Phases trips = velmora::bench::AlternateQuietAndLoaded(
        rounds, busy_loops, [&] { return forwarded.Rate(vendor, round_trips); },
        [&] { return local.Rate(vendor, round_trips); });
    const velmora::bench::Phases bytes =
        velmora::bench::BulkPhases(rounds, busy_loops, forwarded, local, kBulkBytes, bulk_pairs);
    std::printf("URBs through kesmet and the service's server translator (%u-byte blocks) against a local "
                "dongle, %d rounds of %d vendor IN round trips and %d x 64 KiB out and in\n",
                translator->block_size(), rounds, round_trips, bulk_pairs);
    // Twice the time is half the rate: 10 us locally is 100000/s, 20 us shared is 50000/s, a ratio
    // of 0.5.
    velmora::bench::PrintPhases("vendor IN round trips", trips, 1, "/s",
                                {0.5, velmora::bench::Goal::Better::kHigher, "(at most 2x the local time per request)"});
    velmora::bench::PrintPhases("bulk out and in", bytes, 1e6, "MB/s", {0.6});
    // The exit code tells whether both paths ran, not whether the goals were met.
    result = local.ok() && forwarded.ok() ? 0 : 1;
  }
  // Puts the figures out before the teardown, which can wait up to 30 seconds.
  std::fflush(stdout);
  // Shutdown makes GetDataFromDriver return false, which lets the reader end; joining first would
  // wait for ever.
  translator->Shutdown();
  reader.join();
  // kesmet lets an unshared record go 5 s after its stub.
  velmora::test::WaitUntil([&] { return !kesmet::testing::HoldsPortRecords(kernel.get(), stack); },
                           std::chrono::seconds(30));
  kernel->pnp().RemoveAll();
  device.reset();
  translator.reset();
  platform::win32::InstallKernelLink(nullptr);
  process->Kill();
  // Outstanding kernel work has to finish before the images whose code it may run are unloaded.
  kernel->Flush();
  for (ksim::Image* image : {stack.kesmet, vdev, stack.fn, stack.stub, stack.usb}) kernel->UnloadImage(image);
  return result;
}
