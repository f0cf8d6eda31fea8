/*
 * Runs the maskers over parsed JSON and compares the result with the expected value, both for what
 * must be hidden and for what must stay readable. Expected texts are parsed as well, so spacing
 * and member order in them do not matter.
 */
#include "common/JSON/MaskSecrets.h"

#include <gtest/gtest.h>

#include "common/JSON/Helpers.h"
#include "common/JSON/testing/FromText.h"

namespace tarvo::JSON {
namespace {

using Testing::FromText;

TEST(MaskSecretsTest, MasksSecretNamesEverywhere) {
  // Each case is a text before and after masking. The last two must come out unchanged: near
  // misses of a secret name, and a secret name that stands as a plain string and not as a member.
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"nested object",
       R"({"auth":{"user":"ann","passwd":"p1"},"symmetric_key":"k","list":[{"password":"p2"}]})",
       R"({"auth":{"user":"ann","passwd":"*****"},"symmetric_key":"*****","list":[{"password":"*****"}]})"},
      {"every name, any type", R"({"passwd":1,"symmetric_key":null,"password":[1,2],"proxy_passwd":{"x":"y"}})",
       R"({"passwd":"*****","symmetric_key":"*****","password":"*****","proxy_passwd":"*****"})"},
      {"arrays inside arrays", R"([[{"proxy_passwd":"s"}],"password"])", R"([[{"proxy_passwd":"*****"}],"password"])"},
      // Names are compared exactly.
      {"case matters", R"({"Password":"p","passwd_hint":"h"})", R"({"Password":"p","passwd_hint":"h"})"},
      {"scalar", R"("password")", R"("password")"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json::Value value = FromText(test.before);
    MaskSecrets(value);
    EXPECT_EQ(value, FromText(test.after));
  }
}

TEST(MaskSecretsTest, ChatTextIsMaskedInChatMessagesOnly) {
  Json::Value client = FromText(R"({"nid":"2","mid":"m","text":"hi"})");
  MaskChatText("chat_msg", client);
  EXPECT_EQ(client, FromText(R"({"nid":"2","mid":"m","text":"*****"})"));
  // Here the texts lie in objects inside an array, so the command has to reach them through the
  // recursion.
  Json::Value history = FromText(R"({"nid":"2","msg":[{"id":"a","text":"one"},{"id":"b","text":"two"}]})");
  MaskChatText("chat_status", history);
  EXPECT_EQ(history, FromText(R"({"nid":"2","msg":[{"id":"a","text":"*****"},{"id":"b","text":"*****"}]})"));
  Json::Value other = FromText(R"({"text":"a device description"})");
  // The same member name under another command is ordinary data and stays.
  MaskChatText("node_info", other);
  EXPECT_EQ(other["text"], "a device description");
}

TEST(MaskSecretsTest, KeysAreFixed) {
  // Vectors compare in order, so reordering the list fails here too.
  EXPECT_EQ(InitMaskedKeys(),
            (std::vector<std::string>{"passwd", "symmetric_key", "password", "proxy_passwd", "red_secret"}));
  EXPECT_STREQ(kMaskText, "*****");
}

}  // namespace
}  // namespace tarvo::JSON
