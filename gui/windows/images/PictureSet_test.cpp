// The client's drawn picture set: every image id has its picture at both
// scales, the looks of one control differ in shape (not only in colour),
// and the README beside the pictures lists them as drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"

namespace {

// The pictures whose PNG is not of the table's size: the table keeps the
// size that a missing picture's stand-in takes, the picture its own.
struct OwnSize {
  unsigned id;
  CSize at_100;
};
constexpr OwnSize kOwnSizes[] = {{1125, {24, 24}}};

CSize PictureSize(const SImageResource& record) {
  for (const OwnSize& own : kOwnSizes) {
    if (own.id == record.id) return own.at_100;
  }
  return {record.width, record.height};
}

// Every image id loads a real picture of its size at both scales.
TEST(PictureSet, EveryIdHasItsPictureAtBothScales) {
  SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
  for (const int dpi : {96, 192}) {
    SCOPED_TRACE(dpi);
    SetScreenScale(ScreenScale::FromDpi(dpi, dpi));
    CImageCache cache;
    for (const SImageResource& record : ImageTable()) {
      if (record.percent != 100) continue;
      auto image = cache.GetImage(record.id);
      ASSERT_NE(dynamic_cast<CPngElastic*>(image.get()), nullptr) << record.id;
      const int factor = dpi / 96;
      const CSize size = PictureSize(record);
      EXPECT_EQ(image->GetSize(), (CSize{size.cx * factor, size.cy * factor})) << record.id;
    }
  }
  SetScreenScale(ScreenScale{});
  SetPictureFolder({});
}

// The drawn picture of image `id` at `percent`, as the table names its file.
std::shared_ptr<platform::ui::Image> LoadPicture(unsigned id, int percent) {
  for (const SImageResource& record : ImageTable()) {
    if (record.id == id && record.percent == percent) {
      return platform::ui::Image::LoadPng(std::filesystem::path(VELMORA_GUI_PICTURE_DIR) /
                                          (std::to_string(record.resource) + ".png"));
    }
  }
  return nullptr;
}

// A picture's shape: each pixel's alpha in three bands (clear, translucent,
// solid), so a shaded square behind a symbol counts as shape, a change of
// colour does not.
std::vector<int> ShapeOf(unsigned id, int percent) {
  auto image = LoadPicture(id, percent);
  std::vector<int> shape;
  if (!image) return shape;
  const CSize size = image->GetSize();
  for (int y = 0; y < size.cy; ++y) {
    for (int x = 0; x < size.cx; ++x) {
      const int alpha = image->PixelAt(x, y).alpha;
      shape.push_back(alpha < 26 ? 0 : alpha < 230 ? 1 : 2);
    }
  }
  return shape;
}

size_t Differing(const std::vector<int>& a, const std::vector<int>& b) {
  size_t count = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) count += a[i] != b[i];
  return count;
}

// The pictures the client shows, grouped by the control or row whose looks
// or states they are (a group of one is a picture shown alone).
struct Group {
  const char* what;
  std::vector<unsigned> ids;
};
const Group kGroups[] = {
    {"check box: checked, unchecked, each disabled", {1041, 1042, 1043, 1044}},
    {"option: selected, not selected, each disabled", {1045, 1046, 1047, 1048}},
    {"online dot: reachable from outside, offline, online", {1049, 1050, 1051}},
    {"fold button: unfolded, folded, disabled", {1052, 1054, 1056}},
    {"fold button on a highlighted header: unfolded, folded, disabled", {1053, 1055, 1056}},
    {"throbber of the token sign-in: its frames", {1064, 1065, 1066, 1067}},
    {"throbber of the e-mail sign-in: its frames", {1068, 1069, 1070, 1071}},
    {"send button: normal, disabled, hover", {1075, 1076, 1077}},
    {"chat button: normal, hover, unread, unread hover, no chat", {1086, 1087, 1088, 1089, 1090}},
    {"back button: normal and disabled, pressed, hover", {1096, 1097, 1098}},
    {"empty list's button: normal, hover", {1104, 1106}},
    {"add button: normal, hover, disabled", {1107, 1108, 1109}},
    {"remove button: normal, hover, disabled", {1110, 1111, 1112}},
    {"share dialog's device: present, unplugged", {1113, 1114}},
    {"share dialog's device picture: present, unplugged", {1122, 1123}},
    {"device row's status: remote, local", {1116, 1117}},
    {"invitations button: closed, closed hover, open, open hover", {1118, 1119, 1120, 1121}},
    {"a line's person: no connection, rejected, connected, no connections yet", {1124, 1125, 1126, 1127}},
    {"menu panel, activity: normal, hover, pressed, and with entries", {1128, 1129, 1130, 1131, 1132, 1133}},
    {"menu panel, options: normal, hover, pressed", {1134, 1135, 1136}},
    {"menu panel, settings: normal, hover, pressed", {1137, 1138, 1139}},
    {"menu panel, share: normal, hover, pressed", {1140, 1141, 1142}},
    {"menu panel: its four symbols", {1128, 1134, 1137, 1140}},
    {"line menu button: normal, pressed", {1143, 1144}},
    {"send invitation button: normal, pressed, disabled", {1145, 1146, 1147}},
    {"Start sharing: enabled, disabled", {1148, 1149}},
    {"Stop sharing: enabled, disabled", {1150, 1151}},
    {"Disconnect: enabled, disabled", {1152, 1153}},
    {"Start sharing, Stop sharing, Disconnect", {1148, 1150, 1152}},
    {"device classes, large",
     {1020, 1021, 1022, 1023, 1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035}},
    {"device classes, small, and the serial port",
     {1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019}},
    // The chat bubbles' corners are opaque squares that match the list's
    // ground and the bubble's fill: they differ in colour only.
    {"own chat bubble's top left corner", {1078}},
    {"own chat bubble's top right corner", {1079}},
    {"own chat bubble's bottom left corner", {1080}},
    {"own chat bubble's bottom right corner", {1081}},
    {"the other side's chat bubble's top left corner", {1082}},
    {"the other side's chat bubble's top right corner", {1083}},
    {"the other side's chat bubble's bottom left corner", {1084}},
    {"the other side's chat bubble's bottom right corner", {1085}},
    {"About logo", {1000}},
    {"default avatar", {1036}},
    {"banner's close cross", {1037}},
    {"edit field's error", {1057}},
    {"filter chevron", {1062}},
    {"offline banner", {1074}},
    {"offline panel", {1094}},
    {"splash and sign-in mark", {1099}},
    {"sign-in pages' name", {1100}},
    {"device row's device", {1115}},
    {"menu panel's name", {1154}},
    {"no activity", {1155}},
    {"error page", {1156}},
    {"invalid page", {1157}},
};

TEST(PictureSet, LooksOfOneControlDifferInShape) {
  for (const Group& group : kGroups) {
    SCOPED_TRACE(group.what);
    for (const int percent : {100, 200}) {
      SCOPED_TRACE(percent);
      std::vector<std::vector<int>> shapes;
      for (const unsigned id : group.ids) {
        shapes.push_back(ShapeOf(id, percent));
        ASSERT_FALSE(shapes.back().empty()) << id << " has no picture";
        size_t seen = 0;
        for (const int band : shapes.back()) seen += band != 0;
        EXPECT_GT(seen, 0u) << id << " shows nothing";
      }
      for (size_t i = 0; i < shapes.size(); ++i) {
        for (size_t j = i + 1; j < shapes.size(); ++j) {
          // At least one pixel in a hundred, and a dot's worth in the
          // smallest pictures.
          const size_t least = std::max<size_t>(3, shapes[i].size() / 100);
          EXPECT_GE(Differing(shapes[i], shapes[j]), least)
              << group.ids[i] << " and " << group.ids[j] << " differ only in colour";
        }
      }
    }
  }
}

// What a picture's solid pixels mostly are: green, amber (red and green
// over blue, red the most) or grey (no channel far from the others).
enum class Hue { kGreen, kAmber, kGrey, kOther };

Hue HueOf(unsigned id) {
  auto image = LoadPicture(id, 100);
  if (!image) return Hue::kOther;
  long red = 0, green = 0, blue = 0, solid = 0;
  const CSize size = image->GetSize();
  for (int y = 0; y < size.cy; ++y) {
    for (int x = 0; x < size.cx; ++x) {
      const platform::ui::Pixel pixel = image->PixelAt(x, y);
      if (pixel.alpha < 230) continue;
      red += pixel.red;
      green += pixel.green;
      blue += pixel.blue;
      ++solid;
    }
  }
  if (solid == 0) return Hue::kOther;
  red /= solid, green /= solid, blue /= solid;
  if (std::max({red, green, blue}) - std::min({red, green, blue}) < 24) return Hue::kGrey;
  if (green > red + 40 && green > blue + 40) return Hue::kGreen;
  if (red > green && green > blue + 40) return Hue::kAmber;
  return Hue::kOther;
}

// The online dots say how a node or an activity entry stands: a node header
// shows 1049 for a node reachable from outside and 1051 for one that is
// only online, and the activity log 1049 for a success or a notice and
// 1051 for a loss, so the all-well green is 1049's; a loss drawn green read
// as a success.
TEST(PictureSet, OnlineDotsReadAsWhatTheyStandFor) {
  const struct {
    unsigned id;
    Hue hue;
  } dots[] = {{1049, Hue::kGreen}, {1050, Hue::kGrey}, {1051, Hue::kAmber}};
  for (const auto& dot : dots) EXPECT_EQ(HueOf(dot.id), dot.hue) << dot.id;
}

// The README beside the pictures holds the table the generator prints.
TEST(PictureSet, ReadmeListsEveryPictureAsDrawn) {
  FILE* pipe = popen((std::string("ASAN_OPTIONS=detect_leaks=0 ") + VELMORA_GUI_PICTURES_TOOL + " --list").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string table;
  char buffer[4096];
  for (size_t read; (read = fread(buffer, 1, sizeof buffer, pipe)) > 0;) table.append(buffer, read);
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_NE(table.find("| 1157 |"), std::string::npos);
  std::ifstream readme(VELMORA_GUI_PICTURES_README);
  std::stringstream text;
  text << readme.rdbuf();
  EXPECT_NE(text.str().find(table), std::string::npos)
      << "run velmora-gui-pictures --list and put its table into " << VELMORA_GUI_PICTURES_README;
}

}  // namespace
