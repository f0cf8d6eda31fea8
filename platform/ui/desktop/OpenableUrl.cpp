/*
 * Decides whether an address may go to the desktop's opener, by rejecting control characters and
 * then matching a short list of schemes.
 */
#include "platform/ui/desktop/OpenableUrl.h"

#include <algorithm>

namespace platform::ui {

namespace {

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  // Needed before std::equal, which reads as many characters of text as prefix has.
  if (text.size() < prefix.size()) {
    return false;
  }
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char16_t a, char16_t b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

}  // namespace

bool IsOpenableUrl(std::u16string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; })) {
    return false;
  }
  for (std::u16string_view scheme : {u"http://", u"https://", u"mailto:"}) {
    if (StartsWithNoCase(url, scheme) && url.size() > scheme.size()) {
      return true;
    }
  }
  return false;
}

}  // namespace platform::ui
