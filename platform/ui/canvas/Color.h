#pragma once

#include <cstdint>

// Colours as the client's code writes them: 0x00BBGGRR, red in the low byte.
namespace platform::ui {

using ColorRef = std::uint32_t;

constexpr ColorRef MakeRgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return static_cast<ColorRef>(red) | (static_cast<ColorRef>(green) << 8) |
         (static_cast<ColorRef>(blue) << 16);
}
constexpr std::uint8_t RedOf(ColorRef c) { return c & 0xFF; }
constexpr std::uint8_t GreenOf(ColorRef c) { return (c >> 8) & 0xFF; }
constexpr std::uint8_t BlueOf(ColorRef c) { return (c >> 16) & 0xFF; }

// One pixel with straight (not premultiplied) alpha, as tests probe it.
struct Pixel {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  ColorRef Rgb() const { return MakeRgb(red, green, blue); }
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

}  // namespace platform::ui
