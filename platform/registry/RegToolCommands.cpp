// velmora-reg: reads and changes the registry of the machine root named by
// VELMORA_MACHINE, with the commands and switches of the Windows "reg" tool:
//
//   velmora-reg query  KEY [/v NAME | /ve] [/s] [/reg:32 | /reg:64]
//   velmora-reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f] [/reg:32 | /reg:64]
//   velmora-reg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]
//
// KEY begins with HKLM, HKEY_LOCAL_MACHINE, HKCU or HKEY_CURRENT_USER. "set"
// is taken for "add". Exit status 0 on success, 1 on failure.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/RegTool.h"
#include "platform/registry/Registry.h"
#include "platform/text/Unicode.h"

namespace {

using namespace platform::registry;
using platform::text::Utf16ToUtf8;
using platform::text::Utf8ToUtf16;

// One parsed command line; the initial values are what holds when a switch is absent. `value_name`
// has three cases: absent for the key as a whole, empty for the default value (/ve), and otherwise
// the name given with /v.
struct Command {
  std::string verb;
  Hive hive = Hive::kLocalMachine;
  // The long form of the root, used in printed titles even if the short one was typed.
  std::string root_name;
  std::u16string path;
  std::optional<std::u16string> value_name;  // absent: the whole key
  bool all_values = false;                   // /va
  bool recurse = false;                      // /s with query
  std::string type_name = "REG_SZ";
  std::string data;
  // Two characters, a backslash and a zero, as typed on the command line; not a NUL character.
  std::string separator = "\\0";
  Access view = KEY_WOW64_64KEY;
};

// Returns the exit status, so that callers can print and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

int FailStatus(Status status) {
  if (status == ERROR_FILE_NOT_FOUND) {
    return Fail("The system was unable to find the specified registry key or value.");
  }
  return Fail(StatusText(status));
}

bool ParseRoot(const std::string& key, Command& command) {
  const size_t slash = key.find('\\');
  // Without a backslash `slash` is npos and the whole text is the root.
  std::string root = key.substr(0, slash);
  for (char& c : root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    command.hive = Hive::kLocalMachine;
    command.root_name = "HKEY_LOCAL_MACHINE";
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    command.hive = Hive::kCurrentUser;
    command.root_name = "HKEY_CURRENT_USER";
  } else {
    return false;
  }
  // "HKLM\Software\X" leaves "Software\X", and a bare "HKLM" leaves the empty path, which is the
  // root of the hive.
  command.path = slash == std::string::npos ? u"" : Utf8ToUtf16(key.substr(slash + 1));
  return true;
}

bool ParseArguments(int argc, char** argv, Command& command, std::string& error) {
  if (argc < 3) {
    error = "usage: velmora-reg query|add|delete KEY [/v NAME | /ve | /va] [/t TYPE] [/d DATA] [/s] [/f]";
    return false;
  }
  command.verb = argv[1];
  if (command.verb == "set") command.verb = "add";
  if (command.verb != "query" && command.verb != "add" && command.verb != "delete") {
    error = "Invalid operation \"" + command.verb + "\".";
    return false;
  }
  if (!ParseRoot(argv[2], command)) {
    error = "Invalid key name \"" + std::string(argv[2]) + "\".";
    return false;
  }
  for (int i = 3; i < argc; ++i) {
    // Only this copy is put in lower case to match the switches; names and data are taken from
    // argv as typed.
    std::string option = argv[i];
    for (char& c : option) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool has_next = i + 1 < argc;
    // A switch that lacks its operand fails the `has_next` test and falls through to the syntax
    // error at the end of the chain. If /v and /ve are both given, the later one wins.
    if (option == "/v" && has_next) {
      command.value_name = Utf8ToUtf16(argv[++i]);
    } else if (option == "/ve") {
      command.value_name = u"";
    } else if (option == "/va") {
      command.all_values = true;
    } else if (option == "/t" && has_next) {
      command.type_name = argv[++i];
      for (char& c : command.type_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (option == "/d" && has_next) {
      command.data = argv[++i];
    } else if (option == "/s" && command.verb == "add" && has_next) {
      command.separator = argv[++i];
    } else if (option == "/s") {
      command.recurse = true;
    } else if (option == "/reg:32") {
      command.view = KEY_WOW64_32KEY;
    } else if (option == "/reg:64") {
      command.view = KEY_WOW64_64KEY;
    } else if (option != "/f") {
      error = "Invalid syntax at \"" + std::string(argv[i]) + "\".";
      return false;
    }
  }
  return true;
}

// Gives the data as readable text for its type. Data that does not fit its type leaves the switch
// by `break` and is shown as hex, as are the types without a case: a REG_QWORD of the three bytes
// 01 02 03 prints as "010203".
std::string FormatData(const ValueInfo& value) {
  char number[32];
  uint32_t dword = 0;
  switch (value.type) {
    case REG_DWORD:
      if (!DwordFromData(value.data, dword)) break;
      std::snprintf(number, sizeof number, "0x%" PRIx32, dword);
      return number;
    case REG_QWORD: {
      if (value.data.size() != 8) break;
      uint64_t qword = 0;
      // The byte is widened before the shift, since shifting an int by 32 or more is undefined.
      for (size_t i = 0; i < 8; ++i) qword |= uint64_t{value.data[i]} << (8 * i);
      std::snprintf(number, sizeof number, "0x%" PRIx64, qword);
      return number;
    }
    case REG_SZ:
    case REG_EXPAND_SZ:
      return Utf16ToUtf8(TextFromData(value.data));
    case REG_MULTI_SZ: {
      std::string joined;
      for (const std::u16string& text : TextsFromData(value.data)) {
        // Joins with the same two characters that "add" splits at by default, so "a" and "b" print
        // as a\0b.
        if (!joined.empty()) joined += "\\0";
        joined += Utf16ToUtf8(text);
      }
      return joined;
    }
    default:
      break;
  }
  std::string hex;
  for (uint8_t byte : value.data) {
    std::snprintf(number, sizeof number, "%02X", byte);
    hex += number;
  }
  return hex;
}

void PrintValue(const ValueInfo& value) {
  // The default value has an empty name, which would leave a gap in the column.
  const std::string name = value.name.empty() ? "(Default)" : Utf16ToUtf8(value.name);
  std::printf("    %s    %s    %s\n", name.c_str(), ValueTypeName(value.type).c_str(), FormatData(value).c_str());
}

// Prints the key's values, then either its sub-keys' names (`recurse`
// false) or each sub-key in full.
void PrintKey(const KeyTree& key, const std::string& title, bool recurse) {
  std::printf("\n%s\n", title.c_str());
  for (const ValueInfo& value : key.values) PrintValue(value);
  for (const KeyTree& subkey : key.subkeys) {
    const std::string subkey_title = title + "\\" + Utf16ToUtf8(subkey.name);
    // Without `recurse` the sub-keys' values may be in the tree as well, but just the names are
    // printed.
    if (recurse) {
      PrintKey(subkey, subkey_title, true);
    } else {
      std::printf("%s\n", subkey_title.c_str());
    }
  }
}

int Query(const Command& command) {
  Key key;
  // ERROR_SUCCESS is 0, so the condition holds exactly when the call failed.
  if (const Status status = Key::Open(command.hive, command.path, KEY_READ | command.view, key)) {
    return FailStatus(status);
  }
  std::string title = command.root_name;
  // Shows the path as it was typed, not as stored: with /reg:32 the title does not mention
  // WOW6432Node.
  if (!command.path.empty()) title.append("\\").append(Utf16ToUtf8(command.path));
  // A named value is printed alone, and /s has no effect on it.
  if (command.value_name) {
    ValueInfo value;
    if (const Status status = key.GetValue(*command.value_name, value)) return FailStatus(status);
    std::printf("\n%s\n", title.c_str());
    PrintValue(value);
    std::printf("\n");
    return 0;
  }
  // The whole listing comes from one reading of the hive.
  KeyTree tree;
  // One level is enough to list the direct sub-keys. SIZE_MAX sets no practical limit, and the
  // copy ends where the tree does.
  if (const Status status = key.ReadTree(tree, command.recurse ? SIZE_MAX : 1)) {
    return FailStatus(status);
  }
  PrintKey(tree, title, command.recurse);
  std::printf("\n");
  return 0;
}

bool ParseNumber(const std::string& text, uint64_t limit, uint64_t& number) {
  // strtoull itself would skip blanks and take a sign ("  -5" as 2^64 - 5).
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  // Base 0 goes by the prefix: "10" is 10, "0x10" is 16 and "010" is 8. The next line refuses
  // trailing characters as in "12abc", and numbers above the limit, such as 4294967296 for a
  // DWORD.
  number = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && number <= limit;
}

// Sets the message and returns a failing status together, so Add can leave in one statement;
// RunRegTool prints the message in place of the status text.
Status Invalid(const char* what, const std::string& text, std::string& error) {
  error = std::string("Invalid ") + what + " \"" + text + "\".";
  return ERROR_INVALID_PARAMETER;
}

Status Add(const Command& command, std::string& error) {
  Key key;
  if (const Status status = Key::Create(command.hive, command.path, KEY_WRITE | command.view, key)) return status;
  if (!command.value_name) return ERROR_SUCCESS;  // only the key
  const std::u16string& name = *command.value_name;
  const std::string& type = command.type_name;
  uint64_t number = 0;
  if (type == "REG_DWORD") {
    if (!ParseNumber(command.data, UINT32_MAX, number)) return Invalid("DWORD", command.data, error);
    return key.SetDword(name, static_cast<uint32_t>(number));
  }
  if (type == "REG_QWORD") {
    if (!ParseNumber(command.data, UINT64_MAX, number)) return Invalid("QWORD", command.data, error);
    return key.SetQword(name, number);
  }
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    return key.SetString(name, Utf8ToUtf16(command.data), type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ);
  }
  if (type == "REG_MULTI_SZ") {
    // An empty separator would be found again at the same place for ever.
    if (command.separator.empty()) return Invalid("separator", command.separator, error);
    std::vector<std::u16string> texts;
    // With the default separator, a\0b gives "a" and "b". A separator at the very end adds no
    // empty text, because `begin` then equals the size and the loop stops. Empty data gives an
    // empty list.
    for (size_t begin = 0; begin < command.data.size();) {
      const size_t end = command.data.find(command.separator, begin);
      // For the last text `end` is npos, and substr cuts the oversized length down to what is
      // left.
      texts.push_back(Utf8ToUtf16(command.data.substr(begin, end - begin)));
      if (end == std::string::npos) break;
      begin = end + command.separator.size();
    }
    return key.SetMultiString(name, texts);
  }
  if (type == "REG_BINARY" || type == "REG_NONE") {
    std::vector<uint8_t> bytes;
    if (command.data.size() % 2 != 0) return Invalid("binary data", command.data, error);
    for (size_t i = 0; i < command.data.size(); i += 2) {
      const std::string pair = command.data.substr(i, 2);
      char* end = nullptr;
      const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
      // The end test refuses "0g". The test of the first character is needed too, since strtoul
      // would accept a blank or a sign, as in " 5" or "-5".
      if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
        return Invalid("binary data", command.data, error);
      }
      bytes.push_back(static_cast<uint8_t>(byte));
    }
    // Without data `bytes` is empty and its pointer may be null, which SetValue accepts for size
    // 0.
    return key.SetValue(name, type == "REG_BINARY" ? REG_BINARY : REG_NONE, bytes.data(),
                        static_cast<uint32_t>(bytes.size()));
  }
  return Invalid("type", type, error);
}

Status Delete(const Command& command) {
  Key key;
  if (!command.value_name && !command.all_values) {
    // The key with everything below it, as "reg delete KEY /f" does.
    std::u16string parent_path = command.path;
    // The last name is split off, because a key is removed through its parent: "A\B\C" opens "A\B"
    // and deletes "C".
    const size_t slash = parent_path.rfind(u'\\');
    const std::u16string leaf = slash == std::u16string::npos ? parent_path : parent_path.substr(slash + 1);
    parent_path = slash == std::u16string::npos ? u"" : parent_path.substr(0, slash);
    // Empty for a bare root and for a path ending in a backslash. DeleteTree would take the empty
    // name as the opened key itself and clear it: "A\" would empty A instead of deleting it.
    if (leaf.empty()) return ERROR_INVALID_PARAMETER;
    if (const Status status = Key::Open(command.hive, parent_path, KEY_ALL_ACCESS | command.view, key)) return status;
    return key.DeleteTree(leaf);
  }
  if (const Status status = Key::Open(command.hive, command.path, KEY_ALL_ACCESS | command.view, key)) return status;
  // If both a value name and /va are given, the name wins and the other values stay.
  if (command.value_name) return key.DeleteValue(*command.value_name);
  std::vector<ValueInfo> values;
  if (const Status status = key.EnumValues(values)) return status;
  // Goes by names from a list made beforehand, as indexes would shift with each deletion. Each
  // DeleteValue is a separate update of the hive, so if one fails, those before it stay deleted.
  for (const ValueInfo& value : values) {
    if (const Status status = key.DeleteValue(value.name)) return status;
  }
  return ERROR_SUCCESS;
}

}  // namespace

int platform::registry::RunRegTool(int argc, char** argv) {
  Command command;
  std::string error;
  if (!ParseArguments(argc, argv, command, error)) return Fail(error);
  if (command.verb == "query") return Query(command);
  const Status status = command.verb == "add" ? Add(command, error) : Delete(command);
  // Comes before the status, because a message from Invalid names the bad text, while its status
  // is just ERROR_INVALID_PARAMETER.
  if (!error.empty()) return Fail(error);
  if (status != ERROR_SUCCESS) return FailStatus(status);
  std::printf("The operation completed successfully.\n");
  return 0;
}
