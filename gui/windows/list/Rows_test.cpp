// What the rows show, without a window: device status lines, header
// status texts, generated avatars, USB class captions and icons, and the
// scroll arithmetic of the list window.
#include <gtest/gtest.h>

#include "common/Core/Tools.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/BasePlate.h"
#include "gui/windows/list/ScrollAxis.h"
#include "gui/windows/list/items/NodeAvatar.h"
#include "gui/windows/list/items/RowTexts.h"

namespace tarvo::gui {
namespace {

// Lets the tables hold plain narrow literals and makes a failed comparison readable.
std::string Utf8(const std::u16string& text) { return Core::Tools::Utf16StringToUtf8(text); }

// For a local device access alone decides. A remote one with access 1 and no multiconnect reads as
// occupied, even when its own connection is done; in the other remote cases the connection's
// status picks the text, and a status such as "created" reads the same as no connection.
TEST(DeviceRowTest, StatusRule) {
  struct Case {
    const char* what;
    bool local;
    uint8_t access, multi;
    const char* first_status;  // nullptr: no connection
    // A non-empty relay gives the prefix [R], which wins over the [U] of UDP when both are set.
    // The "created" case has a relay too but shows no prefix.
    const char* relay;
    bool udp;
    const char* text;
    platform::ui::ColorRef color;
    bool icon;
  } const kCases[] = {
      {"local, unlocked", true, 1, 0, nullptr, "", false, "Sharing...", 0xF1B921, true},
      {"local, locked", true, 0, 0, nullptr, "", false, "Available to share", 0x938E8E, false},
      {"remote, used by another", false, 1, 0, "done", "", false, "Device is occupied by other node", 0x0000FF, true},
      {"remote, used by another, multi", false, 1, 1, "done", "r1", false, "[R] Device connected", 0xDF1D75, true},
      {"remote, sharing over UDP", false, 0, 0, "sharing", "", true, "[U] Connected, waiting for device...", 0xDF1D75, true},
      {"remote, relayed over UDP", false, 0, 0, "sharing", "r", true, "[R] Connected, waiting for device...", 0xDF1D75,
       true},
      {"remote, reconnecting", false, 0, 0, "reconnecting", "", false, "Reconnecting device...", 0xDF1D75, true},
      {"remote, connecting", false, 0, 0, "connecting", "r", false, "[R] Connecting...", 0x938E8E, false},
      {"remote, disconnecting", false, 0, 0, "disconnecting", "", false, "Disconnecting...", 0x938E8E, false},
      {"remote, aborted", false, 0, 0, "aborted", "", false, "Disconnected", 0x938E8E, false},
      {"remote, other status", false, 0, 0, "created", "r", false, "Available to connect", 0x938E8E, false},
      {"remote, no connection", false, 0, 0, nullptr, "", false, "Available to connect", 0x938E8E, false},
  };
  for (const Case& c : kCases) {
    CUsbInfo device;
    device.isLocal = c.local;
    device.access = c.access;
    device.multiconnect = c.multi;
    if (c.first_status) {
      // Indexing adds the entry, so with a null status the device keeps no connections at all,
      // which is what the last case needs.
      auto& connection = device.connections["1"];
      connection.status = c.first_status;
      connection.redirectorId = c.relay;
      connection.isUdp = c.udp;
    }
    const DeviceStatusLine line = DeviceStatusOf(device);
    EXPECT_EQ(Utf8(line.Text()), c.text) << c.what;
    EXPECT_EQ(line.color, c.color) << c.what;
    EXPECT_EQ(line.active, c.icon) << c.what;
  }
}

TEST(HeaderRowTest, StatusTexts) {
  struct Case {
    const char* what;
    int local;
    // An empty email stands for the own account, counted in devices; any other is counted in
    // invites. The state matters only for an own, non-local header without devices: state 0 then
    // reads "(offline)", while three devices are still counted when offline.
    const char16_t* email;
    int state;
    int devices;
    // With -1 the device count stands in for the invites: one device reads "(1 invite)", but 5
    // devices with 2 invites read "(2 invites)".
    int invites;
    const char* text;
  } const kCases[] = {
      {"own, online, none", 0, u"", 1, 0, -1, "(no devices)"},
      {"own, offline, none", 0, u"", 0, 0, -1, "(offline)"},
      {"local, none", 1, u"", 0, 0, -1, "(no devices)"},
      {"own, one", 0, u"", 1, 1, -1, "(1 device)"},
      {"own, offline, three", 0, u"", 0, 3, -1, "(3 devices)"},
      {"other account, offline, none", 0, u"o@x", 0, 0, -1, "(0 invites)"},
      {"other account, two", 0, u"o@x", 1, 5, 2, "(2 invites)"},
      {"other account, one", 0, u"o@x", 1, 1, -1, "(1 invite)"},
  };
  for (const Case& c : kCases) {
    CSpecialInfoHeader header(u"n", u"name", c.email);
    header.isLocal = c.local;
    header.nodeState = c.state;
    header.deviceCount = c.devices;
    EXPECT_EQ(Utf8(HeaderStatusText(header, c.invites)), c.text) << c.what;
  }
}

TEST(NodeAvatarTest, OneAddressOnePicture) {
  const AvatarPattern a = MakeAvatarPattern("friend@velmora.test");
  const AvatarPattern b = MakeAvatarPattern("friend@velmora.test");
  const AvatarPattern c = MakeAvatarPattern("other@velmora.test");
  EXPECT_EQ(a.background, b.background);
  EXPECT_EQ(a.foreground, b.foreground);
  EXPECT_EQ(0, std::memcmp(a.cells, b.cells, sizeof a.cells));
  // Two addresses may share a color or even the cells, so a difference in one of the three parts
  // is enough.
  EXPECT_TRUE(a.background != c.background || a.foreground != c.foreground ||
              std::memcmp(a.cells, c.cells, sizeof a.cells) != 0);
  for (int row = 0; row < 7; ++row) {
    // The picture is mirrored left to right: columns 0, 1 and 2 equal 6, 5 and 4. Column 3 is the
    // middle and its own mirror, so the loop leaves it out.
    for (int column = 0; column < 3; ++column) EXPECT_EQ(a.cells[column][row], a.cells[6 - column][row]);
  }
  // Find a key whose first four bits choose background 10: it is white.
  for (int i = 0; i < 1000; ++i) {
    const AvatarPattern pattern = MakeAvatarPattern("user" + std::to_string(i) + "@x");
    // Four bits give 16 values, so about one key in 16 should match if they spread evenly; the
    // limit of 1000 turns a background that is never chosen into a failure instead of an endless
    // search.
    if (pattern.background_index != 10) continue;
    EXPECT_EQ(pattern.background, 0xFFFFFFu);
    const auto image = DrawAvatar(pattern, {18, 18}, {2, 2});
    EXPECT_EQ(image->GetSize(), (CSize{18, 18}));
    return;
  }
  FAIL() << "no key chose background 10";
}

// The caption follows the class, with the protocol telling keyboard from mouse, while the icon may
// also depend on subclass and protocol. 1020 is the icon for triples without a picture of their
// own. For 0xEF with subclass 4, protocols 3 and 7 give 1035, while 0 and 8 on either side fall
// back to 1020.
TEST(UsbClassTest, CaptionsAndIcons) {
  struct Case {
    uint8_t usb_class, sub, protocol;
    const char* caption;
    unsigned icon;
  } const kCases[] = {
      {0x03, 0, 0, "Human interface device", 1023}, {0x03, 1, 1, "Human interface device (keyboard)", 1023},
      {0x03, 1, 2, "Human interface device (mouse)", 1023},                  {0xEF, 4, 3, "", 1035},
      {0xEF, 2, 1, "", 1020},                       {0xE0, 1, 3, "Wireless controller", 1020},
      {0xE0, 1, 4, "Wireless controller", 1034},    {0xE0, 2, 2, "Wireless controller", 1035},
      {0x0A, 0, 0, "Communications device", 1022},  {0x00, 0, 0, "", 1020},
      {0x09, 0, 0, "Hub", 1020},                    {0xEF, 4, 7, "", 1035},
      {0xEF, 4, 8, "", 1020},                       {0xEF, 4, 0, "", 1020},
  };
  for (const Case& c : kCases) {
    // Streaming a uint8_t would print a character, so the cast puts the number in the message.
    EXPECT_EQ(Utf8(UsbClassCaption(c.usb_class, c.sub, c.protocol)), c.caption) << int(c.usb_class);
    EXPECT_EQ(DeviceClassImage(c.usb_class, c.sub, c.protocol, false), c.icon) << int(c.usb_class);
    // The last argument switches to a second set of images numbered 16 lower, so 1023 becomes
    // 1007.
    EXPECT_EQ(DeviceClassImage(c.usb_class, c.sub, c.protocol, true), c.icon - 16);
  }
}

// One axis runs through the whole sequence, so each expectation depends on the position left by
// the one before. Update, Step and MoveTo return the old position minus the new one: going from 0
// to 200 gives -200.
TEST(ScrollAxisTest, UpdateStepsAndWheel) {
  ScrollAxis axis;
  EXPECT_EQ(axis.Update(100, 300), 0);
  EXPECT_EQ(axis.page, 100);
  EXPECT_EQ(axis.max, 299);
  EXPECT_EQ(axis.Step(1000, 300), -200) << "scrolling reaches content - client";
  EXPECT_EQ(axis.pos, 200);
  EXPECT_EQ(axis.Update(100, 300), 1) << "a resize limits the position to content - client - 1";
  EXPECT_EQ(axis.pos, 199);
  EXPECT_EQ(axis.Update(400, 300), 199) << "content smaller than the client: back to 0";
  EXPECT_EQ(axis.pos, 0);
  EXPECT_EQ(axis.max, 0);
  // Brings back a range to move in, as the content that fitted left max at 0.
  axis.Update(100, 300);
  // The largest int checks that the target is limited without overflowing; the position ends at
  // 200.
  EXPECT_EQ(axis.MoveTo(0x7FFFFFFF, 300), -200);
  EXPECT_EQ(axis.Step(-500, 300), 200);

  struct Wheel {
    // The results fit notches of 120 times lines divided by 3, with the sign dropped and at least
    // one step: -240 with 3 lines gives 2, while 60 with 3 lines would be a half and gives 1.
    int delta, lines, steps;
  } const kWheel[] = {{120, 3, 1}, {120, 9, 3}, {-240, 3, 2}, {120, 1, 1}, {60, 3, 1}};
  for (const Wheel& w : kWheel) EXPECT_EQ(WheelLineSteps(w.delta, w.lines), w.steps) << w.delta << " " << w.lines;
}

TEST(ScrollAxisTest, BarCodesAndThumb) {
  ScrollAxis axis;
  axis.Update(100, 400);
  axis.pos = 50;
  struct Code {
    // The change is new position minus old, the opposite sign to what Step returns. It is not
    // limited here: a page up from 50 still asks for -100. Thumb codes take the track value as the
    // target, so 10 gives 10 - 50 = -40, and code 7 changes nothing.
    int code, track, change;
  } const kCodes[] = {{scroll_code::kLineUp, 0, -30},        {scroll_code::kLineDown, 0, 30},
                      {scroll_code::kPageUp, 0, -100},       {scroll_code::kPageDown, 0, 100},
                      {scroll_code::kThumbTrack, 10, -40},   {scroll_code::kThumbPosition, 70, 20},
                      {scroll_code::kEndScroll, 70, 0},      {7, 70, 0}};
  for (const Code& c : kCodes) EXPECT_EQ(ScrollCodeChange(axis, c.code, 30, c.track), c.change) << c.code;

  // The thumb on a track of 100 (or 10) pixels: the visible share of the
  // content, never shorter than 16 pixels nor longer than the track.
  struct Thumb {
    // Length is track * page / content, here 100 * 100 / 400 = 25. The start spreads the positions
    // 0 to 300 over the 75 pixels left, rounding down: 150 gives 37. On a track of 10 the thumb
    // fills it all and cannot move, and a page of 0 has no thumb.
    int page, content, pos, track;
    ThumbSpan thumb;
  } const kThumbs[] = {
      {100, 400, 0, 100, {0, 25}},        {100, 400, 300, 100, {75, 25}},   {100, 400, 150, 100, {37, 25}},
      {100, 100000, 0, 100, {0, 16}},     {100, 100000, 99900, 100, {84, 16}},
      {0, 50, 0, 100, {0, 0}},            {100, 400, 300, 10, {0, 10}},
  };
  for (const Thumb& t : kThumbs) {
    const ScrollAxis shown{t.page, t.pos, t.content - 1};
    EXPECT_EQ(ThumbOf(shown, t.content, t.track), t.thumb) << t.content << " at " << t.pos << " on " << t.track;
  }

  // Dragging the thumb's start to a place gives the position that shows it
  // there, within the range.
  const ScrollAxis shown{100, 0, 399};
  // The inverse of the thumb's start: 37 * 300 / 75 = 148. Rounding makes the way back inexact, as
  // position 150 is also shown at 37. Starts of -5 and 200 are limited to the ends, 0 and 300.
  struct Drag {
    int start, position;
  } const kDrags[] = {{0, 0}, {75, 300}, {37, 148}, {38, 152}, {-5, 0}, {200, 300}};
  for (const Drag& d : kDrags) EXPECT_EQ(PositionForThumb(shown, 400, 100, d.start), d.position) << d.start;
  EXPECT_EQ(PositionForThumb(ScrollAxis{}, 50, 100, 20), 0) << "no thumb while the content fits";
}

TEST(LinearSpacerTest, WidthFollowsTheParent) {
  struct Case {
    // A quarter of the parent's width, kept between 50 and 200: 400 gives 100, 100 would give 25
    // and is raised to 50, 1000 would give 250 and is cut to 200.
    int inner, width;
  } const kCases[] = {{400, 100}, {100, 50}, {1000, 200}};
  for (const Case& c : kCases) {
    CHLayout layout;
    auto* spacer = new CHLinearSpacer(50, 200, 0.25f);
    layout.AddItem(spacer, true);
    layout.SetSize({c.inner, 10});
    EXPECT_EQ(spacer->GetSize().cx, c.width) << c.inner;
  }
  // With no parent to take a share of, even the minimum of 50 does not apply.
  EXPECT_EQ(CHLinearSpacer(50, 200, 0.25f).GetSize().cx, 0) << "outside a layout";
}

}  // namespace
}  // namespace tarvo::gui
