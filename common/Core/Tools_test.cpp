#include "common/Core/Tools.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crt/Errno.h"

namespace tarvo::Core::Tools {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/velmora-tools-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ToolsText, ConvertsBetweenUtf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } const cases[] = {
      {"", u""},
      {"COM7", u"COM7"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x94\x8C", u"\U0001F50C"},  // a plug, outside the basic plane
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(c.utf16, Utf8StringToUtf16(c.utf8));
    EXPECT_EQ(c.utf16, Utf8ToUtf16(c.utf8.c_str()));
    EXPECT_EQ(c.utf8, Utf16StringToUtf8(c.utf16));
    EXPECT_EQ(c.utf8, Utf16ToUtf8(c.utf16.c_str()));
  }
  EXPECT_EQ("", Utf16ToUtf8(nullptr));
  EXPECT_EQ(u"", Utf8ToUtf16(nullptr));
}

TEST(ToolsText, IllFormedInputBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } const cases[] = {
      {"lone continuation", "a\x80" "b", u"a\uFFFDb"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"truncated at end", "x\xE2\x82", u"x\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.utf16, Utf8StringToUtf16(c.utf8));
  }
  const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ("a\xEF\xBF\xBD" "b", Utf16ToUtf8(lone_high));
  const char16_t lone_low[] = {0xDC00, 0};
  EXPECT_EQ("\xEF\xBF\xBD", Utf16ToUtf8(lone_low));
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
  const mode_t old_umask = umask(0077);
  const std::string folder = temp / "open/data";
  EXPECT_TRUE(CreateDirectories(folder, true));
  umask(old_umask);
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
  EXPECT_FALSE(CreateDirectories(file + "/below", true));
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ("precious", content);
}

TEST(ToolsThread, NamesAreKeptInFullUpTo127Characters) {
  std::thread([] {
    const std::string expected = "0x" + [] {
      char hex[16];
      snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(syscall(SYS_gettid)));
      return std::string(hex);
    }();
    EXPECT_EQ(expected, GetThreadName());
    EXPECT_EQ(expected, GetThreadName());

    SetThreadName("nodes:prober:a-name-longer-than-linux-keeps");
    EXPECT_EQ("nodes:prober:a-name-longer-than-linux-keeps", GetThreadName());
    SetThreadName(std::string(200, 'n'));
    EXPECT_EQ(std::string(127, 'n'), GetThreadName());
  }).join();
}

TEST(ToolsThread, RandomIsInRangeAndRepeatsWithinOneMillisecond) {
  for (int i = 0; i < 100; ++i) {
    const uint64_t before = SystemClockNow();
    const int first = Random();
    const int second = Random();
    const uint64_t after = SystemClockNow();
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 32767);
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
  EXPECT_EQ((Bytes{'a', 'b', 'c', 0}), bytes);
  ASSERT_TRUE(Base64Decode("YQ==", bytes));
  EXPECT_EQ((Bytes{'a', 0, 0, 0}), bytes);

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
  EXPECT_FALSE(Base64Decode("!!!!", bytes));
  EXPECT_EQ(Bytes{9}, bytes);
}

TEST(ToolsCrypto, Md5Digests) {
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Md5Hex(""));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Md5Hex("abc"));
  Bytes digest;
  ASSERT_TRUE(Md5("abc", digest));
  EXPECT_EQ(16u, digest.size());
}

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
  TempFolder temp;
  setenv("VELMORA_MACHINE", temp.path().c_str(), 1);
  fs::create_directories(temp / "dev");
  const std::string port = temp / "dev/COM9";
  std::ofstream(port) << "";

  EXPECT_FALSE(IsDeviceBusy("COM8"));  // does not exist
  EXPECT_FALSE(IsDeviceBusy("COM9"));
  const int holder = open(port.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, flock(holder, LOCK_EX));
  EXPECT_TRUE(IsDeviceBusy("COM9"));
  close(holder);
  EXPECT_FALSE(IsDeviceBusy("COM9"));
  unsetenv("VELMORA_MACHINE");
}

TEST(ToolsMisc, ErrnoTextsAndDefaults) {
  EXPECT_EQ("connection reset", ErrnoToString(platform::crt::kECONNRESET));
  EXPECT_EQ("", ErrnoToString(9999));
  EXPECT_EQ("lz4", DefaultCompressionName());
}

}  // namespace
}  // namespace tarvo::Core::Tools
