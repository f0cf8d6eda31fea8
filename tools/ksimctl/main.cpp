// ksimctl: the machine commands of a kernel host.
//
//   ksimctl [--machine <root>] init       installs the stub driver's service
//   ksimctl [--machine <root>] pnp-log    the host's plug-and-play log
//   ksimctl [--machine <root>] ledger     the verifier's reports so far
//   ksimctl [--machine <root>] shutdown   stops the host (it writes its ledger)
//
// Exit code 0 on success, 1 when the host refused, 3 when no host runs.

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "platform/machine/MachineRoot.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/HostLink.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: ksimctl [--machine <root>] init|pnp-log|ledger|shutdown\n");
  return 2;
}

int Init() {
  namespace service = platform::service;
  service::ServiceConfig stub{u"qustub", u"USB stub", u"System32\\drivers\\qusbstub.sys",
                              service::SERVICE_KERNEL_DRIVER};
  uint32_t result = service::InstallService(stub);
  if (result != 0 && result != service::ERROR_SERVICE_EXISTS) {
    std::fprintf(stderr, "ksimctl: the stub's service cannot be installed (%u)\n", result);
    return 1;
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
  if (at + 1 != argc) return Usage();
  const std::string command = argv[at];
  if (command == "init") return Init();
  if (command != "pnp-log" && command != "ledger" && command != "shutdown") return Usage();
  platform::win32::HostLink link;
  std::string text;
  uint32_t status = link.Machine(command, &text);
  if (status == 0xC0000034 || status == platform::win32::host::kStatusHostGone) {
    std::fprintf(stderr, "ksimctl: no kernel host runs for %s\n", platform::MachineRoot().c_str());
    return 3;
  }
  std::fputs(text.c_str(), stdout);
  return status == 0 ? 0 : 1;
}
