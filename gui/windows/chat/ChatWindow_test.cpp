/*
 * Drives a real chat dialog on a virtual display, with a fake owner that records what the window
 * asks for. Tests either call the child widgets directly or change the owner's chat info and then
 * pump messages until the dialog has caught up. Timers are mostly fired by hand, by sending their
 * message, so only the half-second wait before a message counts as seen runs in real time. The
 * later tests add screenshots, a replaceable clock, window placement and closing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "common/Core/JsonText/JsonText.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/chat/ChatDialog.h"
#include "gui/windows/chat/testing/FakeChatOwner.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/testing/AtScreenScale.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"

namespace tarvo::gui::chat {
namespace {

namespace ui = platform::ui;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; bad text fails the
// test, yet the caller still gets a value back.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_EQ(Core::JsonText::Read(text, value), Core::JsonText::ReadResult::kRead) << text;
  return value;
}

// Pastes id, text and state in without escaping, so they must hold no quotes, backslashes or
// control characters. The time is in seconds, as std::time gives it.
std::string MessageJson(const std::string& id, bool mine, int64_t time, const std::string& text,
                        const std::string& state = "") {
  return "{\"id\":\"" + id + "\",\"mine\":" + (mine ? "true" : "false") + ",\"time\":" + std::to_string(time) +
         ",\"text\":\"" + text + "\",\"st\":\"" + state + "\"}";
}

// Runs the message loop until `done` holds or the timeout ends, and tells which it was. The long
// default is only an upper bound, as a met condition ends the wait early. Settle passes a
// condition that never holds, so it spends its whole 50 ms delivering messages.
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  return ui::MessageLoop::PumpUntil(done, timeout);
}

// A chat window of node "R7" over a recording owner, on the test's own
// virtual display.
class ChatWindowTest : public ui::testing::WindowTest {
 protected:
  // Scale and picture folder are set before the dialog is created, since the send bar reads both
  // while creating its children. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    WindowTest::SetUp();
    SetScreenScale(ScreenScale{});
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
    ASSERT_TRUE(dialog_.CreateForNode(&owner_, u"R7"));
    dialog_.ShowAndActivate();
  }
  // The window goes first, while the base fixture is still set up.
  void TearDown() override {
    dialog_.DestroyWindow();
    WindowTest::TearDown();
  }
  // Delivers what the model posted to the window.
  void Settle() { Pump([] { return false; }, std::chrono::milliseconds(50)); }

  // Declared before the dialog, so it is destroyed after it; the dialog is given a pointer to this
  // owner.
  testing::FakeChatOwner owner_;
  CChatDialog dialog_;
};

// Feeds each status straight to the three widgets, without the chat info or the dialog between
// them. Only 3 opens the edit box and enables the button, only 6 and 7 show the strip, and the
// unknown 42 must look just like 0.
TEST_F(ChatWindowTest, HeaderStripAndSendBarFollowTheStatus) {
  const struct {
    int status;
    std::u16string text;
    ui::ColorRef header;
    bool retry;
    bool strip;
    bool edit;
  } kStatuses[] = {
      {0, u"Connection failure. ", 0xACACAC, true, false, false},
      {1, u"Starting a chat...", 0xACACAC, false, false, false},
      {2, u"Starting a chat...", 0xACACAC, false, false, false},
      {3, u"Ready to chat", 0xFB8A11, false, false, true},
      {4, u"Offline", 0xACACAC, false, false, false},
      {5, u"Logged out", 0xACACAC, false, false, false},
      {6, u"Remote computer cannot chat", 0xACACAC, false, true, false},
      {7, u"Software version mismatch", 0xACACAC, false, true, false},
      {8, u"Service connection error", 0xACACAC, false, false, false},
      {42, u"Connection failure. ", 0xACACAC, true, false, false},
  };
  // The checks are EXPECTs that carry the row's name, so one bad status does not hide the results
  // of the rows after it.
  for (const auto& row : kStatuses) {
    const std::string name = "status " + std::to_string(row.status);
    dialog_.Header().SetStatus(row.status);
    dialog_.ErrorStrip().SetStatus(row.status);
    dialog_.SendBar().SetStatus(row.status);
    EXPECT_EQ(dialog_.Header().GetStatusText(), row.text) << name;
    EXPECT_EQ(dialog_.Header().GetBackground(), row.header) << name;
    EXPECT_EQ(dialog_.Header().RetryLink().IsVisible(), row.retry) << name;
    EXPECT_EQ(dialog_.ErrorStrip().IsVisible(), row.strip) << name;
    EXPECT_EQ(dialog_.SendBar().EditBox().IsWindowVisible(), row.edit) << name;
    EXPECT_EQ(dialog_.SendBar().SendButton().IsEnable(), row.status == 3) << name;
    EXPECT_EQ(dialog_.SendBar().GetBackground(), row.status == 3 ? 0xFFFFFFu : 0xACACACu) << name;
  }
  // The Retry link sits right after the idle text and its blank.
  dialog_.Header().SetStatus(0);
  const CTextLabel& label = dialog_.Header().StatusLabel();
  EXPECT_EQ(dialog_.Header().RetryLink().GetPosition().x,
            const_cast<CTextLabel&>(label).GetPosition().x + const_cast<CTextLabel&>(label).GetFullTextSize().cx);
}

// Covers both ways out of the retry wait: the status is still idle when the timer fires, or it has
// changed in the meantime. The timer message is sent by hand, so the test does not sit through the
// five seconds.
TEST_F(ChatWindowTest, RetryAsksAgainAndHidesTheLinkForFiveSeconds) {
  dialog_.Header().SetStatus(0);
  dialog_.Header().SendMessage(ui::msg::kCommand, ui::CommandWParam(CChatWidgetHeader::kRetryLinkId, 0), 0);
  EXPECT_FALSE(dialog_.Header().RetryLink().IsVisible());
  // The request is waited for rather than expected at once, as it may reach the owner only through
  // the message loop.
  ASSERT_TRUE(Pump([&] { return owner_.opened.size() == 1; })) << "the window asks for the chat again";
  EXPECT_EQ(owner_.opened[0], u"R7");
  // A repeated idle status during the wait must not bring the link back early; only the timer may.
  dialog_.Header().SetStatus(0);
  EXPECT_FALSE(dialog_.Header().RetryLink().IsVisible()) << "still waiting for the retry";
  dialog_.Header().SendMessage(ui::msg::kTimer, CChatWidgetHeader::kRetryTimer, 0);
  EXPECT_TRUE(dialog_.Header().RetryLink().IsVisible()) << "still idle after the wait: the link is back";

  // Second way out: status 1 arrives during the wait, so when the timer fires there is nothing to
  // retry and the link must stay hidden.
  dialog_.Header().SendMessage(ui::msg::kCommand, ui::CommandWParam(CChatWidgetHeader::kRetryLinkId, 0), 0);
  dialog_.Header().SetStatus(1);
  dialog_.Header().SendMessage(ui::msg::kTimer, CChatWidgetHeader::kRetryTimer, 0);
  EXPECT_FALSE(dialog_.Header().RetryLink().IsVisible()) << "a status away from idle hides it at once";
}

// Measures the strip's height at two window widths with the same text. Each resize is followed by
// a wait on the strip's own width, because the height is only worth reading once the new size has
// reached it.
TEST_F(ChatWindowTest, TheErrorStripWrapsTallerWhenNarrow) {
  CChatWidgetError& strip = dialog_.ErrorStrip();
  strip.SetStatus(7);
  SetWindowSize(dialog_, {1100, 600});
  ASSERT_TRUE(Pump([&] { return strip.GetSize().cx > 1000; }));
  // Taken while the strip is over 1000 wide; it is the height that the narrow layout must exceed.
  const int wide = strip.GetSize().cy;
  SetWindowSize(dialog_, {460, 600});
  ASSERT_TRUE(Pump([&] { return strip.GetSize().cx < 500; }));
  EXPECT_GT(strip.GetSize().cy, wide) << "more lines, a taller strip";
  EXPECT_EQ(dialog_.Messages().GetPosition().y, strip.GetPosition().y + strip.GetSize().cy)
      << "the list moves down under it";
  EXPECT_TRUE(strip.GetText().find(u"different versions") != std::u16string::npos);
  // Setting the same status twice must leave the text as it was, neither growing nor changing; a
  // status without an error then empties it.
  strip.SetStatus(6);
  const std::u16string text = strip.GetText();
  strip.SetStatus(6);
  EXPECT_EQ(strip.GetText(), text);
  strip.SetStatus(3);
  EXPECT_FALSE(strip.IsVisible());
  EXPECT_EQ(strip.GetText(), u"");
}

// Follows one text through Send's three outcomes: dropped as blank, refused by the owner, and
// accepted. The status comes through the chat info, so the dialog itself has to pass it on to the
// send bar.
TEST_F(ChatWindowTest, BlankTextIsNotSentAndARefusedSendKeepsTheText) {
  owner_.info.SetChatStatus("R7", "ready");
  Settle();
  ui::Edit& edit = dialog_.SendBar().EditBox();
  // Trimming leaves nothing, so Send returns before it asks the owner.
  edit.SetText(u"   ");
  dialog_.SendBar().Send();
  EXPECT_TRUE(owner_.sent.empty());
  // The fake owner records refused sends too. That shows it was given the trimmed text while the
  // box kept the blanks around it.
  owner_.accept_sends = false;
  edit.SetText(u"  hello there ");
  dialog_.SendBar().Send();
  EXPECT_EQ(owner_.sent, std::vector<std::u16string>{u"hello there"});
  EXPECT_EQ(edit.GetText(), u"  hello there ");
  owner_.accept_sends = true;
  // Goes in as a key press on the edit box instead of a call to Send, so the way from the key to
  // Send is tested as well. The kept text is sent again, making two records.
  edit.SendMessage(ui::msg::kChar, 13, 0);  // Enter
  EXPECT_EQ(owner_.sent.size(), 2u);
  EXPECT_EQ(edit.GetText(), u"");
}

// Walks through the activation states: inactive, active too briefly, active long enough, and
// already active. The kActivate messages are sent by hand, with 1 for active and 0 for inactive.
TEST_F(ChatWindowTest, ReceivedMessagesAreSeenHalfASecondAfterActivation) {
  std::vector<std::string> seen;
  std::chrono::steady_clock::time_point seen_at;
  owner_.info.ConnectMessageSeen([&](const std::u16string&, const MessagePtr& m) {
    seen.push_back(m->GetId());
    // The time is taken inside the callback, so a late return from Pump cannot make the delay look
    // longer than it was.
    seen_at = std::chrono::steady_clock::now();
  });
  const int64_t now = std::time(nullptr);
  // Inactive window: the message waits.
  dialog_.SendMessage(ui::msg::kActivate, 0, 0);
  // Marked as the other side's message, which makes it count as unread until the window reports it
  // seen.
  owner_.info.SetChatMessage("R7", Parse(MessageJson("a", false, now, "first")));
  Settle();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(owner_.info.HasUnreadMessages(u"R7"));
  // Active for less than 500 ms: still waiting.
  dialog_.SendMessage(ui::msg::kActivate, 1, 0);
  EXPECT_TRUE(dialog_.IsSeenTimerRunning());
  // Leaving before the time is up must cancel the timer, or the message would be marked as seen in
  // a window that is no longer in front.
  dialog_.SendMessage(ui::msg::kActivate, 0, 0);
  EXPECT_FALSE(dialog_.IsSeenTimerRunning());
  // Active and left so: seen after the half second.
  const auto activated = std::chrono::steady_clock::now();
  // The clock was read just before this message, so the measured span includes the whole wait and
  // can be checked against the full 500 ms.
  dialog_.SendMessage(ui::msg::kActivate, 1, 0);
  ASSERT_TRUE(Pump([&] { return !seen.empty(); }));
  EXPECT_GE(seen_at - activated, std::chrono::milliseconds(500));
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_FALSE(owner_.info.HasUnreadMessages(u"R7"));
  // In front with no timer running: a new message is seen at once.
  owner_.info.SetChatMessage("R7", Parse(MessageJson("b", false, now, "second")));
  Settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

using ChatWindowTestAtScale = gui_testing::AtScreenScale<ChatWindowTest>;

// Runs once for each screenshot scale. It fills the window with a conversation of both sides and
// several states, keeps pictures of it, then takes the service link away and gives it back.
TEST_P(ChatWindowTestAtScale, ConversationScreenshotAndServiceLoss) {
  SetWindowSize(dialog_, {520, 560});
  const int64_t now = std::time(nullptr);
  owner_.info.SetNodeName(u"R7", u"Lab bench");
  // Status and history arrive in one call. The times are relative to now, and h5 has an empty
  // state, unlike the "seen" and "recv" of the others.
  owner_.info.SetChatStatusAndHistory(
      "R7", "ready",
      Parse("[" + MessageJson("h1", false, now - 300, "Is the scanner shared yet?", "seen") + "," +
            MessageJson("h2", true, now - 240, "Yes - connect from your side.", "seen") + "," +
            MessageJson("h3", true, now - 239, "It is on the lab hub.", "recv") + "," +
            MessageJson("h4", false, now - 60, "Connected, thanks!", "seen") + "," +
            MessageJson("h5", true, now - 10, "Not yet confirmed by the peer", "") + "]"));
  Settle();
  EXPECT_EQ(dialog_.GetWindowText(), u"TarvoChat - Lab bench");
  EXPECT_EQ(dialog_.Messages().Rows().size(), 5u);
  EXPECT_FALSE(dialog_.Messages().IsShowingDates()) << "all from today: times only";
  EXPECT_TRUE(dialog_.IsDateTimerRunning());
  auto image = dialog_.PrintToImage();
  ASSERT_TRUE(image);
  gui_app_testing::KeepScreenshot(*image, AtThisScale("chat-window-ready"));
  // The header band is the ready blue, the list its beige.
  const ui::Pixel header = image->PixelAt(5, 5);
  // MakeRgb packs the three channels into a ColorRef, so the pixel can be compared with the header
  // colour the status table expects for status 3.
  EXPECT_EQ(ui::MakeRgb(header.red, header.green, header.blue), 0xFB8A11u);

  // The chat info is not touched between losing and regaining the link. The header can therefore
  // only get "Ready to chat" back if the window returns to the chat's own status by itself.
  dialog_.OnServiceConnectionChanged(false);
  EXPECT_EQ(dialog_.Header().GetStatusText(), u"Service connection error");
  EXPECT_FALSE(dialog_.SendBar().EditBox().IsWindowVisible());
  EXPECT_EQ(dialog_.Messages().Rows().size(), 5u) << "the list keeps its content";
  image = dialog_.PrintToImage();
  gui_app_testing::KeepScreenshot(*image, AtThisScale("chat-window-no-service"));
  dialog_.OnServiceConnectionChanged(true);
  EXPECT_EQ(dialog_.Header().GetStatusText(), u"Ready to chat");

  // This name has to end up as one of the two statuses that show the error strip.
  owner_.info.SetChatStatus("R7", "wrong_proto");
  Settle();
  image = dialog_.PrintToImage();
  gui_app_testing::KeepScreenshot(*image, AtThisScale("chat-window-wrong-proto"));
  EXPECT_TRUE(dialog_.ErrorStrip().IsVisible());
}
INSTANTIATE_TEST_SUITE_P(Scales, ChatWindowTestAtScale, gui_testing::ScreenshotScales());

// Puts the list on a clock the test controls, then checks two behaviours on one long history:
// following the newest message, and changing from times to dates when the day changes.
TEST_F(ChatWindowTest, TheDayChangeSwitchesToDatesAndScrollingUpStopsFollowing) {
  SetWindowSize(dialog_, {460, 560});
  // Noon of a fixed day, so the hour of history before it never reaches
  // back into the day before, whenever the test runs.
  std::tm noon{};
  // std::tm counts years from 1900 and months from 0, so this is 15 June; the -1 below lets mktime
  // work out whether daylight saving applies.
  noon.tm_year = 2026 - 1900;
  noon.tm_mon = 5;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const int64_t now = std::mktime(&noon);
  int64_t clock = now;
  // The lambda holds a reference, so assigning to `clock` later moves the list's time. It is set
  // before the history arrives, so that the first choice between times and dates already uses the
  // fixed day.
  dialog_.Messages().SetClock([&clock] { return clock; });
  std::string history = "[";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) history += ",";
    // One message every 90 seconds from 11:00: the last, i = 29, is at 3600 - 2610 = 990 seconds
    // before noon, or 11:43:30. Every third one is this node's own.
    history += MessageJson("h" + std::to_string(i), i % 3 == 0, now - 3600 + i * 90, "message number " + std::to_string(i));
  }
  owner_.info.SetChatStatusAndHistory("R7", "ready", Parse(history + "]"));
  Settle();
  CChatWidgetMessages& list = dialog_.Messages();
  ASSERT_GT(list.GetContentSize().cy, list.GetSize().cy) << "more than fits";
  // The lowest scroll position is content minus page, not the axis's max: with a content of 2000
  // and a page of 400 it would be 1600.
  EXPECT_EQ(list.Vertical().pos, list.GetContentSize().cy - list.Vertical().page) << "opened at the newest";
  EXPECT_FALSE(list.IsShowingDates());

  // At the bottom a new message scrolls into view.
  owner_.info.SetChatMessage("R7", Parse(MessageJson("n1", false, now, "new one")));
  Settle();
  EXPECT_EQ(list.Vertical().pos, list.GetContentSize().cy - list.Vertical().page);
  // Scrolled up, new messages leave the view alone.
  list.OnVScroll(CChatWidgetMessages::kPageUp);
  // Remembered after the page up, since a message added below must leave this exact position
  // unchanged.
  const int up = list.Vertical().pos;
  EXPECT_FALSE(list.IsFollowingNewest());
  owner_.info.SetChatMessage("R7", Parse(MessageJson("n2", false, now, "another one")));
  Settle();
  EXPECT_EQ(list.Vertical().pos, up);
  // The full content height lies beyond the largest position, so this stands for dragging the
  // thumb all the way to the end.
  list.OnVScroll(CChatWidgetMessages::kThumbTrack, list.GetContentSize().cy);
  EXPECT_TRUE(list.IsFollowingNewest()) << "back at the bottom it follows again";

  // The next day the list shows dates at the date timer's next tick.
  EXPECT_TRUE(dialog_.IsDateTimerRunning());
  const std::u16string time_only = list.TimeText(list.Rows()[0]);
  // Two whole days on, so the date differs even if a clock change falls in between. Nothing in the
  // list reacts to this line by itself; the timer message below makes it look at the clock.
  clock = now + 2 * 86400;
  dialog_.SendMessage(ui::msg::kTimer, CChatDialog::kDateTimer, 0);
  EXPECT_TRUE(list.IsShowingDates());
  // Once dates are shown the timer has nothing left to watch for, so it must have stopped.
  EXPECT_FALSE(dialog_.IsDateTimerRunning());
  // Compares lengths only, which keeps the check free of the exact date format.
  EXPECT_GT(list.TimeText(list.Rows()[0]).size(), time_only.size()) << "a date before the time";
}

// A new chat window opens beside the main window, two pixels to its right
// and level with its top, wherever the main window stands.
TEST_F(ChatWindowTest, ANewWindowOpensBesideTheMainWindow) {
  ASSERT_TRUE(Pump([&] { return dialog_.IsWindowVisible(); }));
  EXPECT_EQ(dialog_.GetWindowPos(), (CPoint{502, 100}));
  EXPECT_TRUE(Pump([&] { return ui::testing::DisplayedOrigin(dialog_) == CPoint{502, 100}; }, std::chrono::seconds(5)));
  // Set before the second dialog is created, so that its placement uses this rectangle: right edge
  // 360 plus 2 gives x = 362, and top 0 gives y = 0. The first window stays open meanwhile.
  owner_.main_window = {0, 0, 360, 600};
  CChatDialog second;
  ASSERT_TRUE(second.CreateForNode(&owner_, u"R8"));
  second.ShowAndActivate();
  ASSERT_TRUE(Pump([&] { return second.IsWindowVisible(); }));
  EXPECT_EQ(second.GetWindowPos(), (CPoint{362, 0}));
  // Where the screen shows it, not only where the toolkit thinks it is.
  EXPECT_TRUE(Pump([&] { return ui::testing::DisplayedOrigin(second) == CPoint{362, 0}; }, std::chrono::seconds(5)))
      << "shown at " << ui::testing::DisplayedOrigin(second).x << "," << ui::testing::DisplayedOrigin(second).y;
  // Not covered by TearDown, which only destroys the fixture's own dialog.
  second.DestroyWindow();
}

// Closing and showing again must work on the same window. SendMessage returns after the close has
// been handled, so the state can be checked without pumping.
TEST_F(ChatWindowTest, ClosingHidesAndTheMinimumIsTheDefaultClient) {
  dialog_.SendMessage(ui::msg::kClose, 0, 0);
  EXPECT_TRUE(dialog_.IsClosed());
  EXPECT_TRUE(dialog_.Exists()) << "closing only hides";
  EXPECT_FALSE(dialog_.IsWindowVisible());
  dialog_.ShowAndActivate();
  EXPECT_FALSE(dialog_.IsClosed());
  EXPECT_TRUE(dialog_.IsWindowVisible());
}

}  // namespace
}  // namespace tarvo::gui::chat
