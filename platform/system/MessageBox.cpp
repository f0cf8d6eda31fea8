/*
 * Keeps each shown box as one line appended to a text file, and parses that file back on request.
 * Escaping keeps tabs and line ends out of the fields, so the reader can split on them first and
 * undo the escapes afterwards; the two helpers must change together.
 */
#include "platform/system/MessageBox.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/MachineRoot.h"
#include "platform/text/Unicode.h"

namespace platform::system {
namespace {

// One box a line: type, caption and text, separated by tabs; a tab, a line
// end or a backslash inside them is written escaped.
constexpr char kRecord[] = "Windows/Temp/message-boxes.txt";

std::string Escaped(std::u16string_view text) {
  std::string escaped;
  for (const char c : text::Utf16ToUtf8(text)) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\t': escaped += "\\t"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c; break;
    }
  }
  return escaped;
}

std::u16string Unescaped(std::string_view field) {
  std::string text;
  for (size_t at = 0; at < field.size(); ++at) {
    // A backslash that ends the field has nothing to escape and is kept as it is.
    if (field[at] != '\\' || at + 1 == field.size()) {
      text += field[at];
      continue;
    }
    const char next = field[++at];
    // Any other escaped character stands for itself, which covers the backslash: a backslash and
    // an n are written as two backslashes and an n, and read back as the original pair.
    text += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return text::Utf8ToUtf16(text);
}

}  // namespace

int ShowMessageBox(std::u16string_view text, std::u16string_view caption, unsigned type) {
  const std::filesystem::path record = MachinePath(kRecord);
  std::error_code ignored;
  std::filesystem::create_directories(record.parent_path(), ignored);
  std::ofstream out(record, std::ios::app);
  out << type << '\t' << Escaped(caption) << '\t' << Escaped(text) << '\n';
  // Flushing first lets the stream state below show a failed write as well as a failed open.
  out.flush();
  return out ? 1 : 0;
}

std::vector<ShownBox> ShownMessageBoxes() {
  std::vector<ShownBox> boxes;
  std::ifstream in(MachinePath(kRecord));
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    // A line with fewer than two tabs is no full record and is skipped.
    if (second == std::string::npos) continue;
    ShownBox box;
    box.type = static_cast<unsigned>(std::strtoul(line.substr(0, first).c_str(), nullptr, 10));
    box.caption = Unescaped(std::string_view(line).substr(first + 1, second - first - 1));
    box.text = Unescaped(std::string_view(line).substr(second + 1));
    boxes.push_back(std::move(box));
  }
  return boxes;
}

}  // namespace platform::system
