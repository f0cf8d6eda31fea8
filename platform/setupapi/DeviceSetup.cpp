/*
 * Installs device classes and drivers from INF files and keeps the device nodes in the machine's
 * registry. A DeviceInfoList is a list in memory, filled from the Enum key by AllPresent or with
 * new root devices by CreateRootDevice; a new device gets its ids from SetHardwareIds and reaches
 * the registry only through RegisterDevice. UpdateDriverForPlugAndPlayDevices reads the nodes
 * afresh from the registry, so a device must be registered with its hardware ids before a driver
 * can be installed for it. That function copies the INF and driver files, adds the services,
 * writes the driver and node keys, and then tells the kernel host.
 */
#include "platform/setupapi/DeviceSetup.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/devnodes/ConfigManager.h"
#include "platform/devnodes/DeviceNodes.h"
#include "platform/files/Files.h"
#include "platform/win32/DeviceNodeRequests.h"
#include "platform/machine/MachineRoot.h"
#include "platform/service/ServiceManager.h"
#include "platform/setupapi/InfFile.h"
#include "platform/text/Unicode.h"
#include "platform/win32/HostLink.h"

namespace platform::setupapi {
namespace {

using registry::Hive;
using registry::Key;

// INF destination 12: the drivers folder.
constexpr char16_t kDriversFolder[] = u"C:\\Windows\\System32\\drivers";
constexpr char16_t kInfFolder[] = u"C:\\Windows\\INF";

// nullopt means the file could not be opened; an empty file gives an empty string. CopyOemInf
// depends on the difference to tell a free name from a taken one.
std::optional<std::string> ReadText(const std::string& local) {
  std::ifstream file(local, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// On ERROR_SUCCESS `inf` holds a value, so callers may dereference it once they have checked the
// result.
DWORD ParseInf(const std::u16string& inf_path, std::optional<InfFile>& inf) {
  std::optional<std::string> text = ReadText(LocalPath(inf_path));
  if (!text) return ERROR_FILE_NOT_FOUND;
  inf = InfFile::Parse(*text);
  return inf ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

std::u16string Wide(const std::string& text) { return text::Utf8ToUtf16(text); }

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  return text::AsciiUpper(a) == text::AsciiUpper(b);
}

// "C:\drv\x.inf" gives "C:\drv"; a path without a separator gives an empty string. Either slash
// counts as a separator.
std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

std::u16string NameOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Tells a running kernel host of a changed node; no host is no error (it
// reads the registry when it starts).
void TellHost(const std::string& command) {
  // The host's answer is dropped, so a caller cannot learn from here whether the host acted on the
  // command.
  win32::HostLink link;
  std::string ignored;
  link.Machine(command, &ignored);
}

// Folds every registry failure into ERROR_NO_SUCH_DEVINST, so callers see one error whether the
// key is missing or could not be opened.
DWORD NodeKey(const std::u16string& instance_path, registry::Access access, Key& key, bool create) {
  const std::u16string path = std::u16string(kEnumKey) + u"\\" + instance_path;
  const registry::Status status = create ? Key::Create(Hive::kLocalMachine, path, access, key)
                                         : Key::Open(Hive::kLocalMachine, path, access, key);
  return status == registry::ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_NO_SUCH_DEVINST;
}

bool NodeExists(const std::u16string& instance_path) {
  Key key;
  return NodeKey(instance_path, registry::KEY_READ, key, false) == ERROR_SUCCESS;
}

// A new driver key "{class}\NNNN" under the class key.
std::u16string NewDriverKey(const std::u16string& class_guid) {
  // Takes the lowest free number: with 0000 and 0002 present the result is "{class}\0001". Nothing
  // is reserved, so the caller has to create the key before asking for another. Empty when all
  // 10000 numbers are taken.
  for (int index = 0; index < 10000; ++index) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", index);
    const std::u16string candidate = class_guid + u"\\" + Wide(number);
    Key existing;
    if (Key::Open(Hive::kLocalMachine, std::u16string(kClassKey) + u"\\" + candidate, registry::KEY_READ,
                  existing) != registry::ERROR_SUCCESS) {
      return candidate;
    }
  }
  return {};
}

// Base 0 lets the text choose its notation: "0x10" is 16, "010" is 8 and "3" is 3. Empty text, or
// text with anything left after the number such as "3x", gives the fallback.
uint32_t Number(const std::string& text, uint32_t fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  return end && *end == 0 ? static_cast<uint32_t>(value) : fallback;
}

// "%12%\x.sys" or "%10%\System32\drivers\x.sys" as a path of the machine.
std::u16string ServiceBinary(const std::string& written) {
  // Only a directory id at the very start is replaced: "%12%\x.sys" becomes
  // "C:\Windows\System32\drivers\x.sys". A path that starts with none of the three comes back
  // unchanged.
  std::u16string path = Wide(written);
  for (const auto& [dirid, folder] : {std::pair<std::u16string, std::u16string>{u"%12%", kDriversFolder},
                                      {u"%11%", u"C:\\Windows\\System32"},
                                      {u"%10%", kWindowsFolder}}) {
    if (path.compare(0, dirid.size(), dirid) == 0) return folder + path.substr(dirid.size());
  }
  return path;
}

// The AddService lines of the install section: the service records.
DWORD AddServices(const InfFile& inf, const std::string& install_section) {
  for (const InfFile::Line& line : inf.Lines(install_section + ".Services")) {
    // The values are the service name, the flags and the section that describes the service, so a
    // line with fewer than three has no section to read and is skipped.
    if (text::AsciiUpper(Wide(line.key)) != u"ADDSERVICE" || line.values.size() < 3) continue;
    const std::string& section = line.values[2];
    service::ServiceConfig config;
    config.name = Wide(line.values[0]);
    config.display_name = Wide(inf.Value(section, "DisplayName"));
    // An empty entry falls back to a kernel driver, started on demand, with normal error control.
    config.service_type = Number(inf.Value(section, "ServiceType"), service::SERVICE_KERNEL_DRIVER);
    config.start_type = Number(inf.Value(section, "StartType"), service::SERVICE_DEMAND_START);
    config.error_control = Number(inf.Value(section, "ErrorControl"), service::SERVICE_ERROR_NORMAL);
    config.image_path = ServiceBinary(inf.Value(section, "ServiceBinary"));
    config.load_order_group = Wide(inf.Value(section, "LoadOrderGroup"));
    // The first record that fails ends the loop; the services installed before it stay.
    if (const registry::Status status = service::InstallService(config)) return static_cast<DWORD>(status);
  }
  return ERROR_SUCCESS;
}

// The install section's CopyFiles, from the INF's folder into the drivers
// folder; a file in use is replaced at the restart.
DWORD CopyDriverFiles(const InfFile& inf, const std::string& install_section, const std::u16string& source_folder,
                      bool& reboot) {
  for (const InfFile::Line& line : inf.Lines(install_section)) {
    if (text::AsciiUpper(Wide(line.key)) != u"COPYFILES") continue;
    // Each value of a CopyFiles line names another section, and each line of that section is one
    // file.
    for (const std::string& files_section : line.values) {
      for (const InfFile::Line& file : inf.Lines(files_section)) {
        // A file line may be a bare name without a key; the name is then the first value.
        const std::u16string name = Wide(file.key.empty() && !file.values.empty() ? file.values[0] : file.key);
        const std::u16string source = source_folder + u"\\" + name;
        const std::u16string destination = std::u16string(kDriversFolder) + u"\\" + name;
        DWORD result = files::CopyFile(source, destination, false);
        // A failed copy counts as "in use" only when both source and destination exist. A missing
        // source, or a first copy that failed, is returned as the error it gave.
        if (result != ERROR_SUCCESS && files::FileExists(destination) && files::FileExists(source)) {
          const std::u16string waiting = destination + u".new";
          // The new file is put beside the old one now, so the delayed move no longer needs the
          // INF's folder at the restart.
          result = files::CopyFile(source, waiting, false);
          if (result == ERROR_SUCCESS) {
            result = files::MoveFileEx(waiting, destination,
                                       files::MOVEFILE_DELAY_UNTIL_REBOOT | files::MOVEFILE_REPLACE_EXISTING);
            // Set but never cleared here, so a single delayed file is enough to ask for a restart,
            // whatever the files after it do.
            reboot = true;
          }
        }
        if (result != ERROR_SUCCESS) return result;
      }
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Stores the INF under the first free "oemN.inf". If oem0.inf differs and oem1.inf has the same
// bytes, the search ends at oem1.inf with success and no second copy, so installing the same INF
// again does not add another.
DWORD CopyOemInf(const std::u16string& inf_path) {
  std::optional<std::string> text = ReadText(LocalPath(inf_path));
  if (!text) return ERROR_FILE_NOT_FOUND;
  // Parsed only as a check, so a text that is no INF never enters the store.
  if (!InfFile::Parse(*text)) return ERROR_INVALID_DATA;
  const std::string store = LocalPath(kInfFolder);
  for (int index = 0; index < 10000; ++index) {
    const std::string name = "oem" + std::to_string(index) + ".inf";
    std::optional<std::string> stored = ReadText(store + "/" + name);
    if (stored && *stored == *text) return ERROR_SUCCESS;
    // A copy cut short by a full disk never takes the name.
    if (!stored) return files::CopyFile(inf_path, std::u16string(kInfFolder) + u"\\" + Wide(name), true);
  }
  return ERROR_INVALID_PARAMETER;
}

// Both outputs are left untouched on failure. The class GUID is required, while an empty class
// name is passed on as it is.
DWORD GetInfClass(const std::u16string& inf_path, std::u16string& class_guid, std::u16string& class_name) {
  std::optional<InfFile> inf;
  if (const DWORD result = ParseInf(inf_path, inf)) return result;
  if (inf->ClassGuid().empty()) return ERROR_INVALID_CLASS;
  class_guid = Wide(inf->ClassGuid());
  class_name = Wide(inf->Value("Version", "Class"));
  return ERROR_SUCCESS;
}

DWORD InstallClass(const std::u16string& inf_path) {
  std::optional<InfFile> inf;
  if (const DWORD result = ParseInf(inf_path, inf)) return result;
  if (inf->ClassGuid().empty()) return ERROR_INVALID_CLASS;
  // Checked before the key is created, so an INF without a class install section leaves no class
  // key behind.
  if (inf->Lines("ClassInstall32").empty()) return ERROR_SECTION_NOT_FOUND;
  Key key;
  if (Key::Create(Hive::kLocalMachine, std::u16string(kClassKey) + u"\\" + Wide(inf->ClassGuid()),
                  registry::KEY_ALL_ACCESS, key) != registry::ERROR_SUCCESS ||
      key.SetString(u"Class", Wide(inf->Value("Version", "Class"))) != registry::ERROR_SUCCESS) {
    return registry::ERROR_ACCESS_DENIED;
  }
  // "HKR,[subkey],[value name],[flags],[value]" on the class key itself.
  for (const InfFile::Line& line : inf->Lines("ClassInstall32")) {
    if (text::AsciiUpper(Wide(line.key)) != u"ADDREG") continue;
    for (const std::string& section : line.values) {
      for (const InfFile::Line& entry : inf->Lines(section)) {
        // Brings both shapes of a parsed line into one list, whether the first field came as the
        // key or among the values. "HKR,,Icon,,-5" gives HKR at 0, the empty subkey at 1, the
        // value name Icon at 2 and its value -5 at 4.
        std::vector<std::string> fields{entry.key};
        fields.insert(fields.end(), entry.values.begin(), entry.values.end());
        if (entry.key.empty()) fields.assign(entry.values.begin(), entry.values.end());
        // Lines for another root, with a subkey or with fewer than five fields are passed over
        // without an error.
        if (fields.size() < 5 || text::AsciiUpper(Wide(fields[0])) != u"HKR" || !fields[1].empty()) continue;
        key.SetString(Wide(fields[2]), Wide(fields[4]));
      }
    }
  }
  return ERROR_SUCCESS;
}

// Any failure to open the key is reported as ERROR_INVALID_CLASS, not only a missing class.
DWORD OpenClassKey(const std::u16string& class_guid, registry::Access access, Key& key) {
  return Key::Open(Hive::kLocalMachine, std::u16string(kClassKey) + u"\\" + class_guid, access, key) ==
                 registry::ERROR_SUCCESS
             ? ERROR_SUCCESS
             : ERROR_INVALID_CLASS;
}

DeviceInfoList::DeviceInfoList(std::u16string class_guid) : class_guid_(std::move(class_guid)) {}

DWORD DeviceInfoList::AllPresent(DeviceInfoList& list) {
  // Emptied first, so a failure below does not leave the caller with nodes from an earlier call.
  list = DeviceInfoList();
  Key root;
  registry::KeyTree tree;
  const registry::Status opened = Key::Open(Hive::kLocalMachine, kEnumKey, registry::KEY_READ, root);
  // A machine without the Enum key has no devices yet: an empty list and success.
  if (opened == registry::ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  // Three levels are read because an instance path has three parts: enumerator, device and
  // instance, as in "ROOT\NET\0000".
  if (opened != registry::ERROR_SUCCESS || root.ReadTree(tree, 3) != registry::ERROR_SUCCESS) {
    return ERROR_INVALID_DATA;
  }
  for (const registry::KeyTree& enumerator : tree.subkeys) {
    for (const registry::KeyTree& device : enumerator.subkeys) {
      for (const registry::KeyTree& instance : device.subkeys) {
        // The last field marks the node as registered, since it came from the registry.
        Node node{enumerator.name + u"\\" + device.name + u"\\" + instance.name, {}, true};
        for (const registry::ValueInfo& value : instance.values) {
          // A HardwareID of another type is ignored; the node stays in the list without ids, and
          // HardwareIds then answers ERROR_INVALID_DATA for it.
          if (SameIgnoringCase(value.name, u"HardwareID") && value.type == registry::REG_MULTI_SZ) {
            node.hardware_ids = registry::TextsFromData(value.data);
          }
        }
        list.nodes_.push_back(std::move(node));
      }
    }
  }
  return ERROR_SUCCESS;
}

// Lets a caller count up from 0 until ERROR_NO_MORE_ITEMS, as UpdateDriverForPlugAndPlayDevices
// does.
DWORD DeviceInfoList::Enum(size_t index) const {
  return index < nodes_.size() ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

DWORD DeviceInfoList::HardwareIds(size_t index, std::vector<std::u16string>& ids) const {
  if (index >= nodes_.size()) return ERROR_NO_SUCH_DEVINST;
  if (nodes_[index].hardware_ids.empty()) return ERROR_INVALID_DATA;
  ids = nodes_[index].hardware_ids;
  return ERROR_SUCCESS;
}

// The list keeps no driver key, so it is looked up by instance path at each call. A node without
// one gives ERROR_INVALID_DATA.
DWORD DeviceInfoList::DriverKey(size_t index, std::u16string& key) const {
  if (index >= nodes_.size()) return ERROR_NO_SUCH_DEVINST;
  key = devnodes::DriverKeyOfInstance(nodes_[index].instance_path);
  return key.empty() ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

DWORD DeviceInfoList::ChangeState(size_t index, DWORD state, DWORD scope, bool& needs_reboot) const {
  needs_reboot = false;
  // The DICS states are consecutive, from DICS_ENABLE (1) to DICS_STOP (5), so two bounds cover
  // them all.
  if (index >= nodes_.size() || state < DICS_ENABLE || state > DICS_STOP ||
      (scope != DICS_FLAG_GLOBAL && scope != DICS_FLAG_CONFIGSPECIFIC)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Starting and stopping are accepted for the configuration-specific scope only; the other states
  // take either scope.
  if ((state == DICS_START || state == DICS_STOP) && scope != DICS_FLAG_CONFIGSPECIFIC) return ERROR_INVALID_FLAGS;
  namespace node_command = win32::node_command;
  // After the range check only DICS_DISABLE and DICS_STOP are left for the last branch.
  const char* command = state == DICS_PROPCHANGE                         ? node_command::kRestart
                        : state == DICS_ENABLE || state == DICS_START ? node_command::kEnable
                                                                         : node_command::kDisable;
  switch (devnodes::ChangeNode(command, nodes_[index].instance_path)) {
    case node_command::kDone: return ERROR_SUCCESS;
    case node_command::kVetoed:
    // A veto or a node that did not start is still success for the caller, with the restart flag
    // telling that the change is not in effect yet.
    case node_command::kNotStarted: needs_reboot = true; return ERROR_SUCCESS;
    default: return ERROR_NO_SUCH_DEVINST;
  }
}

DWORD DeviceInfoList::CreateRootDevice(const std::u16string& class_name, const std::u16string& class_guid,
                                       size_t& index) {
  // The class name becomes one part of the instance path, so separators and spaces are refused. A
  // list that has a class accepts only devices of that class.
  if (class_name.empty() || class_name.find_first_of(u"\\/ ") != std::u16string::npos ||
      (!class_guid_.empty() && !SameIgnoringCase(class_guid, class_guid_))) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::u16string device = u"ROOT\\" + text::AsciiUpper(class_name) + u"\\";
  for (int number = 0; number < 10000; ++number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    const std::u16string path = device + Wide(digits);
    // A number must be free in the registry and in this list, because devices not yet registered
    // exist only here. With 0000 registered and 0001 waiting in the list, the new device gets
    // 0002.
    bool taken = NodeExists(path);
    for (const Node& node : nodes_) taken = taken || SameIgnoringCase(node.instance_path, path);
    if (taken) continue;
    nodes_.push_back({path, {}, false});
    index = nodes_.size() - 1;
    // A list made without a class takes that of its first device; RegisterDevice writes this one
    // GUID for every node of the list.
    if (class_guid_.empty()) class_guid_ = class_guid;
    return ERROR_SUCCESS;
  }
  return ERROR_DEVINST_ALREADY_EXISTS;
}

// Changes the list only. RegisterDevice writes the ids, so they have to be set before it.
DWORD DeviceInfoList::SetHardwareIds(size_t index, const std::vector<std::u16string>& ids) {
  if (index >= nodes_.size()) return ERROR_NO_SUCH_DEVINST;
  if (ids.empty() || ids.front().empty()) return ERROR_INVALID_PARAMETER;
  nodes_[index].hardware_ids = ids;
  return ERROR_SUCCESS;
}

DWORD DeviceInfoList::RegisterDevice(size_t index) {
  if (index >= nodes_.size()) return ERROR_NO_SUCH_DEVINST;
  Node& node = nodes_[index];
  // The registry is asked again because the path may have been taken since CreateRootDevice chose
  // it.
  if (node.registered || NodeExists(node.instance_path)) return ERROR_DEVINST_ALREADY_EXISTS;
  Key key;
  // A node without hardware ids may be registered; it gets no HardwareID value, and a driver
  // update will not find it.
  if (NodeKey(node.instance_path, registry::KEY_ALL_ACCESS, key, true) != ERROR_SUCCESS ||
      key.SetString(u"ClassGUID", class_guid_) != registry::ERROR_SUCCESS ||
      (!node.hardware_ids.empty() && key.SetMultiString(u"HardwareID", node.hardware_ids) != registry::ERROR_SUCCESS)) {
    return registry::ERROR_ACCESS_DENIED;
  }
  node.registered = true;
  return ERROR_SUCCESS;
}

DWORD DeviceInfoList::RemoveDevice(size_t index) {
  if (index >= nodes_.size() || !NodeExists(nodes_[index].instance_path)) return ERROR_NO_SUCH_DEVINST;
  const std::u16string& path = nodes_[index].instance_path;
  // The host is told while the node's keys still exist; they are deleted only below.
  TellHost("remove-device " + text::Utf16ToUtf8(path));
  std::u16string driver_key;
  {
    Key node;
    // Read before anything is deleted, since only the node's own key says which driver key belongs
    // to it. The block ends this Key's life before the tree is removed.
    if (NodeKey(path, registry::KEY_READ, node, false) == ERROR_SUCCESS) node.GetString(u"Driver", driver_key);
  }
  Key classes;
  if (!driver_key.empty() &&
      Key::Open(Hive::kLocalMachine, kClassKey, registry::KEY_ALL_ACCESS, classes) == registry::ERROR_SUCCESS) {
    // The result is not checked: only a failure to delete the node itself makes the removal fail.
    classes.DeleteTree(driver_key);
  }
  Key enum_root;
  if (Key::Open(Hive::kLocalMachine, kEnumKey, registry::KEY_ALL_ACCESS, enum_root) != registry::ERROR_SUCCESS ||
      enum_root.DeleteTree(path) != registry::ERROR_SUCCESS) {
    return registry::ERROR_ACCESS_DENIED;
  }
  // The entry stays in the list, so other indexes keep their meaning and the device can be
  // registered again.
  nodes_[index].registered = false;
  return ERROR_SUCCESS;
}

DWORD UpdateDriverForPlugAndPlayDevices(const std::u16string& hardware_id, const std::u16string& inf_path,
                                        bool& reboot) {
  reboot = false;
  std::optional<InfFile> inf;
  if (const DWORD result = ParseInf(inf_path, inf)) return result;
  // An INF that does not match the hardware id ends the call here, before anything on the machine
  // has changed.
  std::optional<InfFile::Match> match = inf->Choose({text::Utf16ToUtf8(hardware_id)}, {});
  if (!match) return ERROR_NO_DRIVER_SELECTED;
  DeviceInfoList present;
  if (const DWORD result = DeviceInfoList::AllPresent(present)) return result;
  std::vector<std::u16string> nodes;
  for (size_t index = 0; present.Enum(index) == ERROR_SUCCESS; ++index) {
    std::vector<std::u16string> ids;
    if (present.HardwareIds(index, ids) != ERROR_SUCCESS) continue;
    for (const std::u16string& id : ids) {
      if (SameIgnoringCase(id, hardware_id)) {
        nodes.push_back(present.InstancePath(index));
        // One match is enough; without the break a node that lists the id twice would be installed
        // twice.
        break;
      }
    }
  }
  // Everything up to here only reads. The steps below change the machine, and a failure in one
  // does not undo those before it.
  if (nodes.empty()) return ERROR_NO_SUCH_DEVINST;
  if (const DWORD result = CopyOemInf(inf_path)) return result;
  if (const DWORD result = CopyDriverFiles(*inf, match->model.install_section, FolderOf(inf_path), reboot)) {
    return result;
  }
  // Files and services come before the nodes, so that the service is in place when a node names it
  // and the host hears of it.
  if (const DWORD result = AddServices(*inf, match->model.install_section)) return result;
  const std::u16string class_guid = Wide(inf->ClassGuid());
  for (const std::u16string& path : nodes) {
    Key node;
    std::u16string driver_key;
    if (NodeKey(path, registry::KEY_ALL_ACCESS, node, false) != ERROR_SUCCESS) return ERROR_NO_SUCH_DEVINST;
    node.GetString(u"Driver", driver_key);
    // A node that already has a driver key keeps it, so an update rewrites the same key instead of
    // using up another number.
    if (driver_key.empty()) driver_key = NewDriverKey(class_guid);
    Key driver;
    // The chain stops at the first failure. The driver key is created and filled before the node's
    // Driver value points to it, and an empty name, when no number was free, also ends here.
    if (driver_key.empty() ||
        Key::Create(Hive::kLocalMachine, std::u16string(kClassKey) + u"\\" + driver_key, registry::KEY_ALL_ACCESS,
                    driver) != registry::ERROR_SUCCESS ||
        driver.SetString(u"DriverDesc", Wide(match->model.description)) != registry::ERROR_SUCCESS ||
        driver.SetString(u"MatchingDeviceId", Wide(match->matching_id)) != registry::ERROR_SUCCESS ||
        driver.SetString(u"InfSection", Wide(match->model.install_section)) != registry::ERROR_SUCCESS ||
        driver.SetString(u"InfPath", NameOf(inf_path)) != registry::ERROR_SUCCESS ||
        node.SetString(u"ClassGUID", class_guid) != registry::ERROR_SUCCESS ||
        node.SetString(u"Service", Wide(match->service)) != registry::ERROR_SUCCESS ||
        node.SetString(u"Driver", driver_key) != registry::ERROR_SUCCESS ||
        node.SetString(u"DeviceDesc", Wide(match->model.description)) != registry::ERROR_SUCCESS) {
      return registry::ERROR_ACCESS_DENIED;
    }
    // Sent for each node once its values are all written, so when a later node fails, the earlier
    // ones are installed and announced.
    TellHost("install-device " + text::Utf16ToUtf8(path));
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::setupapi
