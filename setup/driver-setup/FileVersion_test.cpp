// Driver file versions: parsing and comparing the texts, reading them from
// the version record of a file, and what they decide about the filter.

#include "setup/driver-setup/FileVersion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/resources/FileVersion.h"
#include "platform/service/ServiceManager.h"
#include "setup/driver-setup/HubFilter.h"
#include "testing/ScopedMachineRoot.h"
#include "platform/text/Unicode.h"
#include "testing/TempFolder.h"

namespace {

using rigwell::VersionNumbers;

// The array shows how far ParseVersion got. A wrong shape, such as "1.2.3.4.5" or "2.6.", fails
// before any number is stored and leaves zeros, while "2.-1.4" fails in the number loop after the
// 2 was written.
TEST(FileVersionTest, ParsingKeepsWhatItReadBeforeAFailure) {
  struct Case {
    std::string text;
    bool parsed;
    VersionNumbers numbers;
  } cases[] = {
      {"2.6.2.0", true, {2, 6, 2, 0}},
      {"2.6.2", true, {2, 6, 2, 0}},
      {"2..7", true, {2, 7, 0, 0}},
      {".3", true, {3, 0, 0, 0}},
      {"2.6b.x", true, {2, 6, 0, 0}},
      {"1.2.3.4.5", false, {0, 0, 0, 0}},
      {"2.6.", false, {0, 0, 0, 0}},
      {"", false, {0, 0, 0, 0}},
      {"2.-1.4", false, {2, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Fresh for each case: ParseVersion does not clear its output, so numbers of an earlier case
    // would show through.
    VersionNumbers numbers{};
    EXPECT_EQ(rigwell::ParseVersion(c.text, numbers), c.parsed) << c.text;
    EXPECT_EQ(numbers, c.numbers) << c.text;
  }
}

TEST(FileVersionTest, TheFirstDifferingNumberDecides) {
  struct Case {
    std::string a, b;
    int result;
  } cases[] = {
      {"2.6.2.0", "2.6.2", 0}, {"2.10", "2.9", 1},       {"2.9", "2.10", -1},      {"2..7", "2.7.0.0", 0},
      {"1.2.3.4.5", "0.0.0.0", 0}, {"2.6.", "0.0.0.1", -1}, {"3", "2.99.99.99", 1}, {"same", "same", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(rigwell::CompareVersions(c.a, c.b), c.result) << c.a << " " << c.b;
}

TEST(FileVersionTest, TheFileVersionComesFromTheFilesRecord) {
  velmora::test::TempFolder folder;
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E would be one.
  const std::string with = folder.Write("with.sys", "\x7f" "ELF junk" + platform::resources::FileVersionRecord("2.6.3.1") +
                                                       "more junk");
  const std::string without = folder.Write("without.sys", "\x7f" "ELF VELMORA-FILE-VERSION but no record");
  std::string version;
  ASSERT_TRUE(rigwell::GetFileVersionString(platform::text::Utf8ToUtf16(with), version));
  EXPECT_EQ(version, "2.6.3.1");
  EXPECT_FALSE(rigwell::GetFileVersionString(platform::text::Utf8ToUtf16(without), version));
  EXPECT_FALSE(rigwell::GetFileVersionString(platform::text::Utf8ToUtf16(folder / "missing.sys"), version));
}

// No kesmet.sys lies beside this test, so only the installed side decides.
TEST(FilterNeedsUpdateTest, AMissingServiceOrAnInstalledFileWithoutVersionIsReplaced) {
  velmora::test::ScopedMachineRoot machine;
  // Without the service the answer is given before any file is looked at.
  EXPECT_TRUE(rigwell::FilterNeedsUpdate()) << "no service";
  // Registers the service without its file, so the check gets as far as reading the installed
  // version and fails there.
  ASSERT_EQ(platform::service::InstallService({u"QUsbHubFilter", u"filter",
                                               u"C:\\Windows\\System32\\drivers\\kesmet.sys",
                                               platform::service::SERVICE_KERNEL_DRIVER}),
            0);
  EXPECT_TRUE(rigwell::FilterNeedsUpdate()) << "no installed file";
  const std::string installed = machine.path() + "/Windows/System32/drivers/kesmet.sys";
  std::filesystem::create_directories(machine.path() + "/Windows/System32/drivers");
  std::ofstream(installed) << "no version record";
  EXPECT_TRUE(rigwell::FilterNeedsUpdate()) << "an installed file without a version";
  // The installed version can now be read and the check moves on to the source file. An unreadable
  // source gives false, since there is nothing newer to install.
  std::ofstream(installed) << platform::resources::FileVersionRecord("2.6.2.0");
  EXPECT_FALSE(rigwell::FilterNeedsUpdate()) << "the file beside the tool is unreadable";
}

}  // namespace
