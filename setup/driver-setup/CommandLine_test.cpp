// The setup tool's command line and the client token of its file name.

#include "setup/driver-setup/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using rigwell::Mode;

// A flag must match as a whole word, so "/UF" is ignored and does not count as both. An unknown
// flag such as "/x" lets the walk go on, while "foo" ends it and hides the "/U" behind it; flags
// read before that point keep their effect.
TEST(CommandLineTest, FlagsUntilTheFirstWordThatIsNotOne) {
  struct Case {
    std::vector<std::u16string> arguments;
    Mode mode;
    bool force;
  } cases[] = {
      {{}, Mode::kInstall, false},
      {{u"/U"}, Mode::kUninstall, false},
      {{u"/u", u"/f"}, Mode::kUninstall, true},
      {{u"/F", u"/U"}, Mode::kUninstall, true},
      {{u"/x", u"/F"}, Mode::kInstall, true},
      {{u"foo", u"/U"}, Mode::kInstall, false},
      {{u"/F", u"bar", u"/U"}, Mode::kInstall, true},
      {{u"/UF"}, Mode::kInstall, false},
  };
  for (const Case& c : cases) {
    const rigwell::Request request = rigwell::ParseCommandLine(c.arguments);
    // The argument count is printed on failure to help find the case.
    EXPECT_EQ(request.mode, c.mode) << c.arguments.size();
    EXPECT_EQ(request.force, c.force) << c.arguments.size();
  }
}

// An empty token and no token are different results: "rigwell_.exe" has a '_' with nothing after
// it, while "rigwell.exe" has none. Neither is usable.
TEST(CommandLineTest, TheTokenIsTheNamesLastPartAfterAnUnderscore) {
  struct Case {
    std::u16string file_name;
    std::optional<std::string> token;
    bool usable;
  } cases[] = {
      {u"rigwell_alpha.exe", "alpha", true},
      {u"rig_well_beta.exe", "beta", true},
      {u"rigwell_a.b.exe", "a.b", true},
      {u"rigwell_alpha", "alpha", true},
      {u"rigwell_\u00e9t\u00e9.exe", "\xc3\xa9t\xc3\xa9", true},
      {u"rigwell_server.exe", "server", false},
      {u"rigwell_Server.exe", "Server", true},
      {u"rigwell_.exe", "", false},
      {u"rigwell_a b.exe", "a b", false},
      {u"rigwell.exe", std::nullopt, false},
      {u"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Compares the optionals themselves, so an empty string does not pass for nullopt.
    EXPECT_EQ(rigwell::ClientTokenFromFileName(c.file_name), c.token);
    EXPECT_EQ(rigwell::IsUsableInstallToken(c.token), c.usable);
  }
}

}  // namespace
