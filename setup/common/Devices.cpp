/*
 * Walks the present device nodes and compares each node's hardware ids with a wanted one, either
 * to report a match or to remove the node. Both walks get their list from PresentDevices and go up
 * by index until Enum stops succeeding. Ids that read as ERROR_INVALID_DATA make both pass over
 * the node, but another read error skips just that node in the search and ends the removal.
 */
#include "setup/common/Devices.h"

#include <vector>

#include "platform/setupapi/DeviceSetup.h"
#include "platform/text/Unicode.h"
#include "platform/win32/DeviceIo.h"
#include "setup/common/Console.h"

namespace setup {
namespace {

namespace setupapi = platform::setupapi;

// Sets the last error on success too, so an older error does not linger.
bool PresentDevices(setupapi::DeviceInfoList& list) {
  const setupapi::DWORD result = setupapi::DeviceInfoList::AllPresent(list);
  platform::win32::SetLastError(result);
  if (result != setupapi::ERROR_SUCCESS) Print(u"GetClassDevs(All Present Devices)");
  return result == setupapi::ERROR_SUCCESS;
}

}  // namespace

bool FindDeviceByHardwareId(const std::u16string& hardware_id) {
  setupapi::DeviceInfoList list;
  if (!PresentDevices(list)) return false;
  for (size_t index = 0; list.Enum(index) == setupapi::ERROR_SUCCESS; ++index) {
    std::vector<std::u16string> ids;
    const setupapi::DWORD result = list.HardwareIds(index, ids);
    if (result == setupapi::ERROR_INVALID_DATA) continue;
    if (result != setupapi::ERROR_SUCCESS) {
      Print(u"GetDeviceRegistryProperty");
      continue;
    }
    for (const std::u16string& id : ids) {
      if (id == hardware_id) return true;
    }
  }
  platform::win32::SetLastError(setupapi::ERROR_NO_MORE_ITEMS);
  return false;
}

Removal RemoveDevicesByHardwareId(const std::u16string& hardware_id) {
  Removal removal;
  setupapi::DeviceInfoList list;
  if (!PresentDevices(list)) return removal;
  const std::u16string wanted = platform::text::AsciiUpper(hardware_id);
  for (size_t index = 0; list.Enum(index) == setupapi::ERROR_SUCCESS; ++index) {
    std::vector<std::u16string> ids;
    const setupapi::DWORD result = list.HardwareIds(index, ids);
    if (result == setupapi::ERROR_INVALID_DATA) continue;
    if (result != setupapi::ERROR_SUCCESS) {
      // Nodes removed earlier in the walk stay removed, so removed and cut_short can both be true.
      removal.cut_short = true;
      return removal;
    }
    for (const std::u16string& id : ids) {
      if (platform::text::AsciiUpper(id) != wanted) continue;
      removal.found = true;
      // The index moves on after a removal as well, which relies on RemoveDevice leaving the later
      // entries at their positions.
      if (list.RemoveDevice(index) == setupapi::ERROR_SUCCESS) {
        removal.removed = true;
      } else {
        Print(u"CallClassInstaller(REMOVE)");
      }
      // One match settles the node; without the break, a node listing the id twice would be
      // removed twice.
      break;
    }
  }
  platform::win32::SetLastError(0);
  return removal;
}

}  // namespace setup
