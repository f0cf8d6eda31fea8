// ksimfn: runs an URB script on a simulated USB device through the generic
// function driver, on an in-process kernel, and prints one result line per
// step.
//
//   ksimfn [--model loopback|interrupt] <script file, or - for stdin>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UsbRig.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: ksimfn [--model loopback|interrupt] <script|->\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model_name = "loopback";
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc) {
      model_name = argv[++i];
    } else if (path.empty()) {
      path = arg;
    } else {
      return Usage();
    }
  }
  if (path.empty() || (model_name != "loopback" && model_name != "interrupt")) return Usage();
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
  for (const std::string& line : rig->Run(steps)) std::printf("%s\n", line.c_str());
  rig.reset();
  return 0;
}
