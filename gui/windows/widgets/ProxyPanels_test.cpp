/*
 * Checks the layout, type selection and enabling of the two proxy panels. The first tests run
 * without windows: a fixed label size makes the expected coordinates simple sums, and InitChildren
 * followed by SetRect is enough to place the children. The later tests create the panels in a
 * frame, because the HTTP default, the click handling and the inner edit windows come only with
 * creation.
 */
#include <gtest/gtest.h>

#include "gui/windows/Fonts.h"
#include "gui/windows/widgets/ProxyPanels.h"
#include "gui/windows/widgets/testing/WidgetTesting.h"

namespace {

using namespace widgets_testing;

// Every text 150 pixels wide and 19 high: the server label of the worked
// example.
class LabelMeasurer : public platform::ui::TextMeasurer {
 public:
  CSize Measure(std::u16string_view text, const platform::ui::FontSpec&) const override {
    // The font is ignored, so the coordinates do not depend on it; an empty text has no width but
    // keeps its line height.
    return {text.empty() ? 0 : 150, 19};
  }
  int LineHeight(const platform::ui::FontSpec&) const override { return 19; }
};

class ProxyPanelsTest : public HeadlessWidgetTest {
 protected:
  void SetUp() override {
    HeadlessWidgetTest::SetUp();
    // Replaces a shared measurer, so the old one is kept and TearDown puts it back before the base
    // class cleans up.
    previous_ = SetFontMeasurer(std::make_shared<LabelMeasurer>());
  }
  void TearDown() override {
    SetFontMeasurer(previous_);
    HeadlessWidgetTest::TearDown();
  }
  std::shared_ptr<platform::ui::TextMeasurer> previous_;
};

TEST_F(ProxyPanelsTest, ServerPanelPlacesPortAndHostBesideTheLabel) {
  CMWProxySettings panel;
  // Must precede SetRect, whose layout reads the label texts and edit sizes set here.
  panel.InitChildren();
  panel.SetRect({0, 0, 400, 120});
  EXPECT_EQ(panel.ServerLabel().GetPosition(), (CPoint{20, 25}));
  // 400 - 75 - 20.
  EXPECT_EQ(panel.PortEdit().GetPosition().x, 305);
  // Label start 20, its width 150 and a gap of 20.
  EXPECT_EQ(panel.HostEdit().GetPosition().x, 190);
  EXPECT_EQ(panel.HostEdit().GetPosition().x + panel.HostEdit().GetSize().cx, 295);
  // Centred on the 19-pixel label: 25 - (23 - 19) / 2.
  EXPECT_EQ(panel.PortEdit().GetPosition().y, 23);
  EXPECT_EQ(panel.HostEdit().GetPosition().y, 23);
  const int radio_y = panel.Radio(0).GetPosition().y;
  EXPECT_EQ(panel.Radio(0).GetPosition().x, 190);
  // A button's width depends on its image as well as its caption, so the expected places are built
  // from the actual sizes.
  EXPECT_EQ(panel.Radio(1).GetPosition().x, 190 + panel.Radio(0).GetSize().cx + 20);
  EXPECT_EQ(panel.Radio(2).GetPosition().x, panel.Radio(1).GetPosition().x + panel.Radio(1).GetSize().cx + 20);
  EXPECT_EQ(panel.Radio(1).GetPosition().y, radio_y);
}

TEST_F(ProxyPanelsTest, LoginPanelSizesBothEditsFromTheWiderLabel) {
  CMWProxyAuth panel;
  panel.InitChildren();
  panel.SetRect({0, 0, 400, 120});
  EXPECT_EQ(panel.UserLabel().GetPosition(), (CPoint{20, 25}));
  EXPECT_EQ(panel.PasswordLabel().GetPosition(), (CPoint{20, 25 + 19 + 25}));
  const CSize edit{400 - 150 - 40 - 20, 23};
  EXPECT_EQ(panel.UserEdit().GetSize(), edit);
  EXPECT_EQ(panel.PasswordEdit().GetSize(), edit);
  EXPECT_EQ(panel.UserEdit().GetPosition(), (CPoint{400 - edit.cx - 20, 23}));
  // The second label is at 69, and centring the 23-pixel edit on its 19 pixels moves it up by 2,
  // to 67.
  EXPECT_EQ(panel.PasswordEdit().GetPosition(), (CPoint{400 - edit.cx - 20, 67}));
}

TEST_F(ProxyPanelsTest, UnknownTypeKeepsTheCheckedRadio) {
  CMWProxySettings panel;
  panel.InitChildren();
  // HTTP becomes the default only in CreateChildren, which has not run here.
  EXPECT_EQ(panel.GetProxyType(), "none");
  panel.SetValues("socks5", "", "");
  EXPECT_EQ(panel.GetProxyType(), "socks5");
  panel.SetValues("none", "", "");
  EXPECT_EQ(panel.GetProxyType(), "socks5");
  panel.SetValues("socks4", "", "");
  EXPECT_EQ(panel.GetProxyType(), "socks4");
}

}  // namespace

#include "gui/windows/WindowMessages.h"
#include "gui/windows/widgets/testing/WindowFixture.h"

namespace {

using namespace widgets_testing;

class ProxyPanelWindowsTest : public WidgetWindowTest {};

TEST_F(ProxyPanelWindowsTest, RadioClickSwitchesTheTypeAndTellsThePage) {
  CMWProxySettings panel;
  ASSERT_TRUE(panel.Create({0, 0, 400, 120}, &frame_));
  EXPECT_EQ(panel.GetWindowText(), u"MWProxySettings");
  EXPECT_EQ(panel.GetProxyType(), "http") << "HTTP right after creation";
  // "none" must leave HTTP checked while host and port still change; the spaces around the host
  // are gone when it is read back.
  panel.SetValues("none", "  proxy.velmora.example  ", "3128");
  EXPECT_EQ(panel.GetProxyType(), "http");
  EXPECT_EQ(panel.GetHost(), "proxy.velmora.example");
  EXPECT_EQ(panel.GetPort(), "3128");
  // The click needs the button's place on screen, so wait until it has one.
  ASSERT_TRUE(Pump([&] { return panel.Radio(2).GetScreenRect().Width() > 0; }));
  input_.MoveTo(panel.Radio(2), {3, 3});
  input_.LeftDown();
  input_.LeftUp();
  ASSERT_TRUE(Pump([&] { return frame_.Count(UWM_PROXY_CHANGED, 0) == 1; }));
  EXPECT_EQ(panel.GetProxyType(), "socks5");
  // Cleared by the panel's own command handler, which has run by the time the frame has its
  // message.
  EXPECT_FALSE(panel.Radio(0).IsChecked());
}

TEST_F(ProxyPanelWindowsTest, DisablingThePasswordPartLeavesTheUserPart) {
  CMWProxyAuth panel;
  ASSERT_TRUE(panel.Create({0, 130, 400, 250}, &frame_));
  panel.SetValues(" user ", "secret");
  EXPECT_EQ(panel.GetUser(), "user");
  panel.SetEnable(true, false);
  EXPECT_TRUE(panel.UserEdit().IsEnable());
  EXPECT_FALSE(panel.PasswordEdit().IsEnable());
  // Disabling keeps the inner edit window and only stops it from taking input.
  EXPECT_TRUE(panel.PasswordEdit().Inner().Exists());
  EXPECT_FALSE(panel.PasswordEdit().Inner().IsWindowEnabled());
}

}  // namespace
