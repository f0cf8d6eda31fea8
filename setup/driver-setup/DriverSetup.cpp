/*
 * Turns a parsed request and the tool's own file name into an install or an uninstall, and the
 * outcome into an exit code. Run takes the client token from the name and picks the flow. An
 * install runs the stub, hub and filter steps when asked to and then adds the token; an uninstall
 * removes the token first and goes on to the drivers only when no token is left or force is set.
 * The token is kept in a current and a legacy registry list, and only the current one decides
 * whether the drivers stay.
 */
#include "setup/driver-setup/DriverSetup.h"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/system/MessageBox.h"
#include "setup/common/Console.h"
#include "setup/common/TokenList.h"
#include "setup/driver-setup/HubFilter.h"
#include "setup/driver-setup/StubAndHub.h"

namespace rigwell {
namespace {

using setup::Print;
using setup::PrintFormat;

constexpr auto kBeforeHubFilter = std::chrono::milliseconds(3000);

// A box of its own, with no owner window, and nothing on the console.
void ShowCorruptedName() {
  platform::system::ShowMessageBox(u"Rigwell executable is corrupted\n(Error 42)", u"Error",
                                   platform::system::kBoxOk | platform::system::kBoxIconError);
}

// The real outcome of a removal step.
void PrintRemoval(Removal removal, const char* removed, const char* absent, const char* failed) {
  Print(removal == Removal::kRemoved ? removed : removal == Removal::kAbsent ? absent : failed);
}

}  // namespace

int InstallDrivers(const std::string& token, bool need_drivers) {
  bool restart = false;
  int result = 0;
  if (need_drivers) {
    Print(InstallUsbStub() ? "USB Stub installation succeed.\n" : "Error: USB Stub installation failed.\n");
    bool hub_restart = false;
    Print(InstallVirtualHub(hub_restart) ? "Virtual Usb Hub installation succeed.\n"
                                         : "Error: Virtual Usb Hub installation failed.\n");
    // The filter step asks the hubs present at that moment to take the filter, so it comes last,
    // after the new hub and this wait.
    std::this_thread::sleep_for(kBeforeHubFilter);
    bool filter_restart = false;
    // Only this step sets the result: a failed stub or hub step is printed, yet the function can
    // still return 1.
    result = InstallHubFilter(filter_restart, true) ? 1 : 0;
    Print(result ? "USB Hub Filter installation succeed.\n" : "Error: USB Hub Filter installation failed.\n");
    restart = hub_restart || filter_restart;
  }
  // Runs even when the driver steps were skipped or failed. A return of 0 is the failure here.
  if (setup::AddDriverClientToken(setup::kTokenKey, setup::kTokenValue, setup::kToolView, token) == 0) {
    Print("Add token failed.\n");
  }
  setup::AddDriverClientToken(setup::kLegacyTokenKey, setup::kTokenValue, setup::kToolView,
                              setup::MakeLegacyToken(token));
  if (restart && setup::SetRestartFlag()) Print("You must restart computer.\n");
  return result;
}

int UninstallDrivers(const std::string& token, bool force) {
  // A list of another type says nothing of who uses the drivers: they stay
  // unless forced.
  std::vector<std::string> ignored;
  // Read before the removal below, whose count alone would not show that the list has the wrong
  // type.
  const bool unknown = setup::ReadTokenList(setup::kTokenKey, setup::kTokenValue, setup::kToolView, ignored) ==
                       setup::ListState::kWrongType;
  // The count is what remains afterwards: taking alpha from "alpha beta" leaves 1, so the drivers
  // stay.
  const size_t left = setup::RemoveDriverClientToken(setup::kTokenKey, setup::kTokenValue, setup::kToolView, token);
  setup::RemoveDriverClientToken(setup::kLegacyTokenKey, setup::kTokenValue, setup::kToolView,
                                 setup::MakeLegacyToken(token));
  if (left != 0 || unknown) {
    if (!force) {
      if (unknown) {
        Print("The list of programs that use the drivers is unreadable. Don't uninstall drivers\n");
      } else {
        PrintFormat("Token `%s` deleted but there are more tokens left. Don't uninstall drivers\n", token.c_str());
      }
      return 0;
    }
    Print("Forced drivers uninstall\n");
  }
  setup::ClearDriverClientTokens(setup::kTokenKey, setup::kTokenValue, setup::kToolView);
  setup::ClearDriverClientTokens(setup::kLegacyTokenKey, setup::kTokenValue, setup::kToolView);
  PrintRemoval(UninstallHubFilter(), "USB Hub Filter uninstallation succeed\n", "USB Hub Filter was not installed\n",
               "Error: USB Hub Filter uninstallation failed\n");
  PrintRemoval(UninstallUsbStub(), "USB Stub uninstallation succeed\n", "USB Stub was not installed\n",
               "Error: USB Stub uninstallation failed\n");
  // The exit code follows the hub alone; a failed filter or stub removal is only printed.
  const Removal hub = UninstallVirtualHub();
  PrintRemoval(hub, "Virtual USB Hub uninstallation succeed\n", "Virtual USB Hub was not installed\n",
               "Error: Virtual USB Hub uninstallation failed\n");
  return hub == Removal::kRemoved ? 1 : 0;
}

int Run(const Request& request, const std::u16string& file_name) {
  const std::optional<std::string> token = ClientTokenFromFileName(file_name);
  // An uninstall needs no token: a name without one passes "", and the drivers still go if the
  // list is empty.
  if (request.mode == Mode::kUninstall) return UninstallDrivers(token.value_or(""), request.force);
  if (!IsUsableInstallToken(token)) {
    ShowCorruptedName();
    return -1;
  }
  // With force set, the version check is not made at all.
  return InstallDrivers(*token, request.force || FilterNeedsUpdate());
}

}  // namespace rigwell
