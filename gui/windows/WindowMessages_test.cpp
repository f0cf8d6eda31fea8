/*
 * Checks two sets of constants that are built while the program loads: the numbers of the
 * registered messages and the word tables of the service. The first test looks for numbers that
 * are too low or shared, and for names that register differently a second time. The second looks
 * words up in the tables and compares the translations, including words that must be absent.
 */
#include "gui/windows/WindowMessages.h"

#include <gtest/gtest.h>

#include <set>

#include "gui/windows/ServiceWords.h"

namespace {

TEST(WindowMessages, EveryNameHasItsOwnRegisteredNumber) {
  const unsigned kNumbers[] = {
      UWM_RESTORE_WINDOW,        UWM_CHAT_CALLBACK,        UWM_CHAT_RETRY,           UWM_LIST_DEVICES_SELECTING,
      UWM_ITEM_ERROR_TEST_LINK1, UWM_ITEM_ERROR_TEST_LINK2, UWM_CLICK_SHOW_ALL,      UWM_EDIT_CHANGED,
      UWM_EDIT_FINISHED,         UWM_SPECIAL_CHAR,         UWM_TA_SERVER_VERSION_INFO, UWM_NOTIFY_CHANGE_FOCUS,
      UWM_NOTIFICATION_CHANGED,  UWM_CLICK_PROXY_SETTINGS, UWM_CLICK_SIGN_UP,        UWM_CLICK_LEARN_MORE,
      UWM_EDITBOX_CHANGE_TEXT,   UWM_EDITBOX_ERROR_RESET,  UWM_OFFLINE_DISCONNECT_ALL, UWM_PROXY_CHANGED,
      UWM_FILTER_BTN_CLICK,      UWM_CLICK_CONTACT_SUPPORT,
  };
  // Two messages with the same number would collapse into one entry, and the size would fall below
  // the length of the list. A message left out of the list is not checked.
  std::set<unsigned> distinct;
  for (unsigned number : kNumbers) {
    EXPECT_GE(number, platform::ui::kFirstRegisteredMessage);
    distinct.insert(number);
  }
  EXPECT_EQ(distinct.size(), std::size(kNumbers));
  // Registering a name again, anywhere, gives the number fixed at load.
  EXPECT_EQ(platform::ui::RegisterWindowMessage(kRestoreWindowMessageName), UWM_RESTORE_WINDOW);
  EXPECT_EQ(platform::ui::RegisterWindowMessage(u"CListDevices::OnSelecting"), UWM_LIST_DEVICES_SELECTING);
}

// The same word can mean different things by table: "del" becomes "deleted" for a node status but
// "offline" for device access. Each row therefore names its table.
TEST(ServiceWords, TranslateTheServicesWords) {
  namespace words = tarvo::gui::service_words;
  struct Case {
    const words::Table& table;
    const char* word;
    const char* translation;  // null: no translation
  } const kCases[] = {
      {words::NodeStatus(), "onl", "online"},
      {words::NodeStatus(), "del", "deleted"},
      {words::DeviceAccess(), "lok", "online"},
      {words::DeviceAccess(), "del", "offline"},
      {words::DeviceAccess(), "", nullptr},
      {words::ConnectionState(), "shared", "done"},
      {words::ConnectionState(), "deleted", "aborted"},
      {words::InvitationState(), "accepted", "accepted"},
      {words::DeviceKind(), "ser", "comport"},
      {words::DeviceKind(), "usb", "usbdevice"},
      {words::Compression(), "zlib", "zlib"},
      {words::Compression(), "gzip", nullptr},
      {words::ProxyTypeFromService(), "socks5", "socks5"},
      {words::ProxyTypeToService(), "http", "http"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    const auto found = c.table.find(c.word);
    if (c.translation) {
      ASSERT_NE(found, c.table.end());
      EXPECT_EQ(found->second, c.translation);
    } else {
      EXPECT_EQ(found, c.table.end());
    }
  }
  // The sizes catch an entry added to or lost from these two tables that no row above looks up.
  EXPECT_EQ(words::DeviceAccess().size(), 5u);
  EXPECT_EQ(words::ConnectionState().size(), 6u);
}

}  // namespace
