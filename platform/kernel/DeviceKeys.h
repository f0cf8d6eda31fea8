#pragma once

// The registry side of device nodes: the Enum key of each node
// ("...\Enum\<instance path>" with its ids, texts and, once a driver is
// chosen, its service, class and driver key), the driver key
// ("...\Control\Class\{class}\NNNN") and the keys drivers open for a PDO.

#include <string>
#include <vector>

#include "platform/kernel/Types.h"

namespace ksim {
namespace device_keys {

inline constexpr char16_t kEnumRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
inline constexpr char16_t kClassRoot[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

// The same class key relative to HKLM, as the registry backend names it.
inline constexpr char16_t kClassKey[] = u"System\\CurrentControlSet\\Control\\Class\\";

struct NodeValues {
  std::u16string instance_path;
  std::u16string description;
  std::u16string location;
  std::vector<std::u16string> hardware_ids;
  std::vector<std::u16string> compatible_ids;
};

// Creates the node's Enum key (and its "Device Parameters") and writes the
// ids and texts.
void WriteEnumKey(const NodeValues& node);
// Makes the node's driver key "{class}\NNNN" with the driver's description
// and matching id, and records service, class and driver key in the node's
// Enum key. A node whose Enum key names a driver key of the class from an
// earlier start of the machine keeps it; otherwise the next free one is
// taken. Returns "{class}\NNNN" (empty when the registry refused).
std::u16string InstallDriverKey(const NodeValues& node, const std::u16string& class_guid,
                                const std::u16string& service, const std::u16string& matching_id);
inline constexpr char16_t kDeviceClassesRoot[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\";
// Records an interface under "...\DeviceClasses\{class}\##?#<link rest>"
// with its "SymbolicLink" and whether it is enabled ("Linked"), so that user
// programs can list the present interfaces of a class.
void RecordInterface(const std::u16string& class_guid, const std::u16string& link, bool enabled);
// A REG_SZ value of the key with that kernel name; empty when the key or
// the value is missing (PASSIVE_LEVEL).
std::u16string ReadText(const std::u16string& key_name, const char16_t* value_name);
// Creates (if needed) and opens a key by its kernel name.
NtStatus CreateKey(const std::u16string& name, Handle* key);

}  // namespace device_keys
}  // namespace ksim
