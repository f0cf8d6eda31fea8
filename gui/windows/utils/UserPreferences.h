#pragma once

#include <string>

// The client's per-user preferences, kept as values of the current user's
// "Software\Nembris\Velmora\Settings". Load reads them all once; getters
// give the cached value; each setter updates the cache and writes only its
// own value at once. Window thread only.
class UserPreferences {
 public:
  // Device filters of the device list.
  enum DeviceFilter : unsigned {
    kAllDevices = 1,
    kUsbDevices = 2,
    kSerialPorts = 3,
    kConnectedToMe = 4,
  };
  // The service link's default compression (lz4, DefaultCompressionType).
  static constexpr int kDefaultCompression = 2;
  // English (United States), the language of every run.
  static constexpr int kRunLanguage = 1033;

  // Reads every value, missing or mistyped ones as their defaults, then
  // takes the language of the run.
  void Load();

  bool GetShowNodeId() const { return show_node_id_; }
  bool GetShowOfflineNodes() const { return show_offline_nodes_; }
  bool GetShowTraffic() const { return show_traffic_; }
  bool GetShowUsbDevices() const { return show_usb_devices_; }
  bool GetShowSerialPorts() const { return show_serial_ports_; }
  unsigned GetViewDevFilter() const { return view_dev_filter_; }
  int GetDefaultCompression() const { return default_compression_; }
  bool GetAutoReconnect() const { return auto_reconnect_; }
  bool GetKeepDev() const { return keep_dev_; }
  int GetLangId() const { return lang_id_; }
  int GetShowAvatars() const { return show_avatars_; }
  bool GetAutostart() const { return autostart_; }
  bool IsDefaultSize() const { return default_size_; }

  void SetShowNodeId(bool value);
  void SetShowOfflineNodes(bool value);
  void SetShowTraffic(bool value);
  void SetShowUsbDevices(bool value);
  void SetShowSerialPorts(bool value);
  void SetAutoReconnect(bool value);
  void SetKeepDev(bool value);
  // 1 to 4; also sets the two filter flags for 1 to 3. Other values are
  // ignored.
  void SetViewDevFilter(unsigned filter);
  void SetDefaultCompression(int type);
  void SetLangId(int id);
  // 0 off, 1 Gravatar, 2 automatic; other values are ignored.
  void SetShowAvatars(int mode);
  // The start-at-login state after the toggle action changed the Run entry.
  void SetAutostart(bool enabled) { autostart_ = enabled; }
  void SetDefaultSize(bool value) { default_size_ = value; }
  // True the first time for a user, false ever after.
  bool SetTrayInfoShown();

  // UTF-8 JSON of the device list's folded groups; empty when absent.
  std::string GetNodesFoldStateJsonStr() const;
  void SetNodesFoldStateJsonStr(const std::string& json);
  std::u16string GetUpdateXmlUrl() const;
  // Called at exit: writes "DefaultSize" as 0 when the flag is set.
  void SaveDefaultSize();

 private:
  void WriteFlag(const char16_t* name, bool& cached, bool value);

  bool show_node_id_ = false;
  bool show_offline_nodes_ = false;
  bool show_traffic_ = false;
  bool show_usb_devices_ = true;
  bool show_serial_ports_ = false;
  unsigned view_dev_filter_ = kUsbDevices;
  int default_compression_ = kDefaultCompression;
  bool auto_reconnect_ = true;
  bool keep_dev_ = true;
  int lang_id_ = 0;
  int show_avatars_ = 1;
  bool tray_info_ = false;
  bool autostart_ = false;
  bool default_size_ = false;
};
