/*
 * Builds pop-up menus on the toolkit's own, fills in their state from a target window and reports
 * the choice. One table shared by all menus translates between command ids and toolkit ids.
 * TrackPopup refreshes the items through UpdateUi, blocks while the menu is up, then translates
 * the chosen item back and, unless told otherwise, sends it to the target.
 */
#include "platform/ui/window/Menu.h"

#include <wx/menu.h>
#include <wx/window.h>

#include <map>

#include "platform/ui/window/CmdUI.h"
#include "platform/ui/window/NativeText.h"
#include "platform/ui/window/WindowThread.h"
#include "platform/ui/window/Wnd.h"

namespace platform::ui {

namespace {

// The toolkit takes item ids below 0x7FFF only, while the client's command
// ids lie above; each command id gets a toolkit id of its own. Window
// thread only, like every menu.
struct IdMap {
  std::map<unsigned, int> native;
  std::map<int, unsigned> client;
};

IdMap& Ids() {
  static IdMap ids;
  return ids;
}

int NativeId(unsigned id) {
  IdMap& ids = Ids();
  // Numbers follow first use: the first command id gets 1, the next 2. A known id keeps its
  // number, as emplace leaves an existing entry alone. Entries are never removed, so the size
  // never yields a number twice.
  auto [entry, added] = ids.native.emplace(id, static_cast<int>(ids.native.size()) + 1);
  if (added) ids.client[entry->second] = id;
  return entry->second;
}

// The menu on the screen; window thread only.
const Menu* g_shown = nullptr;

unsigned ClientId(int native) {
  const auto entry = Ids().client.find(native);
  // 0 stands for a toolkit id that was never handed out.
  return entry == Ids().client.end() ? 0 : entry->second;
}

}  // namespace

Menu::Menu() : menu_(new wxMenu) {}

Menu::~Menu() {
  // Sub-menus belong to the toolkit's menu once appended; detach them so
  // that each is deleted once, by its own Menu.
  for (auto& sub : sub_menus_) {
    for (wxMenuItem* item : menu_->GetMenuItems()) {
      if (item->GetSubMenu() == sub->menu_) {
        // Remove hands the item back undeleted. Its destructor would delete the sub-menu, so the
        // link is cleared first. The loop must end here, since the list it walks has changed.
        menu_->Remove(item);
        item->SetSubMenu(nullptr);
        delete item;
        break;
      }
    }
  }
  // The sub_menus_ member is destroyed after this body, so the sub-menus go after the outer menu.
  delete menu_;
}

void Menu::AppendItem(unsigned id, std::u16string_view text, MenuItemKind kind) {
  const wxItemKind native_kind = kind == MenuItemKind::kCheck   ? wxITEM_CHECK
                                 : kind == MenuItemKind::kRadio ? wxITEM_RADIO
                                                                : wxITEM_NORMAL;
  menu_->Append(NativeId(id), ToWx(text), wxEmptyString, native_kind);
  // Only command items are listed, so UpdateUi never asks about separators or sub-menu titles.
  ids_.push_back(id);
}

void Menu::AppendSeparator() { menu_->AppendSeparator(); }

void Menu::AppendSubMenu(std::unique_ptr<Menu> sub_menu, std::u16string_view text) {
  // The toolkit's menu now refers to the sub-menu, while sub_menus_ keeps the owner alive; the
  // destructor undoes this double hold.
  menu_->AppendSubMenu(sub_menu->menu_, ToWx(text));
  sub_menus_.push_back(std::move(sub_menu));
}

void Menu::UpdateUi(Wnd& target) {
  for (unsigned id : ids_) {
    CmdUI ui(id);
    const bool handled = target.OnCmdMsg(id, command_code::kUpdateUi, &ui) && ui.Handled();
    wxMenuItem* item = menu_->FindItem(NativeId(id));
    // A handler that answers but says nothing about enabling leaves the item enabled.
    item->Enable(handled ? ui.Enabled().value_or(true) : false);
    // The toolkit allows marks on check and radio items only, so a mark set for a normal item is
    // dropped.
    if (ui.Checked() && item->IsCheckable()) {
      item->Check(*ui.Checked());
    }
    if (ui.Text()) {
      item->SetItemLabel(ToWx(*ui.Text()));
    }
  }
  for (auto& sub : sub_menus_) {
    sub->UpdateUi(target);
  }
}

unsigned Menu::TrackPopup(Wnd& target, Point at, unsigned flags) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!target.Exists()) {
    return 0;
  }
  UpdateUi(target);
  // A command run from one menu may open another; putting the outer one back keeps Shown right
  // after the inner closes.
  const Menu* outer = g_shown;
  g_shown = this;
  const int chosen = target.Native()->GetPopupMenuSelectionFromUser(*menu_, wxPoint(at.x, at.y));
  g_shown = outer;
  if (chosen == wxID_NONE) {
    return 0;
  }
  const unsigned id = ClientId(chosen);
  if (!(flags & tpm::kReturnCmd)) {
    // Sent, not posted: the target has handled the command before TrackPopup returns. The
    // parameter carries the low 16 bits of the id, with code 0.
    target.SendMessage(msg::kCommand, CommandWParam(id, 0), 0);
  }
  return id;
}

const Menu* Menu::Shown() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  return g_shown;
}

// An id in no menu gets a toolkit id here all the same, finds no item and reads as disabled.
bool Menu::IsEnabled(unsigned id) const {
  const wxMenuItem* item = menu_->FindItem(NativeId(id));
  return item && item->IsEnabled();
}

bool Menu::IsChecked(unsigned id) const {
  const wxMenuItem* item = menu_->FindItem(NativeId(id));
  return item && item->IsCheckable() && item->IsChecked();
}

// Gives the label without access keys, unlike Outline; empty when the item is absent.
std::u16string Menu::ItemText(unsigned id) const {
  const wxMenuItem* item = menu_->FindItem(NativeId(id));
  return item ? FromWx(item->GetItemLabelText()) : std::u16string();
}

namespace {

// Calls itself for each sub-menu: "Edit" holding item 5 "Copy" gives the lines "Edit {", "5 Copy"
// and "}". Nested lines are not indented.
void OutlineInto(const wxMenu& menu, std::u16string& out) {
  for (const wxMenuItem* item : menu.GetMenuItems()) {
    if (item->IsSeparator()) {
      out += u"-\n";
    } else if (const wxMenu* sub = item->GetSubMenu()) {
      out += FromWx(item->GetItemLabel()) + u" {\n";
      OutlineInto(*sub, out);
      out += u"}\n";
    } else {
      out += FromWx(wxString::Format("%u ", ClientId(item->GetId()))) + FromWx(item->GetItemLabel()) + u"\n";
    }
  }
}

}  // namespace

std::u16string Menu::Outline() const {
  std::u16string out;
  OutlineInto(*menu_, out);
  return out;
}

}  // namespace platform::ui
