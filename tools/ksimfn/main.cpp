// ksimfn: runs an URB script on a simulated USB device through the generic
// function driver and prints one result line per step: on a device of an
// in-process kernel (on a machine root of its own, removed at the end), or,
// with --machine, on a device the function driver holds in that machine's
// running kernel host (a local device or a virtual one of the virtual hub
// alike).
//
//   ksimfn [--times] [--model loopback|interrupt] <script file, or - for stdin>
//   ksimfn [--times] --machine <root> [--device \Device\KsimFn<n>] <script file, or ->
//   ksimfn --machine <root> [--device \Device\KsimFn<n>] --location
//       prints the device's location strings, one a line
//
// Without --device, the machine's newest device of the function driver.
// With --times, each line ends in " us=<microseconds the step took>", so
// that benchmarks can time many transfers in one run of the tool.
// Fault and unplug steps need the in-process kernel.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/ResidentHeap.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbRig.h"
#include "platform/machine/MachineRoot.h"
#include "platform/text/Unicode.h"
#include "platform/win32/HostLink.h"

namespace {

// The function driver numbers its devices from 0 as it adds them.
constexpr int kMostDevices = 256;

int Usage() {
  std::fprintf(stderr,
               "usage: ksimfn [--times] [--model loopback|interrupt] <script|->\n"
               "       ksimfn [--times] --machine <root> [--device <name>] <script|-|--location>\n");
  return 2;
}

// The steps of a machine's device go through its host only.
class NoFaults : public ksim::usbsim::UrbScript::Delegate {
 public:
  void Inject(ksim::usbsim::Fault, uint8_t) override {}
  void Unplug() override {}
};

using ScriptRun = std::function<std::vector<std::string>(const std::vector<ksim::usbsim::ScriptStep>&)>;

// Prints a line per step; with `times`, the steps run one by one, each
// timed alone.
void RunAndPrint(const ScriptRun& run, const std::vector<ksim::usbsim::ScriptStep>& steps, bool times) {
  if (!times) {
    for (const std::string& line : run(steps)) std::printf("%s\n", line.c_str());
    return;
  }
  for (const auto& step : steps) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> lines = run({step});
    const double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    for (const std::string& line : lines) std::printf("%s us=%.1f\n", line.c_str(), micros);
  }
}

// The location strings of the opened device, one a line; false when it has
// none.
bool PrintLocation(platform::win32::KernelLink& link, uintptr_t handle) {
  std::vector<char16_t> strings(512);
  std::promise<std::pair<uint32_t, uint64_t>> answered;
  link.DeviceIoControl(handle, ksim::usbsim::kIoctlFnQueryLocation, nullptr, 0, strings.data(),
                       static_cast<uint32_t>(strings.size() * sizeof(char16_t)), nullptr,
                       [&answered](uint32_t status, uint64_t information) { answered.set_value({status, information}); });
  const auto [status, bytes] = answered.get_future().get();
  if (status != 0) {
    std::fprintf(stderr, "ksimfn: the device tells no location (0x%08x)\n", status);
    return false;
  }
  strings.resize(std::min<size_t>(bytes / sizeof(char16_t), strings.size()));
  // The answer's strings each end with a terminator; the last may have been
  // cut at the buffer's end, so none is looked for past it.
  const std::u16string_view answer(strings.data(), strings.size());
  for (size_t at = 0; at < answer.size() && answer[at];) {
    const size_t end = std::min(answer.find(u'\0', at), answer.size());
    const std::u16string one(answer.substr(at, end - at));
    std::printf("%s\n", platform::text::Utf16ToUtf8(one).c_str());
    at = end + 1;
  }
  return true;
}

int RunOnMachine(const std::string& device, bool location, const std::vector<ksim::usbsim::ScriptStep>& steps,
                 bool times) {
  for (const auto& step : steps) {
    if (step.verb == "fault" || step.verb == "unplug-in") {
      std::fprintf(stderr, "ksimfn: line %d: not on a machine's device\n", step.line);
      return 1;
    }
  }
  platform::win32::HostLink link;
  uintptr_t handle = 0;
  std::u16string opened;
  if (!device.empty()) {
    opened = platform::text::Utf8ToUtf16(device);
    if (link.Open(opened, &handle) != 0) handle = 0;
  } else {
    for (int n = kMostDevices - 1; n >= 0 && !handle; --n) {
      opened = u"\\Device\\KsimFn" + platform::text::Utf8ToUtf16(std::to_string(n));
      if (link.Open(opened, &handle) != 0) handle = 0;
    }
  }
  if (!handle) {
    std::fprintf(stderr, "ksimfn: no device of the function driver opens on %s\n", platform::MachineRoot().c_str());
    return 1;
  }
  std::fprintf(stderr, "ksimfn: %s\n", platform::text::Utf16ToUtf8(opened).c_str());
  bool done = true;
  if (location) {
    done = PrintLocation(link, handle);
  } else {
    NoFaults delegate;
    ksim::usbsim::UrbScript script(link, handle, &delegate);
    RunAndPrint([&script](const auto& some) { return script.Run(some); }, steps, times);
  }
  link.Close(handle);
  return done ? 0 : 1;
}

// The in-process kernel's machine root: a new folder, removed at the end,
// so that the kernel never writes into the registry of a machine whose
// kernel host may run, nor finds there what earlier runs left.
class PrivateMachineRoot {
 public:
  PrivateMachineRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ksimfn-machine-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    setenv(platform::kMachineRootVariable, path_.c_str(), 1);
  }
  ~PrivateMachineRoot() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  PrivateMachineRoot(const PrivateMachineRoot&) = delete;
  PrivateMachineRoot& operator=(const PrivateMachineRoot&) = delete;
  bool made() const { return !path_.empty(); }

 private:
  std::string path_;
};

int RunInProcess(const std::string& model_name, const std::vector<ksim::usbsim::ScriptStep>& steps, bool times) {
  const PrivateMachineRoot machine;
  if (!machine.made()) {
    std::fprintf(stderr, "ksimfn: no folder for the simulated machine can be made\n");
    return 1;
  }
  ksim::Kernel::Options options;
  options.clock = ksim::Clock::Kind::kReal;
  auto kernel = ksim::Kernel::Create(options);
  std::shared_ptr<ksim::usbsim::DeviceModel> model;
  if (model_name == "loopback") {
    model = std::make_shared<ksim::usbsim::LoopbackModel>(u"KSIMFN0001");
  } else {
    model = std::make_shared<ksim::usbsim::InterruptInModel>();
  }
  auto rig = ksim::usbsim::UsbRig::Create(kernel.get(), model);
  if (!rig) {
    std::fprintf(stderr, "ksimfn: the simulated device did not come up\n");
    return 1;
  }
  RunAndPrint([&rig](const auto& some) { return rig->Run(some); }, steps, times);
  rig.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each step allocates its transfer's buffers (megabytes for bulk steps)
  // and frees them: no page fault per page in every step a script times.
  ksim::KeepFreedBuffersInTheHeap();
  std::string model_name = "loopback";
  std::string path;
  std::string device;
  bool machine = false;
  bool location = false;
  bool times = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc) {
      model_name = argv[++i];
    } else if (arg == "--machine" && i + 1 < argc) {
      setenv(platform::kMachineRootVariable, argv[++i], 1);
      machine = true;
    } else if (arg == "--device" && i + 1 < argc) {
      device = argv[++i];
    } else if (arg == "--location") {
      location = true;
    } else if (arg == "--times") {
      times = true;
    } else if (path.empty()) {
      path = arg;
    } else {
      return Usage();
    }
  }
  if ((path.empty() != location) || (model_name != "loopback" && model_name != "interrupt") ||
      ((!device.empty() || location) && !machine)) {
    return Usage();
  }
  if (location) return RunOnMachine(device, true, {}, false);
  std::stringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream file(path);
    if (!file) {
      std::fprintf(stderr, "ksimfn: cannot read %s\n", path.c_str());
      return 1;
    }
    text << file.rdbuf();
  }
  std::vector<ksim::usbsim::ScriptStep> steps;
  std::string error;
  if (!ksim::usbsim::UrbScript::Parse(text.str(), &steps, &error)) {
    std::fprintf(stderr, "ksimfn: %s\n", error.c_str());
    return 1;
  }
  return machine ? RunOnMachine(device, false, steps, times) : RunInProcess(model_name, steps, times);
}
