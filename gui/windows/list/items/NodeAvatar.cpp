/*
 * Turns an e-mail into a small picture that is the same each time. GeneratedAvatar asks the shared
 * PNG cache first; on a miss it derives a pattern from the address, paints it and stores the image
 * under the e-mail for the next call. The pattern is read from one bit stream in a fixed order, so
 * moving or resizing a read changes the pictures.
 */
#include "gui/windows/list/items/NodeAvatar.h"

#include <algorithm>
#include <cstdlib>

#include "common/Core/Tools.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"

namespace tarvo::gui {

using namespace platform::ui;

namespace {

constexpr ColorRef kBackgrounds[16] = {0xAFB8E6, 0xCCCCF4, 0xCDE5FC, 0xCCF2FF, 0xD3EAD9, 0xE3E0D0,
                                       0xF8DAC9, 0xF3E2CF, 0xE9D2D9, 0xDCD1EA, 0xFFFFFF, 0xF3F3F3,
                                       0xEFEFEF, 0xD9D9D9, 0xB0E4EF, 0xE7BFC8};

// Bit p is bit (p mod 8) of byte p / 8, from the least significant; a read
// of k bits puts the first bit read highest. Bits past the data read 0.
class BitReader {
 public:
  explicit BitReader(Core::Tools::Bytes bytes) : bytes_(std::move(bytes)) {}
  // A count of 4 on a first byte of 0x01 reads 1, 0, 0, 0 and returns 8.
  unsigned Read(int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
      const size_t byte = position_ / 8;
      const unsigned bit = byte < bytes_.size() ? (bytes_[byte] >> (position_ % 8)) & 1u : 0u;
      value = (value << 1) | bit;
    }
    return value;
  }

 private:
  Core::Tools::Bytes bytes_;
  size_t position_ = 0;
};

unsigned Channel(ColorRef color, int shift) { return (color >> shift) & 0xFF; }

}  // namespace

AvatarPattern MakeAvatarPattern(const std::string& key_utf8) {
  Core::Tools::Bytes digest;
  // When hashing fails, up to 16 bytes of the key itself feed the reader; a short or empty key
  // then reads zeros past its end.
  if (!Core::Tools::Md5(key_utf8, digest)) {
    digest.assign(key_utf8.begin(), key_utf8.begin() + std::min<size_t>(key_utf8.size(), 16));
  }
  BitReader bits(std::move(digest));
  AvatarPattern pattern;
  pattern.background_index = static_cast<int>(bits.Read(4));
  pattern.background = kBackgrounds[pattern.background_index];
  unsigned rgb[3];
  for (int i = 0; i < 3; ++i) {
    rgb[i] = bits.Read(8);
    // COLORREF: red lowest.
    const unsigned back = Channel(pattern.background, 8 * i);
    // Halving keeps the foreground visible: no background channel is below 175, so 240 against 244
    // becomes 120, well apart.
    if (std::abs(static_cast<int>(rgb[i]) - static_cast<int>(back)) < 20) rgb[i] /= 2;
  }
  pattern.foreground = rgb[0] | (rgb[1] << 8) | (rgb[2] << 16);
  // Only columns 0 to 3 consume bits; column 6 - column mirrors them, and column 3 mirrors itself.
  // That takes 28 bits, 56 with the colours, which a 16-byte digest covers.
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 7; ++row) {
      if (bits.Read(1)) pattern.cells[column][row] = pattern.cells[6 - column][row] = true;
    }
  }
  return pattern;
}

std::shared_ptr<CManualImage> DrawAvatar(const AvatarPattern& pattern, Size size, Size cell) {
  auto image = std::make_shared<CManualImage>(size.cx, size.cy, 32);
  image->Fill(pattern.background);
  // An 18-pixel image with 2-pixel cells leaves a margin of (18 - 14) / 2 = 2.
  const int left = (size.cx - 7 * cell.cx) / 2;
  const int top = (size.cy - 7 * cell.cy) / 2;
  for (int column = 0; column < 7; ++column) {
    for (int row = 0; row < 7; ++row) {
      if (!pattern.cells[column][row]) continue;
      image->FillRect(Rect::FromOriginSize({left + column * cell.cx, top + row * cell.cy}, cell), pattern.foreground);
    }
  }
  return image;
}

std::shared_ptr<IDrawableImage> GeneratedAvatar(const std::u16string& email) {
  CPngCache& cache = CPngCache::Instance();
  if (auto image = cache.FindImage(email)) return image;
  return cache.StoreImage(email, DrawAvatar(MakeAvatarPattern(Core::Tools::Utf16StringToUtf8(email)),
                                            {ScaleX(18), ScaleY(18)}, {ScaleX(2), ScaleY(2)}));
}

}  // namespace tarvo::gui
