// The balloon's icon as the toolkit's notifications take it.
#include "platform/ui/desktop/BalloonFlags.h"

#include <gtest/gtest.h>
#include <wx/notifmsg.h>

#include <string>

#include "platform/ui/testing/VirtualDisplay.h"

namespace platform::ui {
namespace {

std::string last_assert;
void RecordAssert(const wxString&, int, const wxString&, const wxString&, const wxString& message) {
  last_assert = message.utf8_string();
}

class BalloonFlagsTest : public testing::WindowTest {};

// Each icon gives flags the toolkit accepts when it shows the notification;
// "none" has no icon of the toolkit's own and shows the information icon.
TEST_F(BalloonFlagsTest, EveryIconIsAcceptedAndNoneShowsNone) {
  const struct {
    TrayIcon::BalloonIcon icon;
    int icon_bits;
  } kCases[] = {
      {TrayIcon::BalloonIcon::kNone, wxICON_INFORMATION},
      {TrayIcon::BalloonIcon::kInformation, wxICON_INFORMATION},
      {TrayIcon::BalloonIcon::kWarning, wxICON_WARNING},
      {TrayIcon::BalloonIcon::kError, wxICON_ERROR},
  };
  const wxAssertHandler_t previous = wxSetAssertHandler(RecordAssert);
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.icon));
    last_assert.clear();
    const int flags = BalloonFlags(c.icon);
    EXPECT_EQ(flags & wxICON_MASK, c.icon_bits);
    wxNotificationMessage message("Velmora", "text", nullptr, flags);
    message.Show(wxNotificationMessage::Timeout_Auto);
    EXPECT_EQ(last_assert, "");
    message.Close();
  }
  wxSetAssertHandler(previous);
}

}  // namespace
}  // namespace platform::ui
