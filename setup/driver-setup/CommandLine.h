#pragma once

// What the setup tool is asked to do: the flags of its command line, and
// the client token it works for, taken from its own file name
// ("rigwell_<token>.exe").

#include <optional>
#include <string>
#include <vector>

namespace rigwell {

enum class Mode { kInstall, kUninstall };

struct Request {
  Mode mode = Mode::kInstall;
  bool force = false;
};

// "/U" uninstalls, "/F" forces (both without regard to case, in any
// order); other flags are ignored; the first argument that is not a flag
// ends the walk. `arguments` leaves out the program's name.
Request ParseCommandLine(const std::vector<std::u16string>& arguments);

// The text after the last '_' of the name without its extension, as
// UTF-8; none when the name has no '_'.
std::optional<std::string> ClientTokenFromFileName(const std::u16string& file_name);

// An install needs a token of its own: not empty, not "server", and without
// a space, which separates the tokens of the stored list: such a token would
// be read back as two, and its uninstall would never find it.
bool IsUsableInstallToken(const std::optional<std::string>& token);

}  // namespace rigwell
