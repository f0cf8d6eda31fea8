#pragma once

#include <map>
#include <memory>

#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/window/Menu.h"

namespace platform::ui {
class Shell;
class Wnd;
}

// The client's pop-up menus by id: those the application builds from its
// translated texts, and the device rows' item menus, which stand as fixed
// resources beside them. Window thread only.
class CAppMenus {
 public:
  enum MenuId : unsigned {
    kLocalItemMenu = 337,
    kRemoteItemMenu = 339,
    kSettingsMenu = 340,
    kOptionsMenu = 341,
    kHeaderMenu = 343,
    kTrayMenu = 344,
    kActivityMenu = 345,
    kHeaderMenu2 = 412,
  };

  // `shell` brings a menu's window to the front; it outlives the menus.
  explicit CAppMenus(platform::ui::Shell& shell) : shell_(shell) {}

  // The item menus of device rows, shown for ids the application does not
  // build.
  void PreLoadState();
  // The application's own menus; once, at start-up.
  void BuildPopupMenus();
  // The product menu: the settings menu, or with the "open" item the tray menu.
  static std::unique_ptr<platform::ui::Menu> BuildProductMenu(bool with_open_item);
  // Brings `window` to the front and shows the menu at `screen` for it; the
  // window then receives the chosen command. False (nothing shown) for an
  // id that is neither built nor registered.
  bool ShowPopupMenu(unsigned id, platform::ui::Point screen, platform::ui::Wnd& window);
  void DestroyPopupMenus();

  // The menu that ShowPopupMenu shows for the id, or null.
  platform::ui::Menu* Find(unsigned id) const;

 private:
  platform::ui::Shell& shell_;
  std::map<unsigned, std::unique_ptr<platform::ui::Menu>> own_;
  std::map<unsigned, std::unique_ptr<platform::ui::Menu>> registered_;
};
