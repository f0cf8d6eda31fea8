#include "platform/dpapi/DataProtection.h"
#include "platform/dpapi/SealedText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/MachineRoot.h"
#include "testing/ScopedMachineRoot.h"

namespace platform::dpapi {
namespace {

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override { UseMachine("one"); }

  void UseMachine(const std::string& name) { machine_.UseMachine(name); }
  std::string KeyPath() const { return MachinePath("security/dpapi-machine.key"); }

  Bytes Sealed(const std::string& text) {
    Bytes blob;
    EXPECT_EQ(Protect(BytesOf(text), blob), Status::kOk);
    return blob;
  }

  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(DataProtectionTest, RoundTripsAnySize) {
  const std::string kTexts[] = {"", "x", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
                                std::string(100000, '\0') + "tail"};
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.size());
    const Bytes blob = Sealed(text);
    EXPECT_EQ(blob.size(), text.size() + 41);
    Bytes clear = BytesOf("untouched");
    ASSERT_EQ(Unprotect(blob, clear), Status::kOk);
    EXPECT_EQ(clear, BytesOf(text));
  }
}

TEST_F(DataProtectionTest, SealedTextNeverShowsAndNoncesDiffer) {
  const std::string secret = "-----BEGIN PRIVATE KEY-----secret";
  const Bytes first = Sealed(secret);
  const Bytes second = Sealed(secret);
  EXPECT_NE(first, second);
  EXPECT_EQ(std::string(first.begin(), first.end()).find("PRIVATE"), std::string::npos);
}

TEST_F(DataProtectionTest, KeyFileIsPrivateToItsOwner) {
  Sealed("a");
  struct stat info;
  ASSERT_EQ(stat(KeyPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(stat(MachinePath("security").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DataProtectionTest, OpeningWithoutKeyFailsAndCreatesNothing) {
  Bytes clear = BytesOf("untouched");
  Bytes blob(60, 0);
  std::copy_n("VDPB\x01", 5, blob.begin());
  EXPECT_EQ(Unprotect(blob, clear), Status::kNoKey);
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));
  EXPECT_EQ(clear, BytesOf("untouched"));
}

// Every way a stored blob can go wrong is an error, and the output keeps
// what it held: a broken blob never yields garbage in place of the secret.
TEST_F(DataProtectionTest, DamagedBlobsFailWithoutOutput) {
  const Bytes good = Sealed("the node's private key");
  struct Case {
    const char* what;
    size_t flip_offset;  // SIZE_MAX: no flip
    size_t keep;         // bytes kept from the start
    Status expected;
  } kCases[] = {
      {"magic", 0, SIZE_MAX, Status::kNotABlob},
      {"version", 4, SIZE_MAX, Status::kUnknownVersion},
      {"key id", 7, SIZE_MAX, Status::kWrongMachine},
      {"nonce", 15, SIZE_MAX, Status::kDamaged},
      {"text", 30, SIZE_MAX, Status::kDamaged},
      {"tag", good.size() - 1, SIZE_MAX, Status::kDamaged},
      {"cut tag", SIZE_MAX, good.size() - 1, Status::kDamaged},
      {"header only", SIZE_MAX, 25, Status::kNotABlob},
      {"empty", SIZE_MAX, 0, Status::kNotABlob},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes blob(good.begin(), good.begin() + std::min(c.keep, good.size()));
    if (c.flip_offset != SIZE_MAX) blob[c.flip_offset] ^= 0x01;
    Bytes clear = BytesOf("untouched");
    EXPECT_EQ(Unprotect(blob, clear), c.expected);
    EXPECT_EQ(clear, BytesOf("untouched"));
  }
}

TEST_F(DataProtectionTest, BlobOfAnotherMachineDoesNotOpen) {
  const Bytes blob = Sealed("secret");
  UseMachine("two");
  Sealed("makes machine two's own key");
  Bytes clear;
  EXPECT_EQ(Unprotect(blob, clear), Status::kWrongMachine);
  UseMachine("one");
  EXPECT_EQ(Unprotect(blob, clear), Status::kOk);
}

TEST_F(DataProtectionTest, UnusableKeyFileIsRefused) {
  const Bytes blob = Sealed("secret");
  Bytes clear;
  ASSERT_EQ(chmod(KeyPath().c_str(), 0644), 0);
  EXPECT_EQ(Unprotect(blob, clear), Status::kBadKey);
  Bytes other;
  EXPECT_EQ(Protect(BytesOf("x"), other), Status::kBadKey);

  ASSERT_EQ(chmod(KeyPath().c_str(), 0600), 0);
  std::ofstream(KeyPath(), std::ios::app) << "x";
  EXPECT_EQ(Unprotect(blob, clear), Status::kBadKey);
}

// Processes that seal their first secret at the same moment must agree on
// one key, or all but one of their blobs would be lost.
TEST_F(DataProtectionTest, ConcurrentFirstUseMakesOneKey) {
  constexpr int kProcesses = 8;
  pid_t children[kProcesses];
  for (int i = 0; i < kProcesses; ++i) {
    children[i] = fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      Bytes blob;
      if (Protect(BytesOf("secret " + std::to_string(i)), blob) != Status::kOk) _exit(1);
      std::ofstream(MachinePath("blob" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::ifstream file(MachinePath("blob" + std::to_string(i)), std::ios::binary);
    const Bytes blob((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Bytes clear;
    ASSERT_EQ(Unprotect(blob, clear), Status::kOk) << i;
    EXPECT_EQ(clear, BytesOf("secret " + std::to_string(i)));
  }
}

TEST_F(DataProtectionTest, SealedTextRoundTripsAsExactBase64AndRefusesOtherText) {
  for (const std::string& secret : {std::string("p"), std::string("pa"), std::string("pas"), std::string(1000, 'k')}) {
    SCOPED_TRACE(secret.size());
    std::string sealed, reason;
    ASSERT_TRUE(SealText(secret, sealed, reason));
    // A short secret may occur in random Base64 by chance; a long one may not.
    if (secret.size() > 8) {
      EXPECT_EQ(std::string::npos, sealed.find(secret));
    }
    EXPECT_EQ(std::string::npos, sealed.find('\n'));
    std::string opened = "unchanged";
    ASSERT_TRUE(UnsealText(sealed, opened, reason)) << reason;
    EXPECT_EQ(secret, opened);
  }
  std::string sealed, reason, opened = "unchanged";
  ASSERT_TRUE(SealText("secret", sealed, reason));
  for (const std::string& bad : {std::string(), std::string("abc"), std::string("!!!!"), sealed.substr(4)}) {
    EXPECT_FALSE(UnsealText(bad, opened, reason));
    EXPECT_FALSE(reason.empty());
  }
  UseMachine("two");
  EXPECT_FALSE(UnsealText(sealed, opened, reason));
  EXPECT_EQ("unchanged", opened);
}

}  // namespace
}  // namespace platform::dpapi
