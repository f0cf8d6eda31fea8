/*
 * Builds the table that says how each picture of the client is composed, as data: an id, a
 * description and a stack of layers, with no pixels drawn here. Small helpers make single layers,
 * others combine them into button looks, and MakeDesigns lists the pictures with them and sorts
 * the result by id. Designs builds that table on its first call and hands out the same one
 * afterwards. The generator looks designs up by id and paints their layers from first to last, so
 * the order inside each layer list decides what covers or cuts what. Positions and sizes are
 * shares of the picture, so one design serves both the 100 % and the 200 % file.
 */
#include "gui/windows/images/PictureDesigns.h"

#include <algorithm>
#include <set>
#include <utility>

namespace pictures {
namespace {

using Layers = std::vector<Layer>;

// The client's colours (0xRRGGBBAA).
constexpr std::uint32_t kBlue = 0x21B9F1FF;       // the menu panel, "Sharing..."
constexpr std::uint32_t kAccent = 0x007AFFFF;     // "Start sharing", links
constexpr std::uint32_t kDarkBlue = 0x0058B8FF;   // pressed blue
constexpr std::uint32_t kLightBlue = 0x5AB4FFFF;  // the add button
constexpr std::uint32_t kRed = 0xBD1A1AFF;        // "Stop sharing", "Disconnect"
constexpr std::uint32_t kAlarm = 0xE0301EFF;      // errors, unread marks
constexpr std::uint32_t kPurple = 0x751DDFFF;     // a connected remote device
constexpr std::uint32_t kGreen = 0x2EB82EFF;      // online
constexpr std::uint32_t kAmber = 0xF5A623FF;      // needs a look
constexpr std::uint32_t kYellow = 0xF2C200FF;     // the invalid page's title
constexpr std::uint32_t kGrey = 0x8E8E93FF;       // waiting, idle
constexpr std::uint32_t kLightGrey = 0xC8C8CCFF;  // avatars, empty states
constexpr std::uint32_t kDisabled = 0xB6ACACFF;   // disabled captions
constexpr std::uint32_t kText = 0x353535FF;       // header texts
constexpr std::uint32_t kBlack = 0x000000FF;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;
// Alpha 0 does not mean "paint nothing": the painter's SetColour turns it into an erase of what
// lies below. The colour bytes are ignored, and a cut has an effect only after the layers it
// should open.
constexpr std::uint32_t kCut = 0x00000000;
// Black at 0x2E of 0xFF, about 18 %; the pressed shade is 0x57, about 34 %.
constexpr std::uint32_t kHoverShade = 0x0000002E;
constexpr std::uint32_t kPressedShade = 0x00000057;

// The same share is taken off each side: Inset(0.1) spans 0.1 to 0.9, so 80 % of the picture. A
// negative share reaches outside, and 0.5 or more would leave no area.
Box Inset(double share) { return {share, share, 1 - share, 1 - share}; }
// Around(0.8, 0.22, 0.16) gives 0.64 to 0.96 across and 0.06 to 0.38 down.
Box Around(double x, double y, double radius) { return {x - radius, y - radius, x + radius, y + radius}; }

// Source and quarter turns keep their defaults here; Symbol fills them in afterwards.
Layer Shape(Layer::Kind kind, std::uint32_t rgba, Box box, double radius = 0, double line = 0, bool dashed = false) {
  Layer layer;
  layer.kind = kind;
  layer.rgba = rgba;
  layer.box = box;
  layer.radius = radius;
  layer.line = line;
  layer.dashed = dashed;
  return layer;
}
// The default box is the whole picture. The painter centres the disc in the box and takes the
// shorter side as its diameter, so it stays round in a picture that is not square.
Layer Disc(std::uint32_t rgba, Box box = {}) { return Shape(Layer::Kind::kDisc, rgba, box); }
// Fills its whole box, so it is a rectangle where the box is one. Radius 0 gives sharp corners;
// the painter caps larger values at half the shorter side.
Layer Square(std::uint32_t rgba, Box box = {}, double radius = 0.2) {
  return Shape(Layer::Kind::kSquare, rgba, box, radius);
}
// The line is a share of the box's shorter side, rounded to whole pixels and at least one, and it
// is stroked inside the box, so a thicker line grows inwards.
Layer Ring(std::uint32_t rgba, double line, Box box = {}, bool dashed = false) {
  return Shape(Layer::Kind::kRing, rgba, box, 0, line, dashed);
}
// The corner radius is fixed at 0.2, the same share as the default of Square, so that a frame fits
// a square drawn on the same box.
Layer Frame(std::uint32_t rgba, double line, Box box = {}, bool dashed = false) {
  return Shape(Layer::Kind::kFrame, rgba, box, 0.2, line, dashed);
}
// The painter fits the SVG into the box with its proportions kept and uses just its alpha, so the
// colours inside the file do not matter.
Layer Symbol(std::string source, std::uint32_t rgba, Box box = Inset(0.1), int quarter_turns = 0) {
  Layer layer = Shape(Layer::Kind::kSymbol, rgba, box);
  layer.source = std::move(source);
  layer.quarter_turns = quarter_turns;
  return layer;
}

// Layers are painted in list order, so the new one has to go in at the front to lie beneath the
// rest. Both arguments are taken by value; a caller's list that is not moved in stays as it was.
Layers Behind(Layer back, Layers front) {
  front.insert(front.begin(), std::move(back));
  return front;
}
// The hover and pressed looks of a button put a translucent dark rounded
// square behind its symbol, a smaller and darker one when pressed.
Layers Hovered(Layers symbol) { return Behind(Square(kHoverShade, Inset(0.02), 0.22), std::move(symbol)); }
// Only the plate shrinks, from 96 % of the picture on hover to 80 % here; the symbol keeps its
// size and place.
Layers Pressed(Layers symbol) { return Behind(Square(kPressedShade, Inset(0.1), 0.22), std::move(symbol)); }
// A disabled symbol is grey and drawn smaller, so it reads as unavailable
// on any background.
Layer Disabled(std::string source, double inset) { return Symbol(std::move(source), kDisabled, Inset(inset)); }

// The device classes in the order of their ids (the large set from 1020,
// the small set from 1004).
const std::pair<const char*, const char*> kClasses[] = {
    {"a USB device of another class", "adwaita:devices/media-removable-symbolic"},
    {"an audio device (loudspeaker)", "adwaita:devices/audio-speakers-symbolic"},
    {"a communications device (modem)", "adwaita:devices/modem-symbolic"},
    {"a human interface device (keyboard)", "adwaita:devices/input-keyboard-symbolic"},
    {"a physical interface device (game controller)", "adwaita:devices/input-gaming-symbolic"},
    {"an imaging device (camera)", "adwaita:devices/camera-photo-symbolic"},
    {"a printer", "adwaita:devices/printer-symbolic"},
    {"a mass storage device (USB disk)", "adwaita:devices/drive-harddisk-usb-symbolic"},
    {"a smart card reader", "adwaita:devices/auth-smartcard-symbolic"},
    {"a content security device (padlock)", "adwaita:status/channel-secure-symbolic"},
    {"a video device (web camera)", "adwaita:devices/camera-web-symbolic"},
    {"a personal healthcare device (heart)", "adwaita:emblems/emblem-favorite-symbolic"},
    {"an audio/video device (screen)", "adwaita:devices/tv-symbolic"},
    {"a diagnostic device (terminal)", "adwaita:legacy/utilities-terminal-symbolic"},
    {"a wireless controller (Bluetooth)", "adwaita:devices/bluetooth-symbolic"},
    {"a wireless controller (wireless network)", "adwaita:devices/network-wireless-symbolic"},
};

// In these sources the prefix picks one of the generator's two SVG folders and the rest is the
// path below it without ".svg". A name whose file does not load stops the generator with an error.
constexpr char kUsb[] = "own:usb-symbol";
constexpr char kStick[] = "own:usb-stick";
constexpr char kChat[] = "own:chat-bubble";
constexpr char kBolt[] = "own:lightning";
constexpr char kArc[] = "own:turning-arc";
constexpr char kMark[] = "own:exclamation";
constexpr char kUnplug[] = "own:unplug";
constexpr char kWordmark[] = "own:wordmark";
constexpr char kCheck[] = "adwaita:actions/object-select-symbolic";
constexpr char kPlus[] = "adwaita:actions/list-add-symbolic";
constexpr char kCross[] = "adwaita:ui/window-close-symbolic";
constexpr char kDots[] = "adwaita:actions/view-more-horizontal-symbolic";
constexpr char kPerson[] = "adwaita:status/avatar-default-symbolic";
constexpr char kPeople[] = "adwaita:legacy/system-users-symbolic";
constexpr char kShare[] = "adwaita:emblems/emblem-shared-symbolic";

// The product's mark: the USB symbol on a blue rounded square.
Layers Logo() { return {Square(kBlue, {}, 0.22), Symbol(kUsb, kWhite, Inset(0.18))}; }

// A chat bubble's corner: the bubble's quarter disc on the list's ground.
Layers BubbleCorner(unsigned corner, std::uint32_t bubble) {
  // Corners count 0 top left, 1 top right, 2 bottom left, 3 bottom right: the low bit means right,
  // the next one bottom. The disc's box is twice the picture's size. For corner 0 it spans 0 to 2
  // both ways, so its centre is the picture's bottom right corner and the ground stays visible at
  // the top left; for corner 3 it spans -1 to 1 and the ground shows at the bottom right.
  const double left = corner % 2 == 0 ? 0 : -1;
  const double top = corner < 2 ? 0 : -1;
  // Radius 0 lets the ground fill the picture right into its corners.
  return {Square(0xEBEFF3FF, {}, 0), Disc(bubble, {left, top, left + 2, top + 2})};
}

// A menu panel button's symbol in its three looks: normal, pressed, hover.
std::vector<Layers> MenuLooks(const Layers& symbol) { return {symbol, Pressed(symbol), Hovered(symbol)}; }

// Designs may be added in whatever order reads best, because the list is sorted at the end. Each
// id must be added exactly once: a missing one makes the generator fail when its image table asks
// for it, and with two of the same id the lookup would use whichever the sort put first.
std::vector<Design> MakeDesigns() {
  std::vector<Design> designs;
  auto add = [&designs](unsigned id, std::string shows, Layers layers) {
    designs.push_back({id, std::move(shows), std::move(layers)});
  };
  // Both ends of the range count, so a single id is written as first equal to last. Each id gets
  // its own copy of the layers, which keeps the list free of gaps.
  auto unused = [&add](unsigned first, unsigned last, const char* what, const Layers& layers) {
    for (unsigned id = first; id <= last; ++id) add(id, std::string(what) + " (not shown by the client)", layers);
  };
  add(1000, "the product's mark, large (About box)", Logo());
  add(1001, "the product's name beside its mark", {Symbol(kWordmark, kBlue, Inset(0.04))});
  unused(1002, 1003, "the product's mark", Logo());
  // The share dialog shows this one for a serial port and for a USB device
  // of a class without a picture of its own alike: both symbols.
  add(1004, "a device: a USB stick beside a serial port (share dialog: a serial port, or a USB device of another class)",
      {Symbol(kStick, kText, {0.1, 0.26, 0.46, 0.74}), Symbol("own:serial-port", kText, {0.46, 0.3, 0.92, 0.7})});
  // Starts at 1 because id 1004, for class 0, has its own design above; class 1 is 1005 and class
  // 15 is 1019. The bound of 16 in this loop and the next must match the number of entries in
  // kClasses.
  for (unsigned k = 1; k < 16; ++k) {
    add(1004 + k, std::string(kClasses[k].first) + ", small (share dialog)",
        {Symbol(kClasses[k].second, kText, Inset(0.24))});
  }
  // The same symbols under ids 1020 to 1035, here 72 % of the picture wide instead of 52 %.
  for (unsigned k = 0; k < 16; ++k) {
    add(1020 + k, std::string(kClasses[k].first) + " (device rows)", {Symbol(kClasses[k].second, kText, Inset(0.14))});
  }
  // With an inset of 0.18 the corners of the symbol's box lie about 0.45 from the centre, inside
  // the disc's radius of 0.5, so the person cannot stick out over the edge. An inset below about
  // 0.15 would lose that guarantee.
  add(1036, "the default avatar: a person on a grey disc",
      {Disc(kLightGrey), Symbol(kPerson, kWhite, Inset(0.18))});
  add(1037, "a small cross (closes a banner)", {Symbol(kCross, kText, Inset(0))});
  unused(1038, 1040, "a cross", {Symbol(kCross, kText, Inset(0.2))});
  // The mark is a hole, so whatever the picture is drawn on shows through it. The square has to
  // come first, or there would be nothing to cut.
  add(1041, "check box, checked: a check mark cut out of a blue square",
      {Square(kAccent, Inset(0.06)), Symbol(kCheck, kCut, Inset(0.18))});
  // Square and frame share one box, and the frame is stroked inside it, so no white shows outside
  // the line.
  add(1042, "check box, unchecked: an empty white square with a grey frame",
      {Square(kWhite, Inset(0.06)), Frame(kGrey, 0.08, Inset(0.06))});
  add(1043, "check box, checked and disabled: a grey check mark in a dashed frame",
      {Frame(kDisabled, 0.08, Inset(0.06), true), Symbol(kCheck, kDisabled, Inset(0.18))});
  add(1044, "check box, unchecked and disabled: an empty dashed frame",
      {Frame(kDisabled, 0.08, Inset(0.06), true)});
  // The ring is cut out of the disc to leave two blue parts. The disc's radius is 0.46; the cut
  // runs from 0.32 inwards by 0.16 of 0.64, about 0.10, so a dot of radius 0.22 remains inside a
  // ring from 0.32 to 0.46, before the line is rounded to whole pixels.
  add(1045, "option, selected: a blue ring around a blue dot",
      {Disc(kAccent, Inset(0.04)), Ring(kCut, 0.16, Inset(0.18))});
  add(1046, "option, not selected: an empty white disc with a grey ring",
      {Disc(kWhite, Inset(0.04)), Ring(kGrey, 0.08, Inset(0.04))});
  add(1047, "option, selected and disabled: a grey dot in a dashed ring",
      {Ring(kDisabled, 0.08, Inset(0.04), true), Disc(kDisabled, Inset(0.32))});
  add(1048, "option, not selected and disabled: an empty dashed ring", {Ring(kDisabled, 0.08, Inset(0.04), true)});
  // A node header shows 1049 for the better of its two online states and
  // the activity log shows it for a success or a notice, 1051 for a loss
  // or a failure: the green dot is the one that reads as all well.
  add(1049, "online, reachable from outside (its external address confirmed), or a success or notice: a green dot",
      {Disc(kGreen, Inset(0.04))});
  // Offline, online and partly online differ in shape as well as colour: a ring, a full dot, and a
  // ring around a dot.
  add(1050, "offline: a grey ring", {Ring(kGrey, 0.17, Inset(0.08))});
  add(1051, "online, its external address not confirmed, or a loss: an amber ring around an amber dot",
      {Ring(kAmber, 0.17, Inset(0.04)), Disc(kAmber, Inset(0.33))});
  // The box is 1.2 times the picture, so the chevron is drawn larger than a full fit and the
  // outermost part of the SVG is cropped.
  add(1052, "fold button, unfolded: a chevron down", {Symbol("adwaita:ui/pan-down-symbolic", kText, Inset(-0.1))});
  add(1053, "fold button, unfolded, on a highlighted header: a white chevron down",
      {Symbol("adwaita:ui/pan-down-symbolic", kWhite, Inset(-0.1))});
  add(1054, "fold button, folded: a chevron right", {Symbol("adwaita:ui/pan-end-symbolic", kText, Inset(-0.1))});
  add(1055, "fold button, folded, on a highlighted header: a white chevron right",
      {Symbol("adwaita:ui/pan-end-symbolic", kWhite, Inset(-0.1))});
  add(1056, "fold button, disabled: a grey dot (nothing to fold)", {Disc(kDisabled, Inset(0.32))});
  add(1057, "an edit field's error: a white exclamation mark on a red disc",
      {Disc(kAlarm, Inset(0.05)), Symbol(kMark, kWhite, Inset(0.2))});
  unused(1058, 1061, "the product's mark", Logo());
  // The box is half as tall again as the picture, so in a flat picture the height does not hold
  // the symbol small. At 12 by 8 pixels the box is 12 by 12, and a square symbol is drawn 12 wide
  // instead of 8; its top and bottom are cropped.
  add(1062, "a small white chevron down (the filter)",
      {Symbol("adwaita:ui/pan-down-symbolic", kWhite, {0, -0.25, 1, 1.25})});
  unused(1063, 1063, "the product's mark", Logo());
  // The throbbers' turning arc, a quarter turn further in each frame; the
  // frame ids run backwards (frame 0 is 1067 and 1071).
  for (int frame = 0; frame < 4; ++frame) {
    // The frame number serves as the count of quarter turns: frame 0 is id 1067 unturned, frame 3
    // is id 1064 turned by 270 degrees. The ring is the arc's blue at alpha 0x40, about a quarter,
    // and stays still.
    add(1067 - frame, "the throbber of the token sign-in, frame " + std::to_string(frame) + ": a blue arc on a faint ring",
        {Ring(0x21B9F140, 0.13, Inset(0.1)), Symbol(kArc, kBlue, Inset(0.02), frame)});
    add(1071 - frame, "the throbber of the e-mail sign-in, frame " + std::to_string(frame) + ": a grey arc on a faint ring",
        {Ring(0x8E8E9340, 0.13, Inset(0.1)), Symbol(kArc, kGrey, Inset(0.02), frame)});
  }
  unused(1072, 1072, "the product's mark", Logo());
  unused(1073, 1073, "the product's name beside its mark", {Symbol(kWordmark, kBlue, Inset(0.04))});
  add(1074, "offline: a white exclamation mark on a red disc inside a thin red ring",
      {Ring(0xD32F2FFF, 0.03, Inset(0.02)), Disc(0xD32F2FFF, Inset(0.1)), Symbol(kMark, kWhite, Inset(0.28))});
  const Layers plane = {Symbol("adwaita:actions/mail-send-symbolic", kAccent, Inset(0.12))};
  add(1075, "send button: the blue send symbol", plane);
  add(1076, "send button, disabled: a small grey send symbol", {Disabled("adwaita:actions/mail-send-symbolic", 0.24)});
  add(1077, "send button, hover: the white send symbol on a blue disc",
      {Disc(kAccent), Symbol("adwaita:actions/mail-send-symbolic", kWhite, Inset(0.22))});
  // The names below must keep the order that BubbleCorner gives its corner numbers. The own bubble
  // takes 1078 to 1081, the other side's 1082 to 1085.
  for (unsigned corner = 0; corner < 4; ++corner) {
    static const char* const kCorners[] = {"top left", "top right", "bottom left", "bottom right"};
    add(1078 + corner, std::string("own chat bubble's corner, ") + kCorners[corner], BubbleCorner(corner, 0xCFD8DDFF));
    add(1082 + corner, std::string("the other side's chat bubble's corner, ") + kCorners[corner],
        BubbleCorner(corner, kWhite));
  }
  const Box bubble = {0.16, 0.16, 0.84, 0.84};
  // Sits over the bubble's top right corner, so it has to follow the bubble in each list.
  const Layer unread = Disc(kAlarm, Around(0.8, 0.22, 0.16));
  add(1086, "chat button: a grey chat bubble", {Symbol(kChat, kGrey, bubble)});
  add(1087, "chat button, hover: a blue chat bubble on a shaded square", Hovered({Symbol(kChat, kAccent, bubble)}));
  add(1088, "chat button, unread messages: a blue chat bubble with a red dot", {Symbol(kChat, kAccent, bubble), unread});
  add(1089, "chat button, unread messages, hover: the bubble and red dot on a shaded square",
      Hovered({Symbol(kChat, kAccent, bubble), unread}));
  add(1090, "chat button, no chat: a small faint chat bubble", {Disabled(kChat, 0.28)});
  unused(1091, 1091, "a cross", {Symbol(kCross, kText, Inset(0.1))});
  unused(1092, 1092, "the product's name beside its mark", {Symbol(kWordmark, kBlue, Inset(0.1))});
  unused(1093, 1093, "a thin grey line", {Square(kLightGrey, {}, 0)});
  // Four tiles with transparent gaps of 0.04 between them, and one symbol across all four, painted
  // last so that it also bridges the gaps.
  add(1094, "offline panel: the USB symbol on blue tiles",
      {Square(kBlue, {0.04, 0.12, 0.48, 0.5}, 0.18), Square(kBlue, {0.52, 0.12, 0.96, 0.5}, 0.18),
       Square(kBlue, {0.04, 0.54, 0.48, 0.92}, 0.18), Square(kBlue, {0.52, 0.54, 0.96, 0.92}, 0.18),
       Symbol(kUsb, kWhite, {0.1, 0.14, 0.9, 0.9})});
  unused(1095, 1095, "a person", {Symbol(kPerson, kGrey)});
  const char* const back = "adwaita:actions/go-previous-symbolic";
  add(1096, "back button: a blue arrow left", {Symbol(back, kAccent, Inset(0.2))});
  add(1097, "back button, pressed: a white arrow left on a blue disc", {Disc(kAccent), Symbol(back, kWhite, Inset(0.24))});
  add(1098, "back button, hover: a blue arrow left in a blue ring",
      {Ring(kAccent, 0.06, Inset(0.02)), Symbol(back, kAccent, Inset(0.24))});
  add(1099, "the product's mark (splash and sign-in pages)", Logo());
  add(1100, "the product's name beside its mark, in white (sign-in pages, on their gradient)",
      {Symbol(kWordmark, kWhite, Inset(0))});
  unused(1101, 1103, "a USB stick on a light disc", {Disc(0xE8F6FDFF), Symbol(kStick, kBlue, Inset(0.25))});
  // At this thin share the painter's minimum of one pixel keeps the ring visible in small
  // pictures.
  const Layer empty_ring = Ring(kBlue, 0.025, Inset(0.03), true);
  add(1104, "an empty list's button: a blue plus in a dashed blue ring", {empty_ring, Symbol(kPlus, kBlue, Inset(0.3))});
  unused(1105, 1105, "a white plus on a dark blue disc", {Disc(kDarkBlue), Symbol(kPlus, kWhite, Inset(0.3))});
  add(1106, "an empty list's button, hover: a white plus on a blue disc", {Disc(kBlue), Symbol(kPlus, kWhite, Inset(0.3))});
  add(1107, "add an address: a light blue plus", {Symbol(kPlus, kLightBlue, Inset(0.16))});
  add(1108, "add an address, hover and pressed: a dark blue plus on a shaded square",
      Hovered({Symbol(kPlus, kDarkBlue, Inset(0.16))}));
  add(1109, "add an address, disabled: a small grey plus", {Disabled(kPlus, 0.26)});
  add(1110, "remove an address: a black cross", {Symbol(kCross, kBlack, Inset(0.16))});
  add(1111, "remove an address, hover and pressed: a black cross on a shaded square",
      Hovered({Symbol(kCross, kBlack, Inset(0.16))}));
  add(1112, "remove an address, disabled: a small grey cross", {Disabled(kCross, 0.26)});
  add(1113, "share dialog: the USB stick (drawn over the device picture)", {Symbol(kStick, kBlue, Inset(0.08))});
  add(1114, "share dialog, device unplugged: a grey plug pulled out of its socket",
      {Symbol(kUnplug, kGrey, Inset(0.08))});
  add(1115, "a device row's device: a USB stick", {Symbol(kStick, kBlue, Inset(0.08))});
  add(1116, "a remote device's status: purple arrows to and fro",
      {Symbol("adwaita:status/network-transmit-receive-symbolic", kPurple, Inset(0))});
  add(1117, "a shared local device's status: the blue share symbol", {Symbol(kShare, kBlue, Inset(0))});
  // The people fill the upper left 80 %, which leaves the lower right for the chevron. The list
  // holds one layer, reused below as people[0].
  const Layers people = {Symbol(kPeople, kGrey, {0, 0.05, 0.8, 0.85})};
  // Half the picture's size, pushed 0.05 past the right edge, and overlapping the people's lower
  // right part, so it is painted after them.
  const Layer closed = Symbol("adwaita:ui/pan-down-symbolic", kGrey, {0.55, 0.5, 1.05, 1});
  const Layer open = Symbol("adwaita:ui/pan-up-symbolic", kAccent, {0.55, 0.5, 1.05, 1});
  add(1118, "invitations, closed: people with a chevron down", {people[0], closed});
  add(1119, "invitations, closed, hover: people with a chevron down on a shaded square", Hovered({people[0], closed}));
  add(1120, "invitations, open: blue people with a chevron up",
      {Symbol(kPeople, kAccent, {0, 0.05, 0.8, 0.85}), open});
  add(1121, "invitations, open, hover: blue people with a chevron up on a shaded square",
      Hovered({Symbol(kPeople, kAccent, {0, 0.05, 0.8, 0.85}), open}));
  // The ring lies on the disc's rim. The unplugged picture below uses the same ring box and line,
  // so the outline keeps its size when the two are exchanged.
  add(1122, "share dialog: the device picture's light blue disc", {Disc(0xE8F6FDFF), Ring(kBlue, 0.02, Inset(0.01))});
  add(1123, "share dialog, device unplugged: a grey dashed ring", {Ring(kLightGrey, 0.02, Inset(0.01), true)});
  add(1124, "a person in a grey circle (no connection)", {Disc(kLightGrey), Symbol(kPerson, kWhite, Inset(0.2))});
  // Alpha 0x99 is 60 % of the light grey used for the ring.
  add(1125, "the person faded in a dashed ring (rejected)",
      {Ring(kLightGrey, 0.08, Inset(0.04), true), Symbol(kPerson, 0xC8C8CC99, Inset(0.2))});
  // The order matters: the cut of radius 0.22 must come after the person and before the green dot
  // of radius 0.15. It leaves a transparent band of 0.07 around the dot, which keeps it apart from
  // the avatar on any ground.
  add(1126, "the person with a green dot (connected)",
      {Disc(kLightGrey), Symbol(kPerson, kWhite, Inset(0.2)), Disc(kCut, Around(0.8, 0.8, 0.22)),
       Disc(kGreen, Around(0.8, 0.8, 0.15))});
  add(1127, "the person as an outline (no connections yet)",
      {Ring(kGrey, 0.07, Inset(0.04)), Symbol(kPerson, kGrey, Inset(0.2))});
  const Layers bolt = {Symbol(kBolt, kWhite, Inset(0.16))};
  const Layers busy_bolt = {Symbol(kBolt, kWhite, Inset(0.16)), Disc(kAlarm, Around(0.78, 0.22, 0.14))};
  const Layers gear = {Symbol("adwaita:emblems/emblem-system-symbolic", kWhite, Inset(0.16))};
  const Layers plus = {Symbol(kPlus, kWhite, Inset(0.16))};
  const Layers dots = {Symbol(kDots, kWhite, Inset(0.16))};
  const struct {
    // The columns run normal, pressed, hover, while the ids run normal, hover, pressed; that is
    // why the second number in each row is the highest.
    unsigned normal, pressed, hover;
    const char* what;
    const Layers& symbol;
  } menu[] = {{1128, 1130, 1129, "activity: a white lightning bolt", bolt},
              {1131, 1133, 1132, "activity with entries: a white lightning bolt with a red dot", busy_bolt},
              {1134, 1136, 1135, "options: three white dots", dots},
              {1137, 1139, 1138, "settings: a white gear", gear},
              {1140, 1142, 1141, "share: a white plus", plus}};
  for (const auto& button : menu) {
    // The indexes 0, 1 and 2 below rely on the order in which MenuLooks returns its looks: normal,
    // pressed, hover.
    const std::vector<Layers> looks = MenuLooks(button.symbol);
    add(button.normal, std::string("menu panel, ") + button.what, looks[0]);
    add(button.pressed, std::string("menu panel, pressed, ") + button.what + " on a dark rounded square", looks[1]);
    add(button.hover, std::string("menu panel, hover, ") + button.what + " on a shaded rounded square", looks[2]);
  }
  add(1143, "a line's menu button: three dots in a grey ring",
      {Ring(kGrey, 0.07, Inset(0.04)), Symbol(kDots, kGrey, Inset(0.2))});
  add(1144, "a line's menu button, pressed and hover: three dots on a grey disc",
      {Disc(kLightGrey, Inset(0.02)), Symbol(kDots, kText, Inset(0.2))});
  add(1145, "send an invitation: a blue plus in a blue ring",
      {Ring(kAccent, 0.08, Inset(0.04)), Symbol(kPlus, kAccent, Inset(0.22))});
  add(1146, "send an invitation, pressed and hover: a white plus on a dark blue disc",
      {Disc(kDarkBlue, Inset(0.02)), Symbol(kPlus, kWhite, Inset(0.22))});
  add(1147, "send an invitation, disabled: a grey plus in a dashed ring",
      {Ring(kDisabled, 0.08, Inset(0.04), true), Symbol(kPlus, kDisabled, Inset(0.26))});
  add(1148, "\"Start sharing\": the blue share symbol", {Symbol(kShare, kAccent, Inset(0.12))});
  add(1149, "\"Start sharing\", disabled: a small grey share symbol", {Disabled(kShare, 0.24)});
  // The slash is drawn twice: first as a cut at 1.04 of the picture's size, then in red at 0.88.
  // The larger cut leaves a clear margin along the red line, so it stands out from the symbol of
  // the same colour. Swapping the two would erase the red slash.
  add(1150, "\"Stop sharing\": the red share symbol struck through",
      {Symbol(kShare, kRed, Inset(0.12)), Symbol("own:slash", kCut, Inset(-0.02)), Symbol("own:slash", kRed, Inset(0.06))});
  // The same three steps at a smaller scale: symbol 0.52, cut 0.8, slash 0.64.
  add(1151, "\"Stop sharing\", disabled: a small grey share symbol struck through",
      {Disabled(kShare, 0.24), Symbol("own:slash", kCut, Inset(0.1)), Symbol("own:slash", kDisabled, Inset(0.18))});
  add(1152, "\"Disconnect\": a red plug pulled out of its socket", {Symbol(kUnplug, kRed, Inset(0.08))});
  add(1153, "\"Disconnect\", disabled: a small grey plug pulled out of its socket", {Disabled(kUnplug, 0.2)});
  add(1154, "the product's name beside its mark, in white (menu panel)", {Symbol(kWordmark, kWhite, Inset(0.02))});
  add(1155, "no activity yet: a grey lightning bolt on a light disc",
      {Disc(0xEDEDEFFF), Symbol(kBolt, kLightGrey, Inset(0.22))});
  add(1156, "an error page: a red error sign", {Symbol("adwaita:status/dialog-error-symbolic", kRed, Inset(0.06))});
  // As large as the error sign above, 0.88 of the picture, but moved up by 0.06 to touch the top
  // edge.
  add(1157, "an invalid page: a yellow warning sign",
      {Symbol("adwaita:status/dialog-warning-symbolic", kYellow, {0.06, 0, 0.94, 0.88})});
  // Needed because several loops add ids out of order: the throbber frames count down, the two
  // sets of bubble corners alternate, and pressed menu looks come before hover ones. The sort is
  // not stable, which does not matter while ids are unique.
  std::sort(designs.begin(), designs.end(), [](const Design& a, const Design& b) { return a.id < b.id; });
  return designs;
}

}  // namespace

// The table is built on the first call, once even with several threads, and is not changed
// afterwards. References and pointers into it, such as the one the generator's DesignOf returns,
// stay valid until the program ends.
const std::vector<Design>& Designs() {
  static const std::vector<Design> designs = MakeDesigns();
  return designs;
}

// The sets sort the names and drop repeats: "Stop sharing", with a share symbol and two slashes,
// gives "Adwaita icon theme: emblems/emblem-shared-symbolic; ours: slash".
std::string SourcesOf(const Design& design) {
  std::set<std::string> adwaita, own;
  for (const Layer& layer : design.layers) {
    // Plain shapes have an empty source, which would otherwise end up among our own symbols as an
    // empty name.
    if (layer.kind != Layer::Kind::kSymbol) continue;
    const auto colon = layer.source.find(':');
    (layer.source.compare(0, colon, "adwaita") == 0 ? adwaita : own).insert(layer.source.substr(colon + 1));
  }
  auto join = [](const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  std::string text;
  if (!adwaita.empty()) text = "Adwaita icon theme: " + join(adwaita);
  // The separator appears only if theme names came first. The std::string around "ours: " is
  // required, since two character pointers cannot be added.
  if (!own.empty()) text += (text.empty() ? "" : "; ") + std::string("ours: ") + join(own);
  // Empty means that the design has no symbol layer, as with the green online dot.
  return text.empty() ? "ours: drawn shapes" : text;
}

}  // namespace pictures
