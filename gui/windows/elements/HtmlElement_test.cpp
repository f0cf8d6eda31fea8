/*
 * Checks the markup, the plain text and the width rules without a window, since all three are
 * computed before the control exists, and then one real click on a link. The window test owns a
 * recording frame as parent: the control is created on it, clicks are sent to the control, and the
 * frame counts the messages that arrive.
 */
#include "gui/windows/elements/HtmlElement.h"

#include <gtest/gtest.h>

#include "platform/ui/testing/RecordingWnd.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"

namespace {

using platform::ui::testing::RecordingWnd;
constexpr unsigned kRetry = platform::ui::msg::kApp + 5;
constexpr char16_t kNbsp[] = u"&nbsp;";

TEST(HtmlElementText, DelimitersBecomeAppLinks) {
  struct Case {
    const char* name;
    std::u16string text;
    bool centred;
    std::u16string html;
    std::u16string plain;
  } const kCases[] = {
      {"the example", u"No connection. [r]Try again[/r]", false,
       std::u16string(u"No connection. <u><a href=\"APP:retry\">Try") + kNbsp + u"again</a></u>",
       u"No connection.  Try again "},
      {"centred", u"[r]Go[/r]", true, u"<center><u><a href=\"APP:retry\">Go</a></u></center>", u" Go "},
      // Only the first pair becomes a link; later ones stay as text.
      {"second pair stays text", u"[r]a[/r] [r]b[/r]", false, u"<u><a href=\"APP:retry\">a</a></u> [r]b[/r]",
       u" a   b "},
      {"end before start is no link", u"[/r]x[r]", false, u"[/r]x[r]", u" x "},
      {"missing end is no link", u"[r]x", false, u"[r]x", u" x"},
      {"empty text is not centred", u"", true, u"", u""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HtmlElement element;
    // The link is registered before the text is set; either order gives the same result, because
    // both calls rebuild everything from the stored text and links.
    element.AddLink(kRetry, u"retry", u"[r]", u"[/r]");
    element.SetText(c.text, c.centred);
    EXPECT_EQ(element.GetHtmlText(), c.html);
    EXPECT_EQ(element.GetPlainText(), c.plain);
  }
}

TEST(HtmlElementText, WidthFollowsTheMaximum) {
  HtmlElement element;
  element.SetFontHeight(14);
  element.SetText(u"Some words", false);
  // The measured width is above 0, so it is cut to the limit, which is still 0.
  EXPECT_EQ(element.GetSize().cx, 0) << "maximum width never set";
  element.SetMaxWidth(400);
  const CSize natural = element.GetSize();
  EXPECT_GT(natural.cx, 20);
  EXPECT_LT(natural.cx, 400);
  element.SetText(u"Some words", true);
  EXPECT_EQ(element.GetSize().cx, 400) << "centred: always the maximum width";
  element.SetMaxWidth(30);
  element.SetText(u"Some words that wrap", false);
  EXPECT_EQ(element.GetSize().cx, 30);
  EXPECT_GT(element.GetSize().cy, natural.cy);
}

class HtmlElementWindowTest : public platform::ui::testing::WindowTest {
 protected:
  void TearDown() override {
    // The frame goes first, while the window environment of the base class still stands.
    frame_.DestroyWindow();
    WindowTest::TearDown();
  }
  RecordingWnd frame_;
};

TEST_F(HtmlElementWindowTest, ClickOnTheLinkDeliversItsMessage) {
  ASSERT_TRUE(frame_.Create(nullptr, {0, 0, 500, 200}, platform::ui::style::kVisible, u"Links"));
  HtmlElement element;
  element.SetFontHeight(14);
  element.SetMaxWidth(400);
  element.SetText(u"No connection. [r]Try again[/r]", false);
  element.SetPosition({10, 10});
  ASSERT_TRUE(element.Create(&frame_, 9));
  // Adding the link now must both rewrite the HTML and hand over the command, as Create ran with
  // no link registered.
  element.AddLink(kRetry, u"retry", u"[r]", u"[/r]");  // after Create: reinstalled
  platform::ui::HtmlStatic* control = element.Control();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->GetHtml(), element.GetHtmlText());
  EXPECT_EQ(control->GetWindowRect(), platform::ui::Rect::FromOriginSize({10, 10}, element.GetSize()));

  const auto rects = control->Text().LinkRects(u"APP:retry");
  ASSERT_EQ(rects.size(), 1u);
  const platform::ui::Point on_link{(rects[0].left + rects[0].right) / 2, (rects[0].top + rects[0].bottom) / 2};
  // A click near the left edge, at the height of the link, hits ordinary text and must not send
  // the message.
  control->SendMessage(platform::ui::msg::kLButtonUp, 0, platform::ui::PointToLParam({2, on_link.y}));
  control->SendMessage(platform::ui::msg::kLButtonUp, 0, platform::ui::PointToLParam(on_link));
  ASSERT_TRUE(platform::ui::MessageLoop::PumpUntil([&] { return frame_.Count(kRetry, 0) == 1; },
                                                   std::chrono::seconds(5)));
  // Pumps for another 50 ms, so that a second message still on its way would be counted before the
  // check for exactly one.
  platform::ui::MessageLoop::PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(frame_.Count(kRetry, 0), 1u) << "the click beside the link delivered nothing";
}

}  // namespace
