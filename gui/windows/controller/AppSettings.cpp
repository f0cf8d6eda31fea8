/*
 * Gives the client one settings interface over three places: most calls forward to
 * UserPreferences, the login email is read from and written to the registry directly, and
 * autostart is switched by global functions. Nothing is cached here, so each read asks the
 * underlying store again.
 */
#include "gui/windows/controller/AppSettings.h"

#include "gui/windows/utils/Autostart.h"
#include "gui/windows/utils/Registry.h"
#include "gui/windows/utils/UserPreferences.h"
#include "platform/text/Unicode.h"

namespace tarvo::gui {
namespace {

constexpr char16_t kClientKey[] = u"HKEY_CURRENT_USER\\Software\\Nembris\\Velmora";
constexpr char16_t kEmailValue[] = u"email";

class AppSettings : public IAppSettings {
 public:
  explicit AppSettings(UserPreferences& preferences) : preferences_(preferences) {}

  int GetDefaultCompression() const override { return preferences_.GetDefaultCompression(); }
  void SetDefaultCompression(int type) override { preferences_.SetDefaultCompression(type); }
  bool GetShowOfflineNodes() const override { return preferences_.GetShowOfflineNodes(); }
  void SetShowOfflineNodes(bool show) override { preferences_.SetShowOfflineNodes(show); }
  bool GetShowTraffic() const override { return preferences_.GetShowTraffic(); }
  void SetShowTraffic(bool show) override { preferences_.SetShowTraffic(show); }
  bool GetShowNodeId() const override { return preferences_.GetShowNodeId(); }
  void SetShowNodeId(bool show) override { preferences_.SetShowNodeId(show); }
  int GetViewDevFilter() const override { return static_cast<int>(preferences_.GetViewDevFilter()); }
  // The preferences take the filter as unsigned, so a negative value wraps: -1 is handed on as
  // 4294967295.
  void SetViewDevFilter(int filter) override { preferences_.SetViewDevFilter(static_cast<unsigned>(filter)); }
  int GetShowAvatars() const override { return preferences_.GetShowAvatars(); }
  void SetShowAvatars(int mode) override { preferences_.SetShowAvatars(mode); }
  int GetLangId() const override { return preferences_.GetLangId(); }
  void SetLangId(int id) override { preferences_.SetLangId(id); }
  bool GetAutostartFlag() const override { return preferences_.GetAutostart(); }
  // Records the preference only; switching autostart itself takes a separate call to
  // EnableAutostart or DisableAutostart.
  void SetAutostartFlag(bool on) override { preferences_.SetAutostart(on); }
  // The leading :: picks the global function; without it the name would resolve to this member,
  // which would call itself without end.
  void EnableAutostart() override { ::EnableAutostart(); }
  void DisableAutostart() override { ::DisableAutostart(); }

  std::string ReadLoginEmail() const override {
    CRegistry key;
    // A key that cannot be opened and a value whose read throws both give the empty string, so
    // callers cannot tell a failure from an empty email.
    if (!key.Open(kClientKey, 0, platform::registry::KEY_READ)) return {};
    try {
      return platform::text::Utf16ToUtf8(key.GetStringOr(kEmailValue, u""));
    } catch (const CRegistryException&) {
      return {};
    }
  }
  // A failed write raises CRegistryException to the caller.
  void WriteLoginEmail(const std::string& email) override {
    CRegistry key(kClientKey, 0, platform::registry::KEY_ALL_ACCESS);
    key.SetString(kEmailValue, platform::text::Utf8ToUtf16(email));
  }

 private:
  UserPreferences& preferences_;
};

}  // namespace

// The result keeps a reference to the preferences, not a copy, so they must outlive every shared
// pointer to it.
std::shared_ptr<IAppSettings> CreateAppSettings(UserPreferences& preferences) {
  return std::make_shared<AppSettings>(preferences);
}

}  // namespace tarvo::gui
