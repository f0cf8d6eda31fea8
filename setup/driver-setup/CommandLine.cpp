/*
 * Turns the arguments into a Request and the program's file name into a client token, then tells
 * whether that token may be stored by an install.
 */
#include "setup/driver-setup/CommandLine.h"

#include "platform/text/Unicode.h"

namespace rigwell {

Request ParseCommandLine(const std::vector<std::u16string>& arguments) {
  Request request;
  for (const std::u16string& argument : arguments) {
    // The empty check comes first because it guards the look at the first character.
    if (argument.empty() || argument[0] != u'/') break;
    const std::u16string flag = platform::text::AsciiUpper(argument);
    if (flag == u"/F") request.force = true;
    if (flag == u"/U") request.mode = Mode::kUninstall;
  }
  return request;
}

std::optional<std::string> ClientTokenFromFileName(const std::u16string& file_name) {
  // Only the last extension is cut, and before the '_' is sought: rigwell_a.b.exe gives a.b.
  const size_t dot = file_name.find_last_of(u'.');
  const std::u16string stem = dot == std::u16string::npos ? file_name : file_name.substr(0, dot);
  const size_t underscore = stem.find_last_of(u'_');
  if (underscore == std::u16string::npos) return std::nullopt;
  return platform::text::Utf16ToUtf8(stem.substr(underscore + 1));
}

// "server" is compared with regard to case, so "Server" is usable.
bool IsUsableInstallToken(const std::optional<std::string>& token) {
  return token && !token->empty() && *token != "server" && token->find(' ') == std::string::npos;
}

}  // namespace rigwell
