/*
 * Checks the pop-up menus without a user. One test compares the text outline of each menu with the
 * expected commands, texts and order, then destroys the application's menus and looks again. The
 * other passes a recording shell to see which windows ShowPopupMenu raises.
 */
#include "gui/windows/app/AppMenus.h"

#include <gtest/gtest.h>

#include "platform/text/Unicode.h"
#include "platform/ui/testing/RecordingShell.h"
#include "platform/ui/window/Wnd.h"
#include "platform/ui/testing/VirtualDisplay.h"

namespace {

// The part the tray and settings menus share, in the outline's form: id and text for an item, "-"
// for a separator, and a title with braces around the entries of a submenu. The tray case puts its
// "open" line in front.
constexpr char kProductMenu[] =
    "57664 &About\n"
    "32772 &Help && Support\n"
    "32824 &Check for updates\n"
    "-\n"
    "&Preferences... {\n"
    "36887 &Start at system login\n"
    "32840 Proxy settings\n"
    "}\n"
    "32822 &Save internal logs\n"
    "-\n"
    "32808 Log &out\n"
    "-\n"
    "57665 &Quit\n";

class AppMenusTest : public platform::ui::testing::WindowTest {};

// Every menu the client shows by id, item by item as built.
TEST_F(AppMenusTest, MenusHoldTheirCommandsAndTextsInOrder) {
  platform::ui::testing::RecordingShell shell;
  CAppMenus menus(shell);
  menus.PreLoadState();
  menus.BuildPopupMenus();
  const struct {
    unsigned id;
    std::string outline;
  } cases[] = {
      {CAppMenus::kTrayMenu, std::string("36888 &Open Velmora GUI\n") + kProductMenu},
      {CAppMenus::kSettingsMenu, kProductMenu},
      {CAppMenus::kHeaderMenu, "32801 &Edit computer name\n32878 &Open chat\n"},
      {CAppMenus::kHeaderMenu2, "32801 &Edit computer name\n32870 &Remove this computer\n"},
      {CAppMenus::kOptionsMenu, "32879 Unshare All\n32880 Disconnect All\n-\n32881 Clear\n"},
      {CAppMenus::kActivityMenu, "32882 Copy One\n32883 Copy All\n"},
      {CAppMenus::kLocalItemMenu,
       "32782 &Lock\n32783 &Unlock\n-\n32872 &Send invite\n-\n32790 &Disconnect\nChange co&mpression {\n"
       "32834 Best speed compression\n32833 Best size compression\n32832 No compression\n}\n-\n"
       "32779 Change d&evice description\n"},
      {CAppMenus::kRemoteItemMenu,
       "&Connect... {\n32831 Best speed compression\n32830 Best size compression\n32829 No compression\n}\n"
       "32789 &Disconnect\n32854 &Forget connection\n-\n32872 &Send invite\n-\nChange co&mpression {\n"
       "32834 Best speed compression\n32833 Best size compression\n32832 No compression\n}\n"
       "32835 Change serial port &name...\n"},
  };
  // Expected values are written as numbers, so a changed command id fails here even if the menu
  // code still compiles.
  for (const auto& c : cases) {
    // Adds the menu's id to a failure message, since the cases share the same checks.
    SCOPED_TRACE(c.id);
    platform::ui::Menu* menu = menus.Find(c.id);
    // Must be an ASSERT: the next check dereferences the pointer.
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(platform::text::Utf16ToUtf8(menu->Outline()), c.outline);
  }
  EXPECT_EQ(menus.Find(999), nullptr) << "neither built nor registered";

  // Clears only the menus made by BuildPopupMenus, which the next two checks tell apart.
  menus.DestroyPopupMenus();
  EXPECT_EQ(menus.Find(CAppMenus::kTrayMenu), nullptr);
  EXPECT_NE(menus.Find(CAppMenus::kLocalItemMenu), nullptr) << "the item menus stay registered";
}

// A menu's window comes to the front before the menu shows; an id without
// a menu leaves the window where it is.
TEST_F(AppMenusTest, AMenuBringsItsWindowToTheFrontFirst) {
  platform::ui::testing::RecordingShell shell;
  CAppMenus menus(shell);
  // PreLoadState is not needed here, as the tray menu is one of the application's own.
  menus.BuildPopupMenus();
  // Never created, so the menu itself cannot show and wait for a choice.
  platform::ui::Wnd window;
  // The unknown id goes first, while the shell's record is still empty, so a wrongly raised window
  // would show up at once.
  EXPECT_FALSE(menus.ShowPopupMenu(999, {10, 10}, window));
  EXPECT_TRUE(shell.raised.empty());
  EXPECT_TRUE(menus.ShowPopupMenu(CAppMenus::kTrayMenu, {10, 10}, window));
  // Exactly one entry: the successful call raised the window once and the failed one added
  // nothing.
  EXPECT_EQ(shell.raised, std::vector<platform::ui::Wnd*>{&window});
}

}  // namespace
