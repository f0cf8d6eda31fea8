/*
 * Tests the address rule on its own and through a real Shell, then starts a real program to see
 * that arguments arrive unchanged. The program test needs the window fixture and the message loop.
 */
#include "platform/ui/desktop/Shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"

namespace platform::ui {
namespace {

TEST(Shell, OnlyWebAndMailAddressesAreOpened) {
  struct Case {
    std::u16string url;
    bool openable;
  } const kCases[] = {
      {u"https://velmora.example/account", true},
      {u"HTTP://velmora.example/", true},
      {u"mailto:support@velmora.example", true},
      {u"https://", false},  // nothing after the scheme
      {u"file:///etc/passwd", false},
      {u"javascript:alert(1)", false},
      {u"/usr/bin/xterm", false},
      {u"--help", false},  // would be read as an option by an opener
      {u"https://velmora.example/\nrm -rf", false},
      {u"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url.begin(), c.url.end()));
    EXPECT_EQ(IsOpenableUrl(c.url), c.openable);
  }
  // Uses a refused address, so the real shell is exercised without starting a browser.
  EXPECT_FALSE(Shell::Create()->OpenUrl(u"file:///etc/passwd"));
}

class ShellProgramTest : public testing::WindowTest {};

// Arguments reach the program word for word: no shell splits or reads them.
TEST_F(ShellProgramTest, StartsAProgramWithItsArgumentsAsGiven) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("shell-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // Spaces, ";" and "$()" would be split or expanded by a shell, and touch would then create
  // differently named files.
  const auto target = folder / "a name; with $(spaces)";
  auto shell = Shell::Create();
  ASSERT_TRUE(shell->StartProgram("/usr/bin/touch", {target.u16string()}));
  // StartProgram returns before the child has done its work, so the loop is pumped until the file
  // appears, for at most 10 seconds.
  EXPECT_TRUE(MessageLoop::PumpUntil([&] { return std::filesystem::exists(target); }, std::chrono::seconds(10)));
  // Exactly one entry shows that the name was not split into several files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  EXPECT_FALSE(shell->StartProgram(folder / "no-such-program", {}));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::ui
