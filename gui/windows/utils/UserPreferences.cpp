/*
 * Keeps the cached preferences in step with the registry values under one Settings key. Load fills
 * the cache through ReadInt; setters change the cache first and then write through WriteInt, and
 * each access opens the key anew and closes it on return. Registry exceptions end here, so after a
 * failed write the new value still holds for this run. The fold state and the update URL are not
 * cached and are read on each call.
 */
#include "gui/windows/utils/UserPreferences.h"

#include "common/Core/Logging.h"
#include "gui/windows/utils/Autostart.h"
#include "gui/windows/utils/Registry.h"

namespace {

constexpr char16_t kSettingsKey[] = u"HKEY_CURRENT_USER\\Software\\Nembris\\Velmora\\Settings";

// Reads an integer value; a missing key or value, or one of another type,
// gives the default.
int ReadInt(const char16_t* name, int fallback) {
  // GetUIntOr covers an absent value; one of another type throws and ends in the handler, which
  // gives the same default.
  try {
    CRegistry key;
    if (!key.Open(kSettingsKey, 0, platform::registry::KEY_READ)) return fallback;
    // The casts carry negative numbers through the unsigned DWORD: -1 is stored as 0xFFFFFFFF and
    // reads back as -1.
    return static_cast<int>(key.GetUIntOr(name, static_cast<uint32_t>(fallback)));
  } catch (const CRegistryException&) {
    return fallback;
  }
}

// Creates the section when needed; a failed write is ignored.
bool WriteInt(const char16_t* name, int value) {
  try {
    // IsOpen is not tested, because it is false for a key just made. If creation failed, SetUInt
    // throws on the closed key and the handler returns false.
    CRegistry key(kSettingsKey, 0, platform::registry::KEY_ALL_ACCESS);
    key.SetUInt(name, static_cast<uint32_t>(value));
    return true;
  } catch (const CRegistryException&) {
    return false;
  }
}

// Equal flags mean no restriction, so both off gives kAllDevices just as both on does.
unsigned FilterFromFlags(bool usb, bool serial) {
  if (usb == serial) return UserPreferences::kAllDevices;
  return usb ? UserPreferences::kUsbDevices : UserPreferences::kSerialPorts;
}

}  // namespace

void UserPreferences::Load() {
  show_node_id_ = ReadInt(u"ShowNodeId", 0) != 0;
  show_offline_nodes_ = ReadInt(u"ShowOfflineNodes", 0) != 0;
  show_traffic_ = ReadInt(u"ShowTraffic", 0) != 0;
  show_usb_devices_ = ReadInt(u"ShowUsbDevices", 1) != 0;
  show_serial_ports_ = ReadInt(u"ShowSerialPorts", 0) != 0;
  // The two flags are what the filter panel shows, so they decide every
  // filter but the one that does not use them.
  const int stored_filter = ReadInt(u"ViewDevFilter", 0);
  // Needs both flags read already. A stored 1 with USB on and serial off becomes kUsbDevices; the
  // default 0 is no filter at all, so it also leaves the choice to the flags.
  view_dev_filter_ =
      stored_filter == kConnectedToMe ? kConnectedToMe : FilterFromFlags(show_usb_devices_, show_serial_ports_);
  default_compression_ = ReadInt(u"DefaultCompression", kDefaultCompression);
  auto_reconnect_ = ReadInt(u"AutoReconnect", 1) != 0;
  keep_dev_ = ReadInt(u"KeepDev", 1) != 0;
  lang_id_ = ReadInt(u"LangId", 0);
  show_avatars_ = ReadInt(u"ShowAvatars", 1);
  // Not a value of the Settings key: the actual start-at-login state is asked for.
  autostart_ = IsAutostartEnabled();
  tray_info_ = ReadInt(u"TrayInfo", 0) != 0;
  // Replaces the value just read in the cache only; the stored LangId is not rewritten.
  lang_id_ = kRunLanguage;
}

// cached refers to the member behind the value, so one helper serves all the flags.
void UserPreferences::WriteFlag(const char16_t* name, bool& cached, bool value) {
  cached = value;
  WriteInt(name, value ? 1 : 0);
}

void UserPreferences::SetShowNodeId(bool value) { WriteFlag(u"ShowNodeId", show_node_id_, value); }
void UserPreferences::SetShowOfflineNodes(bool value) { WriteFlag(u"ShowOfflineNodes", show_offline_nodes_, value); }
void UserPreferences::SetShowTraffic(bool value) { WriteFlag(u"ShowTraffic", show_traffic_, value); }
void UserPreferences::SetShowUsbDevices(bool value) { WriteFlag(u"ShowUsbDevices", show_usb_devices_, value); }
void UserPreferences::SetShowSerialPorts(bool value) { WriteFlag(u"ShowSerialPorts", show_serial_ports_, value); }
void UserPreferences::SetAutoReconnect(bool value) { WriteFlag(u"AutoReconnect", auto_reconnect_, value); }
void UserPreferences::SetKeepDev(bool value) { WriteFlag(u"KeepDev", keep_dev_, value); }

// Writes the flags along with the filter, since Load works the filter out from them: kSerialPorts
// stores USB 0 and serial 1, which reads back as kSerialPorts.
void UserPreferences::SetViewDevFilter(unsigned filter) {
  switch (filter) {
    case kAllDevices:
      SetShowUsbDevices(true);
      SetShowSerialPorts(true);
      break;
    case kUsbDevices:
      SetShowUsbDevices(true);
      SetShowSerialPorts(false);
      break;
    case kSerialPorts:
      SetShowUsbDevices(false);
      SetShowSerialPorts(true);
      break;
    // The flags keep their values, so the panel's earlier choice is not lost.
    case kConnectedToMe:
      break;
    default:
      // Leaves before the cache or the registry is touched.
      return;
  }
  view_dev_filter_ = filter;
  WriteInt(u"ViewDevFilter", static_cast<int>(filter));
}

void UserPreferences::SetDefaultCompression(int type) {
  default_compression_ = type;
  WriteInt(u"DefaultCompression", type);
}

void UserPreferences::SetLangId(int id) {
  lang_id_ = id;
  WriteInt(u"LangId", id);
}

void UserPreferences::SetShowAvatars(int mode) {
  if (mode < 0 || mode > 2) return;
  show_avatars_ = mode;
  WriteInt(u"ShowAvatars", mode);
}

bool UserPreferences::SetTrayInfoShown() {
  // Answered from the cache, so Load must have run for an earlier run's mark to count.
  if (tray_info_) return false;
  tray_info_ = true;
  WriteInt(u"TrayInfo", 1);
  return true;
}

std::string UserPreferences::GetNodesFoldStateJsonStr() const {
  try {
    CRegistry key;
    // An absent key or value ends here; the handler is left for a wrong type or a failed read.
    if (!key.Open(kSettingsKey, 0, platform::registry::KEY_READ) || !key.ValueExists(u"NodesFoldState")) return {};
    const std::vector<uint8_t> bytes = key.GetBinary(u"NodesFoldState");
    // Copies byte for byte, with no terminator expected and no check of the JSON.
    return std::string(bytes.begin(), bytes.end());
  } catch (const CRegistryException&) {
    return {};
  }
}

void UserPreferences::SetNodesFoldStateJsonStr(const std::string& json) {
  try {
    CRegistry key(kSettingsKey, 0, platform::registry::KEY_ALL_ACCESS);
    // The length is stored with the bytes, so no terminating zero is written.
    key.SetBinary(u"NodesFoldState", reinterpret_cast<const uint8_t*>(json.data()), static_cast<uint32_t>(json.size()));
  } catch (const CRegistryException&) {
    ::tarvo::Core::Logging::Logger logger("CTarvoGuiApp::SetNodesFoldStateJsonStr", 0);
    logger.Debug("error writing data to registry");
  }
}

std::u16string UserPreferences::GetUpdateXmlUrl() const {
  try {
    CRegistry key;
    if (!key.Open(kSettingsKey, 0, platform::registry::KEY_READ)) return {};
    // A value that is not REG_SZ throws and gives an empty text, the same as a missing one.
    return key.GetStringOr(u"UpdateXmlUrl", u"");
  } catch (const CRegistryException&) {
    return {};
  }
}

void UserPreferences::SaveDefaultSize() {
  if (default_size_) WriteInt(u"DefaultSize", 0);
}
