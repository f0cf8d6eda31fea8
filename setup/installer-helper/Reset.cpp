/*
 * Finds and removes an earlier release's drivers for an installer, through functions with C
 * linkage that answer in one byte. Reset and DeleteAll only forward to ForceReboot and
 * DeleteAllEx, so a change to those two reaches both names.
 */
#include "setup/installer-helper/Reset.h"

#include <string>
#include <vector>

#include "platform/system/Restart.h"
#include "platform/text/Unicode.h"
#include "setup/common/ClassFilters.h"
#include "setup/common/Devices.h"
#include "setup/common/Services.h"
#include "setup/common/TokenList.h"

namespace {

constexpr char16_t kOldFilter[] = u"QUILLON_USB_HUB_FILTER";
constexpr char kDefaultService[] = "Quarnet";
constexpr char16_t kVirtualHubId[] = u"nodrak";

uint8_t Bool(bool value) { return value ? 1 : 0; }

}  // namespace

extern "C" {

uint8_t ForceReboot() {
  if (!platform::system::HasShutdownPrivilege()) return 0;
  platform::system::RestartMachine();
  return 1;
}

uint8_t Reset() { return ForceReboot(); }

uint8_t VerifyExistFilter() { return Bool(setup::ServiceManager().Exists(kOldFilter)); }

uint8_t DeleteAll() { return DeleteAllEx(kDefaultService); }

uint8_t DeleteAllEx(const char* service_name) {
  // The class list is cleared before the service is deleted: on Windows a device whose listed
  // filter driver cannot be loaded does not start.
  setup::RemoveClassFilter(setup::kUsbClass, kOldFilter, true);
  setup::ServiceManager services;
  if (services.Exists(kOldFilter)) services.Delete(kOldFilter);
  // The thread's code page is UTF-8 here.
  const std::u16string name = platform::text::Utf8ToUtf16(service_name ? service_name : "");
  // A null or empty name skips only this deletion; the filter and the nodes are removed all the
  // same.
  if (!name.empty() && services.Exists(name)) services.Delete(name);
  setup::RemoveDevicesByHardwareId(kVirtualHubId);
  return 1;
}

uint8_t VerifyExistTokens() {
  // The 32-bit setup tool writes the list in the 32-bit view; a list left
  // by a 64-bit writer stands in the other.
  for (setup::Access view : {platform::registry::KEY_WOW64_64KEY, platform::registry::KEY_WOW64_32KEY}) {
    std::vector<std::string> tokens;
    const setup::ListState state = setup::ReadTokenList(setup::kLegacyTokenKey, setup::kTokenValue, view, tokens);
    // One token in either view is enough. A list of spaces alone yields no token, so the loop goes
    // on to the next view.
    if (state == setup::ListState::kWrongType || !tokens.empty()) return 1;
  }
  return 0;
}

}  // extern "C"
