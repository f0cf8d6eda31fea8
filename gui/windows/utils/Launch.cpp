/*
 * Reads the arguments the client was started with and starts other programs from it. The argument
 * checks read /proc/self/cmdline anew on each call and ignore ASCII case. A restart spawns the
 * client's own path with those arguments plus the restart mark and does not wait. Web and mail
 * addresses take another way: once allowed, they go to StartDetached, which runs the opener
 * through setsid and waits for setsid alone.
 */
#include "gui/windows/utils/Launch.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "gui/windows/utils/Autostart.h"
#include "platform/text/Unicode.h"
#include "platform/ui/desktop/OpenableUrl.h"

extern char** environ;

namespace {

constexpr char16_t kRestartArgument[] = u"restart";
constexpr char kDesktopOpener[] = "/usr/bin/xdg-open";
constexpr char kSessionLauncher[] = "/usr/bin/setsid";

bool EqualIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Lowers only A to Z, where 'Q' (81) becomes 'q' (113); letters outside ASCII must match
    // exactly.
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Contains(const std::vector<std::u16string>& arguments, const std::u16string& name) {
  for (const auto& argument : arguments) {
    if (EqualIgnoringCase(argument, name)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::u16string> GetLaunchArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::u16string> arguments;
  size_t start = all.find('\0');  // the program name
  // A zero byte ends each argument. With "gui" and "minimize" the zeros stand at 3 and 12, so 12 -
  // 3 - 1 = 8 characters are taken; then 13 equals the size and the loop ends.
  while (start != std::string::npos && start + 1 < all.size()) {
    const size_t end = all.find('\0', start + 1);
    arguments.push_back(platform::text::Utf8ToUtf16(all.substr(start + 1, end - start - 1)));
    start = end;
  }
  return arguments;
}

bool HasCommandLineArg(const std::u16string& name) { return Contains(GetLaunchArguments(), name); }
bool IsRestartLaunch() { return HasCommandLineArg(kRestartArgument); }
bool IsMinimizedLaunch() { return HasCommandLineArg(kMinimizeArgument); }

std::vector<std::u16string> RestartArguments(const std::vector<std::u16string>& present) {
  std::vector<std::u16string> arguments = present;
  if (!Contains(present, kRestartArgument)) arguments.push_back(kRestartArgument);
  return arguments;
}

void RestartGui() {
  // By the program's full path: a copy found on a search path could be
  // another program.
  const std::string program = platform::text::Utf16ToUtf8(GetProgramPath());
  if (program.empty()) return;
  std::vector<std::string> texts = {program};
  for (const auto& argument : RestartArguments(GetLaunchArguments())) {
    texts.push_back(platform::text::Utf16ToUtf8(argument));
  }
  std::vector<char*> argv;
  // The pointers are taken only once the list of texts is complete: a later push_back could move
  // the strings and leave them dangling.
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
}

bool StartDetached(const std::string& program, const std::u16string& text) {
  // The child is known to fail only by its exit, which a detached start
  // does not wait for: find out first.
  if (access(program.c_str(), X_OK) != 0) return false;
  // setsid forks the program off and ends at once; reaping setsid here
  // leaves the program to the system, which reaps it when it ends.
  std::string launcher = kSessionLauncher;
  std::string fork_option = "--fork";
  std::string path = program;
  std::string argument = platform::text::Utf16ToUtf8(text);
  // The text is a single argv entry and no shell reads it, so blanks and quotes need no escaping.
  char* argv[] = {launcher.data(), fork_option.data(), path.data(), argument.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, launcher.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // A signal may interrupt the wait before setsid has ended; only then is it repeated.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A zero exit tells that setsid started the program, not how the program itself fares later.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OpenUrl(const std::u16string& text) {
  // The check stands first, so a refused text starts no process at all.
  return platform::ui::IsOpenableUrl(text) && StartDetached(kDesktopOpener, text);
}
