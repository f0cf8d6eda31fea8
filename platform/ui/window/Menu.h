#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/canvas/Geometry.h"

class wxMenu;

namespace platform::ui {

class Wnd;

enum class MenuItemKind { kNormal, kCheck, kRadio };

// Flags of a pop-up menu.
namespace tpm {
// Return the chosen id instead of sending it to the target as a command.
inline constexpr unsigned kReturnCmd = 0x0100;
}  // namespace tpm

// A pop-up menu whose items ask a target window for their state (update-UI)
// each time before it shows. Window thread only.
class Menu {
 public:
  Menu();
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  void AppendItem(unsigned id, std::u16string_view text, MenuItemKind kind = MenuItemKind::kNormal);
  void AppendSeparator();
  void AppendSubMenu(std::unique_ptr<Menu> sub_menu, std::u16string_view text);

  // Asks `target` (OnCmdMsg with the update-UI code) for every item's state,
  // sub-menus included, and shows what it set: enabled, check or radio
  // mark, text. An item no handler answers for is disabled, as the
  // framework does for commands without a handler.
  void UpdateUi(Wnd& target);
  // Updates, shows the menu at `at` (target's client coordinates) and waits
  // for a choice. Returns the chosen id, or 0 when none; without kReturnCmd
  // the choice is also sent to the target as a command.
  unsigned TrackPopup(Wnd& target, Point at, unsigned flags);

  bool IsEnabled(unsigned id) const;
  bool IsChecked(unsigned id) const;
  std::u16string ItemText(unsigned id) const;
  // The items top to bottom, one a line, as built (access keys kept): "id
  // text", "-" for a separator, "text {" ... "}" around a sub-menu's items.
  std::u16string Outline() const;
  // The menu that TrackPopup shows at the moment (the innermost, when one
  // opens from another's command), or null.
  static const Menu* Shown();

 private:
  wxMenu* menu_;
  std::vector<std::unique_ptr<Menu>> sub_menus_;
  std::vector<unsigned> ids_;
};

}  // namespace platform::ui
