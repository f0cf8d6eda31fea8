/*
 * Sends each piece of text to stdout and flushes at once, so a message is out before the caller's
 * next step runs; wide text is converted to UTF-8 first.
 */
#include "setup/common/Console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/text/Unicode.h"

namespace setup {

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Print(std::u16string_view text) { Print(platform::text::Utf16ToUtf8(text)); }

void PrintFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}

}  // namespace setup
