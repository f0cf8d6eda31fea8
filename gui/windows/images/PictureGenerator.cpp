// Draws the client's picture set: for every image id a simple, clear shape
// at 100 % and at 200 %, each at its size, written as
// "<resource id>.png" into the folder named on the command line.
#include <cstdio>
#include <filesystem>

#include "gui/windows/images/ImageCache.h"
#include "platform/ui/canvas/Canvas.h"

namespace {

// A colour of its own for each id, spread around the colour wheel.
platform::ui::ColorRef ColourOf(unsigned id) {
  const unsigned hue = (id * 47) % 360;
  auto channel = [hue](unsigned offset) {
    const unsigned h = (hue + offset) % 360;
    const unsigned distance = h < 180 ? h : 360 - h;
    return static_cast<std::uint8_t>(60 + (distance > 120 ? 0 : (120 - distance) * 160 / 120));
  };
  return platform::ui::MakeRgb(channel(0), channel(120), channel(240));
}

// Pictures drawn at another size than their table record's (at 100 %): the
// table keeps the size that a missing picture's stand-in takes.
struct OwnSize {
  unsigned id;
  platform::ui::Size at_100;
};
constexpr OwnSize kOwnSizes[] = {{1125, {24, 24}}};

platform::ui::Size PictureSize(const SImageResource& record) {
  for (const OwnSize& own : kOwnSizes) {
    if (own.id == record.id) return {own.at_100.cx * record.percent / 100, own.at_100.cy * record.percent / 100};
  }
  return {record.width, record.height};
}

// The chat bubbles' corners (ids 1078 to 1085: own side first, then the
// other side's; top left, top right, bottom left, bottom right) must match
// the fill colours of the bubbles and of the list behind them, as only the
// corners are pictures.
bool IsBubbleCorner(unsigned id) { return id >= 1078 && id <= 1085; }

void DrawBubbleCorner(platform::ui::Canvas& canvas, unsigned id, platform::ui::Size size) {
  constexpr platform::ui::ColorRef kListBackground = 0xF3EFEB;
  const unsigned corner = (id - 1078) % 4;
  const platform::ui::ColorRef fill = id < 1082 ? 0xDDD8CF : 0xFFFFFF;
  canvas.FillRect({0, 0, size.cx, size.cy}, kListBackground);
  const int left = corner % 2 == 0 ? 0 : -size.cx;
  const int top = corner < 2 ? 0 : -size.cy;
  canvas.FillRoundRect({left, top, left + 2 * size.cx, top + 2 * size.cy}, size.cx, fill);
}

bool Draw(const SImageResource& record, const std::filesystem::path& folder) {
  const platform::ui::Size size = PictureSize(record);
  auto image = platform::ui::Image::Create(size);
  if (IsBubbleCorner(record.id)) {
    platform::ui::Canvas canvas(image);
    DrawBubbleCorner(canvas, record.id, size);
    return image->SavePng(folder / (std::to_string(record.resource) + ".png"));
  }
  {
    platform::ui::Canvas canvas(image);
    const platform::ui::Rect whole{0, 0, size.cx, size.cy};
    const int radius = std::min(size.cx, size.cy) / 4;
    canvas.FillRoundRect(whole, radius, ColourOf(record.id));
    const int inset = std::min(size.cx, size.cy) / 4;
    if (inset > 0) {
      canvas.FillRoundRect(whole.Deflated(inset, inset), radius, platform::ui::MakeRgb(255, 255, 255));
    }
  }
  return image->SavePng(folder / (std::to_string(record.resource) + ".png"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (const SImageResource& record : ImageTable()) {
    if (!Draw(record, folder)) {
      std::fprintf(stderr, "cannot write picture %u into %s\n", record.resource, folder.c_str());
      return 1;
    }
  }
  return 0;
}
