// The markup of the client's HTML text element (banners and messages from
// the account server among it), read as UTF-16: every two input bytes are
// one code unit, so unpaired surrogates come too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ui/canvas/RichText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string markup(size / 2, u'\0');
  std::memcpy(markup.data(), data, markup.size() * sizeof(char16_t));
  platform::ui::ParseMarkup(markup);
  return 0;
}
