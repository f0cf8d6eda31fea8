/*
 * Checks the Config getters and SetUtf8 against a registry under a machine root that belongs to
 * the test. Values are written raw through the registry API and read through Config, or the other
 * way round, so both the stored form and its interpretation are pinned. Error cases damage the
 * files below that root and then look at the captured log.
 */
#include "common/Core/Config/Config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/Core/Logging.h"
#include "platform/registry/Registry.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::Core {
namespace {

using namespace platform::registry;

// The error lines logged since the last call, one "function: text" a line.
std::string TakeErrors() {
  velmora::test::LogCapture& log = velmora::test::LogCapture::Get();
  std::string errors;
  for (const auto& line : log.Lines()) {
    if (line.level == Logging::kError) errors += line.function + ": " + line.text + "\n";
  }
  // Clears lines of the other levels as well, so the next call sees only what was logged after
  // this one.
  log.Clear();
  return errors;
}

class ConfigTest : public ::testing::Test {
 protected:
  // Also makes the key exist when it does not, so a test that needs it absent must not call this
  // first. The default view is the one Config uses.
  Key ServiceKey(Access view = KEY_WOW64_64KEY) {
    Key key;
    EXPECT_EQ(Key::Create(Hive::kLocalMachine, u"Software\\Nembris\\Velmora", KEY_ALL_ACCESS | view, key),
              ERROR_SUCCESS);
    return key;
  }

  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(ConfigTest, MissingKeyGivesDefaultsAndFirstTextWriteCreatesIt) {
  EXPECT_FALSE(Config::HasValue("users"));
  EXPECT_EQ(Config::GetDword("daemon_log_level", 4), 4u);
  EXPECT_EQ(Config::GetUtf8("users", "{}"), "{}");
  // A null default is allowed and comes back as the empty text.
  EXPECT_EQ(Config::GetUtf8CStr("users", nullptr), "");
  EXPECT_EQ(Config::GetWide("cacertpem", u"none"), u"none");

  Config::SetUtf8("gui_port", "11239");
  EXPECT_TRUE(Config::HasValue("gui_port"));
  EXPECT_EQ(Config::GetUtf8("gui_port", ""), "11239");
  ValueInfo stored;
  // Read raw, past Config, to pin the stored form: "11239" is five bytes of REG_BINARY.
  ASSERT_EQ(ServiceKey().GetValue(u"gui_port", stored), ERROR_SUCCESS);
  EXPECT_EQ(stored.type, REG_BINARY);
  EXPECT_EQ(stored.data, (std::vector<uint8_t>{'1', '1', '2', '3', '9'})) << "no NUL";
}

TEST_F(ConfigTest, EachGetterReadsOnlyItsKinds) {
  Key key = ServiceKey();
  // UTF-16 code units, low byte first: the first array is "ab" with no terminator, the second "a",
  // NUL, "b", NUL. The missing terminator costs nothing, while an inner NUL ends the text, so they
  // read as "ab" and "a".
  const std::vector<uint8_t> kUnterminated{'a', 0, 'b', 0};
  const std::vector<uint8_t> kInnerNul{'a', 0, 0, 0, 'b', 0, 0, 0};
  ASSERT_EQ(key.SetDword(u"dword", 7), ERROR_SUCCESS);
  ASSERT_EQ(key.SetQword(u"qword", 7), ERROR_SUCCESS);
  // The type alone does not make a number: with eight or two bytes under REG_DWORD, GetDword must
  // return its default.
  ASSERT_EQ(key.SetValue(u"long dword", REG_DWORD, std::vector<uint8_t>(8, 1).data(), 8), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"short dword", REG_DWORD, std::vector<uint8_t>(2, 1).data(), 2), ERROR_SUCCESS);
  // The same four bytes a DWORD 7 would have, but typed binary: no number, yet a text of four
  // characters. The expected string below is built with an explicit length, as its literal would
  // otherwise end at the first NUL.
  ASSERT_EQ(key.SetBinary(u"binary 4", {7, 0, 0, 0}), ERROR_SUCCESS);
  ASSERT_EQ(key.SetBinary(u"empty binary", {}), ERROR_SUCCESS);
  ASSERT_EQ(key.SetBinary(u"utf8", {'h', 0xC3, 0xA9}), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"sz", u"h\u00e9"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"sz 7", u"7"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"sz unterminated", REG_SZ, kUnterminated.data(), 4), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"sz inner nul", REG_SZ, kInnerNul.data(), 8), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"expand", u"h\u00e9", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(key.SetMultiString(u"multi", {u"h\u00e9"}), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"none", REG_NONE, nullptr, 0), ERROR_SUCCESS);

  constexpr uint32_t kNumberDefault = 99;
  const std::string kTextDefault = "default";
  const std::u16string kWideDefault = u"wide default";
  const struct {
    const char* name;
    uint32_t number;  // GetDword
    std::string text;  // GetUtf8
    std::u16string wide;  // GetWide
  } kCases[] = {
      {"dword", 7, kTextDefault, kWideDefault},
      {"qword", kNumberDefault, kTextDefault, kWideDefault},  // an 8-byte number is not a number here
      {"long dword", kNumberDefault, kTextDefault, kWideDefault},
      {"short dword", kNumberDefault, kTextDefault, kWideDefault},
      {"binary 4", kNumberDefault, std::string("\x07\0\0\0", 4), kWideDefault},
      {"empty binary", kNumberDefault, "", kWideDefault},  // empty, not the default
      {"utf8", kNumberDefault, "h\xC3\xA9", kWideDefault},
      {"sz", kNumberDefault, "h\xC3\xA9", u"h\u00e9"},
      {"sz 7", kNumberDefault, "7", u"7"},
      {"sz unterminated", kNumberDefault, "ab", u"ab"},
      {"sz inner nul", kNumberDefault, "a", u"a"},
      {"expand", kNumberDefault, kTextDefault, kWideDefault},
      {"multi", kNumberDefault, kTextDefault, kWideDefault},
      {"none", kNumberDefault, kTextDefault, kWideDefault},
      {"missing", kNumberDefault, kTextDefault, kWideDefault},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    // Presence does not depend on the type: "none" and "multi" exist although every getter falls
    // back to its default for them.
    EXPECT_EQ(Config::HasValue(test.name), std::string(test.name) != "missing");
    EXPECT_EQ(Config::GetDword(test.name, kNumberDefault), test.number);
    EXPECT_EQ(Config::GetUtf8(test.name, kTextDefault), test.text);
    EXPECT_EQ(Config::GetUtf8CStr(test.name, kTextDefault.c_str()), test.text);
    EXPECT_EQ(Config::GetWide(test.name, kWideDefault), test.wide);
  }
}

TEST_F(ConfigTest, AlwaysUsesTheSixtyFourBitView) {
  // The two views are separate keys, so the 1 stored here must not show through: the getter still
  // gives its default, 4.
  Key key32 = ServiceKey(KEY_WOW64_32KEY);
  ASSERT_EQ(key32.SetDword(u"daemon_log_level", 1), ERROR_SUCCESS);
  EXPECT_EQ(Config::GetDword("daemon_log_level", 4), 4u);
  Config::SetUtf8("gui_host", "::1");
  ValueInfo value;
  // The write must land in the 64-bit view alone, so the same name is absent here and found
  // through ServiceKey.
  EXPECT_EQ(key32.GetValue(u"gui_host", value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ServiceKey().GetValue(u"gui_host", value), ERROR_SUCCESS);
}

TEST_F(ConfigTest, TwoMachineRootsNeverShareValues) {
  Config::SetUtf8("gui_port", "1111");
  {
    // The newer root is in force until the block ends, then the outer one applies again: 2222 is
    // gone and 1111 is back.
    velmora::test::ScopedMachineRoot other;
    EXPECT_EQ(Config::GetUtf8("gui_port", "none"), "none");
    Config::SetUtf8("gui_port", "2222");
    EXPECT_EQ(Config::GetUtf8("gui_port", ""), "2222");
  }
  EXPECT_EQ(Config::GetUtf8("gui_port", ""), "1111");
}

TEST_F(ConfigTest, FailedWriteIsLoggedAndLeavesTheValue) {
  Config::SetUtf8("users", "{\"a\":1}");
  // Drops whatever was logged so far, so that the checks below see only the refused write.
  TakeErrors();

  // A damaged hive refuses writes: the value stays and the failure is logged.
  const std::string hive = machine_.path() + "/registry/machine.hive";
  // Kept whole so that the hive can be put back after the damage.
  std::string good;
  {
    std::ifstream file(hive);
    good.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Cuts off the last four bytes. The temporary stream closes at the end of the statement, so the
  // damage is on disk before SetUtf8 runs.
  std::ofstream(hive, std::ios::trunc) << good.substr(0, good.size() - 4);
  Config::SetUtf8("users", "{}");
  std::string logged = TakeErrors();
  EXPECT_NE(logged.find("Core::Config::SetUtf8: cannot"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"users\""), std::string::npos) << logged;
  // The getter needs an intact hive to show the value, so the good bytes go back first.
  std::ofstream(hive, std::ios::trunc) << good;
  EXPECT_EQ(Config::GetUtf8("users", ""), "{\"a\":1}");

  // No machine folder at all: the key cannot even be created.
  velmora::test::ScopedMachineRoot blocked;
  // A plain file takes the name of the registry folder, so no hive can be made below it. The error
  // is then the one for opening the key, not the one for writing the value.
  std::ofstream(blocked.path() + "/registry") << "in the way";
  Config::SetUtf8("users", "{}");
  logged = TakeErrors();
  EXPECT_NE(logged.find("cannot open the settings key"), std::string::npos) << logged;
}

}  // namespace
}  // namespace tarvo::Core
