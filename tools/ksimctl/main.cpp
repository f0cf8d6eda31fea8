// ksimctl: the machine commands of a kernel host.
//
//   ksimctl [--machine <root>] init [--driver <service>=<image>]... [--root-driver <service>=<image>]...
//       installs the stub driver's service, and driver images with their
//       services (a root driver also gets its root device "ROOT\<SERVICE>")
//   ksimctl [--machine <root>] plug USBPORT/1:3 <device file> [--serial S]
//       a device file: {"model": {"kind", "params"}, "serial"?, and for a
//       loopback dongle "vendor_id" and "product_id"?}
//       it stays plugged in, restarts of the host included, until unplugged
//   ksimctl [--machine <root>] unplug USBPORT/1:3
//   ksimctl [--machine <root>] serial-add COM3 <tty>
//       a serial port of the machine standing on a tty (a pty of socat)
//   ksimctl [--machine <root>] serial-remove COM3
//   ksimctl [--machine <root>] list       what is plugged where
//   ksimctl [--machine <root>] pnp-log    the host's plug-and-play log
//   ksimctl [--machine <root>] ledger     the verifier's reports so far
//   ksimctl [--machine <root>] shutdown   stops the host (it writes its ledger)
//
// Exit code 0 on success, 1 when the host refused, 3 when no host runs.

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Core/JsonText/JsonText.h"
#include "platform/registry/Registry.h"
#include "platform/text/Unicode.h"

#include "platform/machine/MachineRoot.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/HostLink.h"

namespace {

constexpr uint32_t kSystemStart = 1;

int Usage() {
  std::fprintf(stderr,
               "usage: ksimctl [--machine <root>] list|pnp-log|ledger|shutdown\n"
               "       ksimctl [--machine <root>] init [--driver|--root-driver <service>=<image>]...\n"
               "       ksimctl [--machine <root>] plug <location> <device file> [--serial S]\n"
               "       ksimctl [--machine <root>] unplug <location>\n"
               "       ksimctl [--machine <root>] serial-add <port> <tty> | serial-remove <port>\n");
  return 2;
}

// A word of a machine command: no blanks, not empty.
bool IsWord(const std::string& text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isgraph(static_cast<unsigned char>(c)); });
}

// A path the host takes as one word.
bool IsPath(const std::string& text) {
  return !text.empty() && text.size() <= 1024 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isgraph(static_cast<unsigned char>(c)); });
}

// The host's form of a device file's model ({"model": {"kind", "params"}}):
// "loopback", "interrupt-in" or "hub:<ports>"; the file's serial too.
bool ReadDeviceFile(const std::string& path, std::string* kind, std::string* serial) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  Json::Value device;
  if (!file || tarvo::Core::JsonText::Read(text.str(), device) != tarvo::Core::JsonText::ReadResult::kRead ||
      !device.isObject() || !device["model"].isObject()) {
    return false;
  }
  const Json::Value& model = device["model"];
  *kind = model["kind"].isString() ? model["kind"].asString() : "";
  const Json::Value& params = model["params"];
  if (*kind == "hub") {
    if (!params.isObject() || !params["ports"].isUInt()) return false;
    *kind = "hub:" + std::to_string(params["ports"].asUInt());
  }
  // A loopback dongle may carry other ids: "vendor_id" and "product_id", both.
  const Json::Value& vendor = device["vendor_id"];
  const Json::Value& product = device["product_id"];
  if (!vendor.isNull() || !product.isNull()) {
    if (*kind != "loopback" || !vendor.isUInt() || !product.isUInt() || vendor.asUInt() > 0xFFFF ||
        product.asUInt() > 0xFFFF) {
      return false;
    }
    char ids[16];
    std::snprintf(ids, sizeof(ids), ":%04x:%04x", vendor.asUInt(), product.asUInt());
    *kind += ids;
  }
  if (device["serial"].isString()) *serial = device["serial"].asString();
  return IsWord(*kind);
}

bool InstallService(const std::string& name, uint32_t start_type) {
  namespace service = platform::service;
  const std::u16string wide = platform::text::Utf8ToUtf16(name);
  service::ServiceConfig config{wide, wide, u"System32\\drivers\\" + wide + u".sys",
                                service::SERVICE_KERNEL_DRIVER, start_type};
  uint32_t result = service::InstallService(config);
  if (result == 0 || result == service::ERROR_SERVICE_EXISTS) return true;
  std::fprintf(stderr, "ksimctl: the service %s cannot be installed (%u)\n", name.c_str(), result);
  return false;
}

// Copies the image into the machine's drivers folder and installs its
// service; a root driver gets its root device's key.
bool InstallDriver(const std::string& name, const std::string& image, bool root_device) {
  namespace fs = std::filesystem;
  namespace registry = platform::registry;
  if (!IsWord(name) || name.find_first_of("/\\.") != std::string::npos) return false;
  const fs::path drivers = fs::path(platform::MachineRoot()) / "Windows" / "System32" / "drivers";
  std::error_code error;
  fs::create_directories(drivers, error);
  fs::copy_file(image, drivers / (name + ".sys"), fs::copy_options::overwrite_existing, error);
  if (error) {
    std::fprintf(stderr, "ksimctl: %s cannot be copied: %s\n", image.c_str(), error.message().c_str());
    return false;
  }
  // Plug and play drivers load for their devices; the others at start.
  if (!InstallService(name, root_device ? platform::service::SERVICE_DEMAND_START : kSystemStart)) {
    return false;
  }
  if (!root_device) return true;
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  registry::Key key;
  return registry::Key::Create(registry::Hive::kLocalMachine,
                               u"SYSTEM\\CurrentControlSet\\Enum\\Root\\" +
                                   platform::text::Utf8ToUtf16(upper) + u"\\0000",
                               registry::KEY_ALL_ACCESS, key) == registry::ERROR_SUCCESS &&
         key.SetString(u"Service", platform::text::Utf8ToUtf16(name)) == registry::ERROR_SUCCESS;
}

int Init(const std::vector<std::string>& words) {
  namespace service = platform::service;
  service::ServiceConfig stub{u"qustub", u"USB stub", u"System32\\drivers\\qusbstub.sys",
                              service::SERVICE_KERNEL_DRIVER};
  uint32_t result = service::InstallService(stub);
  if (result != 0 && result != service::ERROR_SERVICE_EXISTS) {
    std::fprintf(stderr, "ksimctl: the stub's service cannot be installed (%u)\n", result);
    return 1;
  }
  for (size_t i = 1; i < words.size(); i += 2) {
    const size_t equals = i + 1 < words.size() ? words[i + 1].find('=') : std::string::npos;
    const bool root_device = words[i] == "--root-driver";
    if ((!root_device && words[i] != "--driver") || equals == std::string::npos) return Usage();
    if (!InstallDriver(words[i + 1].substr(0, equals), words[i + 1].substr(equals + 1), root_device)) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  if (at + 1 < argc && std::string(argv[at]) == "--machine") {
    setenv(platform::kMachineRootVariable, argv[at + 1], 1);
    at += 2;
  }
  if (at >= argc) return Usage();
  const std::vector<std::string> words(argv + at, argv + argc);
  std::string command = words[0];
  if (command == "init") return Init(words);
  if (command == "plug" && (words.size() == 3 || (words.size() == 5 && words[3] == "--serial"))) {
    std::string kind, serial;
    if (!ReadDeviceFile(words[2], &kind, &serial)) {
      std::fprintf(stderr, "ksimctl: %s is not a device file\n", words[2].c_str());
      return 2;
    }
    if (words.size() == 5) serial = words[4];
    if (!IsWord(words[1]) || (!serial.empty() && !IsWord(serial))) return Usage();
    command = "plug " + words[1] + " " + kind + (serial.empty() ? "" : " " + serial);
  } else if (command == "unplug" && words.size() == 2 && IsWord(words[1])) {
    command = "unplug " + words[1];
  } else if (command == "serial-add" && words.size() == 3 && IsWord(words[1]) && IsPath(words[2])) {
    command = "serial-add " + words[1] + " " + std::filesystem::absolute(words[2]).string();
  } else if (command == "serial-remove" && words.size() == 2 && IsWord(words[1])) {
    command = "serial-remove " + words[1];
  } else if (words.size() != 1 ||
             (command != "list" && command != "pnp-log" && command != "ledger" && command != "shutdown")) {
    return Usage();
  }
  platform::win32::HostLink link;
  std::string text;
  uint32_t status = link.Machine(command, &text);
  // A host that stops at once may be gone before its answer.
  if (command == "shutdown" && status == platform::win32::host::kStatusHostGone) return 0;
  if (status == 0xC0000034 || status == platform::win32::host::kStatusHostGone) {
    std::fprintf(stderr, "ksimctl: no kernel host runs for %s\n", platform::MachineRoot().c_str());
    return 3;
  }
  std::fputs(text.c_str(), stdout);
  return status == 0 ? 0 : 1;
}
