/*
 * Builds the client's pop-up menus and shows them by id. PreLoadState fills one map with the
 * device rows' item menus, and BuildPopupMenus fills another with the application's own.
 * ShowPopupMenu looks the id up through Find, raises the window and only then tracks the menu over
 * it. DestroyPopupMenus empties the application's map alone, so the item menus can still be found
 * afterwards.
 */
#include "gui/windows/app/AppMenus.h"

#include "gui/windows/app/CommandIds.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/ui/desktop/Shell.h"
#include "platform/ui/window/Messages.h"
#include "platform/ui/window/Wnd.h"

using platform::ui::Menu;

namespace {

// Builds a flat menu in list order. An id of 0 marks a separator and its text is ignored, so a
// real command must not have the id 0: {0, {}} between "Disconnect All" and "Clear" puts a line
// between them.
std::unique_ptr<Menu> MenuOf(std::initializer_list<std::pair<unsigned, std::u16string>> items) {
  auto menu = std::make_unique<Menu>();
  for (const auto& [id, text] : items) {
    if (id == 0) {
      menu->AppendSeparator();
    } else {
      menu->AppendItem(id, text);
    }
  }
  return menu;
}

// The compression choices of the item menus.
std::unique_ptr<Menu> CompressionMenu(unsigned speed, unsigned size, unsigned none) {
  // The ids are parameters because the same three texts serve two sets of commands: the kConnect
  // ids under "Connect..." and the kCompress ids under "Change compression".
  return MenuOf({{speed, u"Best speed compression"}, {size, u"Best size compression"}, {none, u"No compression"}});
}

std::unique_ptr<Menu> LocalItemMenu() {
  auto menu = MenuOf({{cmd::kLock, u"&Lock"}, {cmd::kUnlock, u"&Unlock"}, {0, {}}, {cmd::kSendInvite, u"&Send invite"},
                      {0, {}}, {cmd::kDisconnectClient, u"&Disconnect"}});
  // MenuOf takes no nested menus, so the submenu and what follows it are appended by hand, in the
  // order they are to appear.
  menu->AppendSubMenu(CompressionMenu(cmd::kCompressSpeed, cmd::kCompressSize, cmd::kCompressNone),
                      u"Change co&mpression");
  menu->AppendSeparator();
  menu->AppendItem(cmd::kDeviceDescription, u"Change d&evice description");
  return menu;
}

std::unique_ptr<Menu> RemoteItemMenu() {
  auto menu = std::make_unique<Menu>();
  // "Connect..." opens a submenu and has no command id of its own; the command comes from the
  // compression entry chosen inside it.
  menu->AppendSubMenu(CompressionMenu(cmd::kConnectSpeed, cmd::kConnectSize, cmd::kConnectNone), u"&Connect...");
  menu->AppendItem(cmd::kDisconnectRemote, u"&Disconnect");
  menu->AppendItem(cmd::kForgetConnection, u"&Forget connection");
  menu->AppendSeparator();
  menu->AppendItem(cmd::kSendInvite, u"&Send invite");
  menu->AppendSeparator();
  menu->AppendSubMenu(CompressionMenu(cmd::kCompressSpeed, cmd::kCompressSize, cmd::kCompressNone),
                      u"Change co&mpression");
  menu->AppendItem(cmd::kSerialPortName, u"Change serial port &name...");
  return menu;
}

}  // namespace

void CAppMenus::PreLoadState() {
  registered_[kLocalItemMenu] = LocalItemMenu();
  registered_[kRemoteItemMenu] = RemoteItemMenu();
}

// The texts are looked up while the menu is built, so a finished menu keeps its wording until it
// is built again.
std::unique_ptr<Menu> CAppMenus::BuildProductMenu(bool with_open_item) {
  auto menu = std::make_unique<Menu>();
  if (with_open_item) menu->AppendItem(cmd::kOpenGui, TranslateId(IDSM_VLM_OPEN_GUI));
  menu->AppendItem(cmd::kAbout, TranslateId(IDSM_HELP_ABOUT));
  menu->AppendItem(cmd::kHelp, TranslateId(IDSM_VLM_MENU_HELP));
  menu->AppendItem(cmd::kCheckUpdates, TranslateId(IDSM_HELP_CHECKUPDATES));
  menu->AppendSeparator();
  auto preferences = std::make_unique<Menu>();
  preferences->AppendItem(cmd::kToggleAutostart, TranslateId(IDSM_VLM_TOGGLE_AUTOSTART));
  // The proxy page's one way in whatever the language: the English error
  // text of a failed connection carries no link to it.
  preferences->AppendItem(cmd::kProxySettings, TranslateId(IDSP_PROXY_SETTINGS));
  // The submenu is moved into its parent here, so its items have to be appended before this line.
  menu->AppendSubMenu(std::move(preferences), TranslateId(IDSM_VLM_PREFERENCES));
  menu->AppendItem(cmd::kSaveLogs, TranslateId(IDSM_SAVE_LOGS));
  menu->AppendSeparator();
  menu->AppendItem(cmd::kLogout, TranslateId(IDSM_ACCOUNT_LOGOUT));
  menu->AppendSeparator();
  menu->AppendItem(cmd::kQuit, TranslateId(IDSM_VLM_MENU_QUIT));
  return menu;
}

void CAppMenus::BuildPopupMenus() {
  own_[kHeaderMenu] =
      MenuOf({{cmd::kEditComputerName, TranslateId(IDSM_EDIT_COMP_NAME)}, {cmd::kOpenChat, TranslateId(IDSM_OPEN_CHAT)}});
  own_[kHeaderMenu2] = MenuOf(
      {{cmd::kEditComputerName, TranslateId(IDSM_EDIT_COMP_NAME)}, {cmd::kDeleteNode, TranslateId(IDSM_DELETE_NODE)}});
  own_[kSettingsMenu] = BuildProductMenu(false);
  own_[kTrayMenu] = BuildProductMenu(true);
  // These two are not translated.
  own_[kOptionsMenu] =
      MenuOf({{cmd::kUnshareAll, u"Unshare All"}, {cmd::kDisconnectAll, u"Disconnect All"}, {0, {}}, {cmd::kClearActivity, u"Clear"}});
  own_[kActivityMenu] = MenuOf({{cmd::kCopyOneActivity, u"Copy One"}, {cmd::kCopyAllActivity, u"Copy All"}});
}

// The application's own menus are searched first, so one of them would hide a registered menu with
// the same id. The map keeps ownership: the pointer is good only until that entry is rebuilt or
// cleared.
Menu* CAppMenus::Find(unsigned id) const {
  if (auto own = own_.find(id); own != own_.end()) return own->second.get();
  auto registered = registered_.find(id);
  return registered != registered_.end() ? registered->second.get() : nullptr;
}

bool CAppMenus::ShowPopupMenu(unsigned id, platform::ui::Point screen, platform::ui::Wnd& window) {
  // Looked up before the window is touched, so an unknown id returns false without raising
  // anything.
  Menu* menu = Find(id);
  if (!menu) return false;
  // A menu of a window that is not in front would close at the first
  // click, or never take the keys.
  shell_.BringToFront(window);
  // The menu's position is passed relative to the window's frame. With the frame at (400, 250), a
  // screen point of (500, 300) becomes (100, 50).
  const platform::ui::Rect frame = window.GetWindowRect();
  menu->TrackPopup(window, {screen.x - frame.left, screen.y - frame.top}, 0);
  // Lets the window's loop settle the menu's end, as after any pop-up.
  window.PostMessage(kNullMessage, 0, 0);
  return true;
}

void CAppMenus::DestroyPopupMenus() { own_.clear(); }
