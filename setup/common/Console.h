#pragma once

// The setup programs' console output: everything goes to standard output,
// in the order written (UTF-8 here, where Windows writes wide text).

#include <string>
#include <string_view>

namespace setup {

void Print(std::string_view text);
void Print(std::u16string_view text);
// printf-style, narrow.
void PrintFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace setup
