/*
 * Exercises the shared helpers group by group: text, files, thread, crypto, names and the rest.
 * The file tests work on real files and permissions inside a temporary folder, and the device test
 * inside a machine root of its own. Several failing calls are also checked for what they leave
 * untouched, such as an output buffer or an existing file.
 */
#include "common/Core/Tools.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crt/Errno.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/TempFolder.h"

namespace tarvo::Core::Tools {
namespace {

namespace fs = std::filesystem;

using velmora::test::TempFolder;

// The conversion rules themselves are tested with the shared converter;
// here only the four entry points and their null inputs.
TEST(ToolsText, ConvertsBetweenUtf8AndUtf16) {
  // A four-byte character, a two-byte one and a lone continuation byte, 0x80, which is ill-formed
  // and becomes U+FFFD. The literal is split before "a" because the hex escape would otherwise
  // swallow that letter.
  const std::string utf8 = "\xF0\x9F\x94\x8C \xC3\xA9" "a\x80";
  const std::u16string utf16 = u"\U0001F50C \u00E9a\uFFFD";
  EXPECT_EQ(utf16, Utf8StringToUtf16(utf8));
  EXPECT_EQ(utf16, Utf8ToUtf16(utf8.c_str()));
  // The way back does not restore 0x80: the replacement character stays and is encoded as EF BF
  // BD.
  const std::string back = "\xF0\x9F\x94\x8C \xC3\xA9" "a\xEF\xBF\xBD";
  EXPECT_EQ(back, Utf16StringToUtf8(utf16));
  EXPECT_EQ(back, Utf16ToUtf8(utf16.c_str()));
  EXPECT_EQ("", Utf16ToUtf8(nullptr));
  EXPECT_EQ(u"", Utf8ToUtf16(nullptr));
}

TEST(ToolsFiles, CreatesMissingLevelsTopDown) {
  TempFolder temp;
  const std::string deep = temp / "a/b/c";
  EXPECT_TRUE(CreateDirectories(deep, false));
  EXPECT_TRUE(fs::is_directory(deep));
  // An existing folder is nothing to create.
  EXPECT_FALSE(CreateDirectories(deep, false));
  EXPECT_FALSE(CreateDirectories("", false));
}

TEST(ToolsFiles, OpenFoldersAreReadableByAllAndWritableByOwnerOnly) {
  TempFolder temp;
  // This umask would cut mkdir's 0755 down to 0700, so the test passes only if the mode is set
  // again after creation.
  const mode_t old_umask = umask(0077);
  const std::string folder = temp / "open/data";
  EXPECT_TRUE(CreateDirectories(folder, true));
  // The umask belongs to the whole process, so it is put back before the checks, which may leave
  // the test early.
  umask(old_umask);
  // The parent created on the way must be as open as the folder asked for.
  for (const std::string& path : {temp / "open", folder}) {
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777) << path;
  }
  const std::string log = folder + "/daemon.log";
  std::ofstream(log) << "x";
  chmod(log.c_str(), 0600);
  GrantEveryoneAccess(log);
  struct stat info;
  ASSERT_EQ(0, stat(log.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
}

TEST(ToolsFiles, NeverDeletesAFileStandingWhereAFolderIsWanted) {
  TempFolder temp;
  const std::string file = temp / "settings";
  std::ofstream(file) << "precious";
  EXPECT_FALSE(CreateDirectories(file, false));
  // The path below the file reads as missing, since stat fails with ENOTDIR; the walk upwards then
  // meets the file and stops.
  EXPECT_FALSE(CreateDirectories(file + "/below", true));
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ("precious", content);
}

TEST(ToolsThread, RandomIsInRangeAndRepeatsWithinOneMillisecond) {
  for (int i = 0; i < 100; ++i) {
    const uint64_t before = SystemClockNow();
    const int first = Random();
    const int second = Random();
    const uint64_t after = SystemClockNow();
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 32767);
    // The values must agree only when both calls fell within one millisecond, which equal clock
    // readings around them show.
    if (before == after) {
      EXPECT_EQ(first, second);
    }
  }
}

TEST(ToolsCrypto, Base64RoundTripsAndPadsDecodedBuffersToTheTextLength) {
  std::string text = "unchanged";
  EXPECT_FALSE(Base64Encode({}, text));
  EXPECT_EQ("unchanged", text);

  ASSERT_TRUE(Base64Encode({'a', 'b', 'c'}, text));
  EXPECT_EQ("YWJj", text);
  Bytes bytes;
  ASSERT_TRUE(Base64Decode("YWJj", bytes));
  // Three decoded bytes in a buffer as long as the four-character text, hence one zero byte at the
  // end.
  EXPECT_EQ((Bytes{'a', 'b', 'c', 0}), bytes);
  ASSERT_TRUE(Base64Decode("YQ==", bytes));
  EXPECT_EQ((Bytes{'a', 0, 0, 0}), bytes);

  // 32 bytes make 11 groups of at most three, so 44 characters. Decoding gives 44 bytes: the 32 of
  // the key, then 12 zeros.
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_TRUE(Base64Encode(key, text));
  EXPECT_EQ(44u, text.size());
  EXPECT_EQ(std::string::npos, text.find('\n'));
  ASSERT_TRUE(Base64Decode(text, bytes));
  ASSERT_EQ(44u, bytes.size());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), bytes.begin()));
  EXPECT_EQ(Bytes(12, 0), Bytes(bytes.begin() + 32, bytes.end()));

  bytes = {9};
  EXPECT_FALSE(Base64Decode("", bytes));
  // '!' is outside the Base64 alphabet, so nothing is decoded and the buffer keeps its 9.
  EXPECT_FALSE(Base64Decode("!!!!", bytes));
  EXPECT_EQ(Bytes{9}, bytes);
}

TEST(ToolsCrypto, Md5Digests) {
  // Empty text has a digest like any other, whereas Base64Encode refuses empty input.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Md5Hex(""));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Md5Hex("abc"));
  Bytes digest;
  ASSERT_TRUE(Md5("abc", digest));
  EXPECT_EQ(16u, digest.size());
}

// The lengths stand on both sides of the limit: 80 characters pass, 81 do not. A blank and a
// hyphen are both outside the character set.
TEST(ToolsNames, ValidatesUserGivenNames) {
  struct Case {
    std::string name;
    int expected;
  } const cases[] = {
      {"Com_Port7", kNameValid},
      {"COM 7", kNameBadCharacter},
      {"port-1", kNameBadCharacter},
      {std::string(80, 'a'), kNameValid},
      {std::string(81, 'a'), kNameTooLong},
      {"", kNameEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, ValidateName(c.name));
  }
  EXPECT_EQ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", GetNameCharset());
}

TEST(ToolsNames, DeviceIsBusyOnlyWhileAnotherHolderHasIt) {
  velmora::test::ScopedMachineRoot machine;
  fs::create_directories(machine.path() + "/dev");
  const std::string port = machine.path() + "/dev/COM9";
  // An ordinary file serves as the port, since it can be opened and locked with flock just as
  // well.
  std::ofstream(port) << "";

  EXPECT_FALSE(IsDeviceBusy("COM8"));  // does not exist
  EXPECT_FALSE(IsDeviceBusy("COM9"));
  const int holder = open(port.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to the open file description, so the separate open inside IsDeviceBusy
  // meets it even within one process. Closing the holder releases it.
  ASSERT_EQ(0, flock(holder, LOCK_EX));
  EXPECT_TRUE(IsDeviceBusy("COM9"));
  close(holder);
  EXPECT_FALSE(IsDeviceBusy("COM9"));
}

TEST(ToolsMisc, ErrnoTextsAndDefaults) {
  EXPECT_EQ("connection reset", ErrnoToString(platform::crt::kECONNRESET));
  EXPECT_EQ("", ErrnoToString(9999));
  EXPECT_EQ("lz4", DefaultCompressionName());
}

}  // namespace
}  // namespace tarvo::Core::Tools
