/*
 * Checks the input rules, the address helpers and the starting of other programs. The text helpers
 * are mostly tested with tables of inputs and expected results, where the refused inputs matter as
 * much as the accepted ones. The launch tests start a real program and then ask the system whether
 * a child is left, so they rely on this process having no other children at that moment.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "gui/windows/utils/AddressText.h"
#include "gui/windows/utils/InputChecks.h"
#include "gui/windows/utils/Launch.h"
#include "platform/text/Unicode.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

TEST(InputChecksTest, EmailAddresses) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"ann@example.de", true}, {"a@b.cd", true},        {"@example.de", false}, {"ann@example.d", false},
      {"ann.b@example", false}, {"ann@example.de ", false}, {"", false},          {"ann.example.de", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidEmail(c.text), c.valid) << c.text;
}

TEST(InputChecksTest, PasswordsAndTheirMessages) {
  const struct {
    const char* text;
    // A lone blank gives 1 and not 3, because the space is checked before the length. The last
    // text is two letters in four bytes, which is long enough.
    int code;
  } cases[] = {{"", 2}, {"ab cd", 1}, {" ", 1}, {"abc", 3}, {"abcd", 0}, {"\xC3\xBC\xC3\xBC", 0}};
  for (const auto& c : cases) EXPECT_EQ(CheckPassword(c.text), c.code) << c.text;
  EXPECT_EQ(PasswordErrorText(1), u"Space character is not allowed in password.");
  EXPECT_EQ(PasswordErrorText(3), u"Password should be at least 4 characters long.");
  EXPECT_EQ(PasswordErrorText(0), u"");
  EXPECT_EQ(PasswordErrorText(2), u"");
}

TEST(AddressTextTest, DottedAddresses) {
  const struct {
    std::u16string text;
    std::vector<int> numbers;
  } cases[] = {
      {u"192.168.0.1", {192, 168, 0, 1}}, {u"010.0.0.255", {10, 0, 0, 255}}, {u"1.2.3", {}},
      {u"1.2.3.4.5", {}},                 {u"1.2.3.256", {}},                {u".1.2.3", {}},
      {u"1.2.3.", {}},                    {u"1..2.3", {}},                   {u"1.a.3.4", {}},
      {u"", {}},                          {u"999999999999999", {}},          {u"1.2.3.4 ", {}},
  };
  // An empty list stands for a refused text, so the same table also gives the expected answer of
  // IsIPv4Address.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIPv4(c.text), c.numbers);
    EXPECT_EQ(IsIPv4Address(c.text), !c.numbers.empty());
  }
  EXPECT_EQ(NormalizeIPv4(u"010.000.0.1"), u"10.0.0.1");
  EXPECT_EQ(NormalizeIPv4(u"host"), u"");
  EXPECT_TRUE(IPv4LessOrEqual(u"10.0.0.2", u"10.0.0.10"));
  EXPECT_FALSE(IPv4LessOrEqual(u"10.0.0.10", u"10.0.0.2"));
  EXPECT_TRUE(IPv4LessOrEqual(u"10.0.0.2", u"10.0.0.2"));
  // Texts that are no addresses go the other way round: "Beta" is greater than "alpha" once case
  // is ignored, and the result is true.
  EXPECT_TRUE(IPv4LessOrEqual(u"Beta", u"alpha"));
  EXPECT_FALSE(IPv4LessOrEqual(u"alpha", u"BETA"));
  EXPECT_EQ(IPv4ToText(htonl(0x7F000001)), u"127.0.0.1");
  EXPECT_EQ(ResolveHostIPv4(u"127.0.0.1"), htonl(0x7F000001));
}

TEST(AddressTextTest, NamesNumbersAndLists) {
  // The starting values differ from the expected results, so an output that is not written shows
  // up; without a colon the name must come back empty.
  std::u16string name = u"stale";
  int number = -1;
  EXPECT_TRUE(SplitNameAndNumber(u"host:5000", &name, &number));
  EXPECT_EQ(name, u"host");
  EXPECT_EQ(number, 5000);
  EXPECT_FALSE(SplitNameAndNumber(u"7", &name, &number));
  EXPECT_EQ(name, u"");
  EXPECT_EQ(number, 7);
  // The first colon splits, which leaves "b:1" as the number text, and that gives 0. The null name
  // also shows that an output may be left out.
  EXPECT_TRUE(SplitNameAndNumber(u"a:b:1", nullptr, &number));
  EXPECT_EQ(number, 0);

  // Only the last piece may be empty: "a," keeps it, ",a" loses its empty first piece, and an
  // empty text is one empty piece.
  const struct {
    std::u16string text;
    std::vector<std::u16string> pieces;
  } cases[] = {
      {u"a,b", {u"a", u"b"}}, {u"a,,b", {u"a", u"b"}}, {u"a,", {u"a", u""}}, {u"", {u""}}, {u",a", {u"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaList(c.text), c.pieces);
}

TEST(AddressTextTest, TheLocalListHoldsLoopbackAndTheHostName) {
  CLocalAddressList list;
  ASSERT_TRUE(list.Refresh());
  EXPECT_TRUE(list.IsLocal(u"127.0.0.1"));
  EXPECT_FALSE(list.host_name().empty());
  EXPECT_TRUE(list.IsLocal(list.host_name()));
  // This address lies in a range reserved for documentation, so no real computer should carry it.
  EXPECT_FALSE(list.IsLocal(u"192.0.2.77"));
}

TEST(LaunchTest, ARestartAddsRestartOnlyOnce) {
  // "RESTART" counts as the mark already being there and keeps its spelling.
  EXPECT_EQ(RestartArguments({u"minimize", u"RESTART"}), (std::vector<std::u16string>{u"minimize", u"RESTART"}));
  EXPECT_EQ(RestartArguments({u"minimize"}), (std::vector<std::u16string>{u"minimize", u"restart"}));
  EXPECT_EQ(RestartArguments({}), (std::vector<std::u16string>{u"restart"}));
  EXPECT_FALSE(HasCommandLineArg(u"velmora-no-such-argument"));
}

TEST(LaunchTest, ADetachedStartPassesTheTextWholeAndLeavesNothingToReap) {
  velmora::test::TempFolder folder("velmora-launch");
  // "touch" makes the file named by its one argument, blanks and all.
  const std::string target = folder / "a b?c=d";
  ASSERT_TRUE(StartDetached("/usr/bin/touch", platform::text::Utf8ToUtf16(target)));
  // With WNOHANG a child still running would give 0 and an ended one its process id; -1 with
  // ECHILD means that there is no child at all.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left to reap";
  EXPECT_EQ(errno, ECHILD);
  // StartDetached returns as soon as setsid has ended, when touch may not have made the file yet,
  // so the test has to wait for it.
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return std::filesystem::exists(target); }, std::chrono::seconds(10)));
  // Refused by the check for an executable file, since setsid's exit would not tell of this
  // failure.
  EXPECT_FALSE(StartDetached("/nonexistent/opener", u"x"));
}

TEST(LaunchTest, OnlyWebAndMailAddressesReachTheOpener) {
  // None of these may start anything: the call refuses them before it
  // looks for the opener.
  for (const char16_t* text : {u"file:///etc/passwd", u"/usr/bin/xterm", u"relative/page.html", u"--help",
                               u"javascript:alert(1)", u"https://velmora.example/\nrm", u""}) {
    EXPECT_FALSE(OpenUrl(text)) << platform::text::Utf16ToUtf8(text);
  }
  // No child exists after the loop, neither running nor ended.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
