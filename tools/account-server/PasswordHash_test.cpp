/*
 * Checks Make and Verify against each other: a fresh text passes for its own password but not for
 * a shortened or empty one, and malformed or altered texts are refused. The least work factor
 * keeps the hashing cheap.
 */
#include "tools/account-server/PasswordHash.h"

#include <gtest/gtest.h>

namespace tarvo::AccountServer {
namespace {

TEST(PasswordHash, VerifiesOnlyTheRightPasswordAndKeepsNoTraceOfIt) {
  const std::string stored = PasswordHash::Make("s3cret pass", PasswordHash::kMinIterations);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(stored.rfind("pbkdf2-sha256$", 0), 0u);
  EXPECT_TRUE(PasswordHash::Verify("s3cret pass", stored));
  EXPECT_FALSE(PasswordHash::Verify("s3cret pas", stored));
  EXPECT_FALSE(PasswordHash::Verify("", stored));
  // A fresh salt each time: equal passwords give different texts.
  EXPECT_NE(PasswordHash::Make("s3cret pass", PasswordHash::kMinIterations), stored);
}

TEST(PasswordHash, MalformedStoredTextsNeverVerify) {
  const std::string good = PasswordHash::Make("x", PasswordHash::kMinIterations);
  // Starts at the second '$', so it reads "$<salt>$<digest>" and can follow any scheme and
  // iteration count.
  const std::string salt_and_digest = good.substr(good.find('$', good.find('$') + 1));
  const std::string cases[] = {
      "",
      "x",
      "md5$1" + salt_and_digest,
      "pbkdf2-sha256$0" + salt_and_digest,          // no work
      "pbkdf2-sha256$1001" + salt_and_digest,       // another work factor
      "pbkdf2-sha256$99999999999" + salt_and_digest,  // more work than allowed
      "pbkdf2-sha256$100000$zz$00",                  // not hexadecimal
      "pbkdf2-sha256$100000$00$0",                   // odd length
      "pbkdf2-sha256$100000$0011$0011",              // digest too short
      good + "$extra",
  };
  // "x" is the password the digest was made from, so where a case reuses that digest the refusal
  // comes from the altered part alone.
  for (const std::string& stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(PasswordHash::Verify("x", stored));
  }
}

}  // namespace
}  // namespace tarvo::AccountServer
