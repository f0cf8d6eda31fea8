#pragma once

#include <string>

namespace platform::ui {

// A font as the client's code asks for one. "Segoe UI", which Debian does not
// have, is drawn with DejaVu Sans; text is not pixel-identical to Windows.
struct FontSpec {
  std::u16string face = u"Segoe UI";
  // Character (em) height in pixels, the magnitude of a negative font height.
  int height = 12;
  // 400 normal, 700 bold.
  int weight = 400;
  bool italic = false;
  bool underline = false;
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

}  // namespace platform::ui
