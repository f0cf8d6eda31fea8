/*
 * Runs the registry command-line tool as a child process and checks its exit code, its output and,
 * where the stored bytes matter, the hive it leaves behind. A test sets up its keys with tool runs
 * or, for large hives, with one in-process call of internal::UpdateHive, then queries them in a
 * further run. Nothing but the hive file links these steps, so the tool and the library must agree
 * on what is stored. Failing commands are held to exit code 1, and the checks on wrong input also
 * look for a message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/registry/HiveFile.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryTesting.h"
#include "platform/text/Unicode.h"
#include "testing/ScopedMachineRoot.h"

namespace platform::registry {
namespace {

using test_support::RunProgram;

class RegToolTest : public ::testing::Test {
 protected:
  // The arguments reach the program without a shell, so backslashes, percent signs and blanks need
  // no quoting. An exit_code of 127 means the program could not be started, and -1 that it was
  // ended by a signal or not run at all.
  static test_support::ToolRun Tool(const std::vector<std::string>& arguments) {
    return RunProgram(VELMORA_REG_TOOL, arguments);
  }

  // Constructed before the test body and destroyed after it, so the tool runs and the in-process
  // Key calls of one test share a root, and no keys carry over to the next test.
  velmora::test::ScopedMachineRoot machine_;
};

// The cases share one value name, so each add after the first also has to replace the value, and
// often the type, left by the case before.
TEST_F(RegToolTest, AddQueryDeleteEveryType) {
  const std::string key = "HKLM\\Software\\Nembris\\Velmora";
  // The numbers sit at the edges: 4294967295 is the largest DWORD, and 4294967296 is 2^32, so its
  // only set byte is the fifth of the little-endian QWORD. For REG_MULTI_SZ the tool is given the
  // four characters a\0b and splits them at the backslash and zero: a, NUL, b, NUL and the closing
  // NUL make 5 UTF-16 units, or 10 bytes.
  const struct {
    const char* type;
    const char* data;
    const char* shown;
    // Left empty where only the printed form is checked; the byte comparison below is then
    // skipped.
    std::vector<uint8_t> stored;
  } kCases[] = {
      {"REG_DWORD", "0x10", "0x10", {0x10, 0, 0, 0}},
      {"REG_DWORD", "4294967295", "0xffffffff", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"REG_QWORD", "4294967296", "0x100000000", {0, 0, 0, 0, 1, 0, 0, 0}},
      {"REG_SZ", "C:\\Program Files", "C:\\Program Files", {}},
      {"REG_EXPAND_SZ", "%ProgramData%", "%ProgramData%", {}},
      {"REG_MULTI_SZ", "a\\0b", "a\\0b", {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"REG_BINARY", "00ff7B", "00FF7B", {0x00, 0xFF, 0x7B}},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(std::string(test.type) + " " + test.data);
    auto run = Tool({"add", key, "/v", "value", "/t", test.type, "/d", test.data, "/f"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    run = Tool({"query", key, "/v", "value"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // The blanks before the name and the newline after the data are part of the search text, so
    // 0x100 could not pass for 0x10.
    EXPECT_NE(run.output.find(std::string("    value    ") + test.type + "    " + test.shown + "\n"),
              std::string::npos)
        << run.output;
    if (!test.stored.empty()) {
      Key opened;
      ASSERT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Nembris\\Velmora", KEY_READ, opened), ERROR_SUCCESS);
      ValueInfo value;
      ASSERT_EQ(opened.GetValue(u"value", value), ERROR_SUCCESS);
      EXPECT_EQ(value.data, test.stored);
    }
  }
  // The value of the last case is still there to be deleted. The query after it must fail
  // outright, not succeed with an empty listing.
  auto run = Tool({"delete", key, "/v", "value", "/f"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  run = Tool({"query", key, "/v", "value"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("unable to find"), std::string::npos) << run.output;
}

TEST_F(RegToolTest, KeysViewsAndRecursiveQuery) {
  // The value added with /ve has no name and is listed as (Default); without /t it is stored as
  // REG_SZ.
  ASSERT_EQ(Tool({"add", "HKCU\\Software\\A\\B", "/ve", "/d", "default", "/f"}).exit_code, 0);
  ASSERT_EQ(Tool({"add", "HKLM\\Software\\A", "/v", "bits", "/t", "REG_DWORD", "/d", "32", "/reg:32"}).exit_code, 0);

  // The key was added under the short root name and is queried under the long one. Both must lead
  // to the same hive, and the listing prints the long form.
  auto run = Tool({"query", "HKEY_CURRENT_USER\\Software\\A", "/s"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("HKEY_CURRENT_USER\\Software\\A\\B\n    (Default)    REG_SZ    default\n"),
            std::string::npos)
      << run.output;

  // /reg:32 stored the value under Software\WOW6432Node\A. The plain query looks in Software\A and
  // misses it, while the 32-bit view and the spelled-out path both reach it.
  EXPECT_EQ(Tool({"query", "HKLM\\Software\\A", "/v", "bits"}).exit_code, 1) << "only in the 32-bit view";
  EXPECT_EQ(Tool({"query", "HKLM\\Software\\A", "/v", "bits", "/reg:32"}).exit_code, 0);
  EXPECT_EQ(Tool({"query", "HKLM\\Software\\WOW6432Node\\A", "/v", "bits"}).exit_code, 0);

  // A still holds the sub-key B, which Key::DeleteSubKey would refuse; the tool's delete has to
  // take the whole tree.
  EXPECT_EQ(Tool({"delete", "HKCU\\Software\\A", "/f"}).exit_code, 0);
  EXPECT_EQ(Tool({"query", "HKCU\\Software\\A\\B"}).exit_code, 1);
}

// A whole-tree listing reads the hive a bounded number of times, not once
// or more per key: what the tool reads stays within a few copies of the
// hive file however many keys it lists.
TEST_F(RegToolTest, RecursiveQueryReadsTheHiveAFewTimesNotOncePerKey) {
  // 20 parents with 20 children each, plus Many itself, make 421 keys to list.
  constexpr int kParents = 20;
  constexpr int kChildren = 20;
  ASSERT_EQ(internal::UpdateHive(Hive::kLocalMachine,
                                 [](internal::HiveTree& tree, bool& modified) {
                                   // Each reference from AddChild is dropped before another child
                                   // is added to the same parent, so the code does not depend on
                                   // nodes staying in place.
                                   internal::KeyNode& software = tree.root.AddChild(u"Software", 0);
                                   internal::KeyNode& many = software.AddChild(u"Many", 0);
                                   for (int parent = 0; parent < kParents; ++parent) {
                                     internal::KeyNode& node =
                                         many.AddChild(u"parent" + platform::text::Utf8ToUtf16(std::to_string(parent)), 0);
                                     for (int child = 0; child < kChildren; ++child) {
                                       internal::KeyNode& leaf = node.AddChild(
                                           u"child" + platform::text::Utf8ToUtf16(std::to_string(child)), 0);
                                       leaf.values.push_back({u"n", REG_DWORD, {1, 0, 0, 0}});
                                     }
                                   }
                                   modified = true;
                                   return ERROR_SUCCESS;
                                 }),
            ERROR_SUCCESS);
  // Measured after the update has been written, since the limit below is a multiple of this size.
  const auto hive_size = std::filesystem::file_size(internal::RegistryFolder() + "/" +
                                                    internal::HiveFileName(Hive::kLocalMachine));
  const auto run = Tool({"query", "HKLM\\Software\\Many", "/s"});
  ASSERT_EQ(run.exit_code, 0) << run.output.substr(0, 2000);
  EXPECT_NE(run.output.find("HKEY_LOCAL_MACHINE\\Software\\Many\\parent19\\child19\n    n    REG_DWORD    0x1\n"),
            std::string::npos);
  // Beside the hive, the program reads what every program start reads.
  const uint64_t start_up = Tool({"query", "HKLM\\Software\\Many\\parent0\\child0"}).bytes_read;
  // The start-up figure comes from querying a single leaf, so it covers loading the program and
  // that query's own reading of the hive. With a hive of 20 kB the listing may read 160 kB more
  // than that; one reading per key would take about 8.4 MB.
  EXPECT_LT(run.bytes_read, start_up + 8 * hive_size) << "hive of " << hive_size << " bytes";
}

TEST_F(RegToolTest, BadCommandsFailWithoutWriting) {
  // strtoull would accept several of the numbers: it stops at the a of 12abc with 12, and it wraps
  // -5 to 2^64 - 5, which even fits a QWORD. 4294967296 is one more than a DWORD holds. The
  // REG_BINARY cases have an odd number of digits and digits that are not hexadecimal.
  const std::vector<std::string> kBad[] = {
      {},
      {"frobnicate", "HKLM\\Software"},
      {"add", "HKXX\\Software"},
      {"add", "HKLM\\Software\\T", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"},
      {"add", "HKLM\\Software\\T", "/v", "n", "/t", "REG_DWORD", "/d", "-1"},
      {"add", "HKLM\\Software\\T", "/v", "n", "/t", "REG_DWORD", "/d", "12abc"},
      {"add", "HKLM\\Software\\T", "/v", "n", "/t", "REG_QWORD", "/d", " -5"},  // strtoull skips the blank
      {"add", "HKLM\\Software\\T", "/v", "n", "/t", "REG_DWORD", "/d", "+5"},
      // an empty separator once made the tool split for ever
      {"add", "HKLM\\Software\\T", "/v", "n", "/t", "REG_MULTI_SZ", "/s", "", "/d", "abc"},
      {"add", "HKLM\\Software\\T", "/v", "n", "/t", "REG_BINARY", "/d", "abc"},
      {"add", "HKLM\\Software\\T", "/v", "n", "/t", "REG_BINARY", "/d", "zz"},
      {"add", "HKLM\\Software\\T", "/v", "n", "/t", "REG_WHATEVER", "/d", "1"},
      {"add", "HKLM\\Software\\T", "/bogus"},
  };
  for (const auto& arguments : kBad) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const auto run = Tool(arguments);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("ERROR"), std::string::npos) << run.output;
  }
  Key key;
  // A command may fail before or after the key T is made, so both outcomes are accepted; what must
  // not exist is the value n.
  if (Key::Open(Hive::kLocalMachine, u"Software\\T", KEY_READ, key) == ERROR_SUCCESS) {
    EXPECT_EQ(key.QueryValue(u"n", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  }
}

// Listing used to read the whole hive once per value, and checked each value
// read against all before it: thousands of values took minutes.
TEST_F(RegToolTest, QueryListsAKeyWithThousandsOfValues) {
  constexpr int kValues = 3000;
  ASSERT_EQ(internal::UpdateHive(Hive::kLocalMachine,
                                 [](internal::HiveTree& tree, bool& modified) {
                                   internal::KeyNode& key = tree.root.AddChild(u"Many", 1);
                                   for (int index = 0; index < kValues; ++index) {
                                     // push_back does not look for an equal name, so the loop
                                     // itself has to supply distinct ones, v0 to v2999.
                                     key.values.push_back({u"v" + platform::text::Utf8ToUtf16(std::to_string(index)),
                                                           REG_DWORD, {1, 0, 0, 0}});
                                   }
                                   modified = true;
                                   return ERROR_SUCCESS;
                                 }),
            ERROR_SUCCESS);
  const auto run = Tool({"query", "HKLM\\Many"});
  ASSERT_EQ(run.exit_code, 0) << run.output.substr(0, 500);
  size_t listed = 0;
  // Counts the listed values by their type name, which occurs once in a value's line and in
  // neither the key name nor the value names.
  for (size_t at = run.output.find("REG_DWORD"); at != std::string::npos; at = run.output.find("REG_DWORD", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, static_cast<size_t>(kValues));
  EXPECT_NE(run.output.find("    v2999    REG_DWORD    0x1\n"), std::string::npos);
}

TEST_F(RegToolTest, KeysDeeperThanWindowsAllowsAreRefused) {
  std::string deepest = "HKLM";
  // The root does not count as a level: kMaxKeyDepth keys below HKLM are still accepted, and the
  // one added after that is refused.
  for (size_t level = 0; level < internal::kMaxKeyDepth; ++level) deepest += "\\k";
  EXPECT_EQ(Tool({"add", deepest, "/f"}).exit_code, 0);
  const auto run = Tool({"add", deepest + "\\k", "/f"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("ERROR"), std::string::npos) << run.output.substr(0, 500);
}

}  // namespace
}  // namespace platform::registry
