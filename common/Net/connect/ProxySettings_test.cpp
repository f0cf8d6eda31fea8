// The proxy record as the control endpoint checks it, and the two registry
// values as the service stores and reads them back.
#include <gtest/gtest.h>

#include <json/reader.h>

#include "common/Core/Config/Config.h"
#include "common/Net/connect/ProxySettings.h"
#include "common/Net/connect/ProxyStore.h"
#include "common/Net/connect/testing/ProxyFixture.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo {
namespace {

// Reads through the store's own lenient parser. A text that does not parse, or is no object, marks
// the test as failed but lets it run on with a null value.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(ProxyStore::Parse(text, value)) << text;
  return value;
}

// The payload has to be a JSON object, since ParseJson refuses anything else.
struct ValidityCase {
  const char* name;
  const char* payload;
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const ValidityCase& scenario, std::ostream* out) { *out << scenario.name; }

class ProxySettingsValidityTest : public testing::TestWithParam<ValidityCase> {};

// Each payload goes through FromJson first, so the verdict includes the defaults: "{}" is valid
// because both enabled flags start as false.
TEST_P(ProxySettingsValidityTest, ChecksWhatTheControlEndpointWouldStore) {
  EXPECT_EQ(ProxySettings::FromJson(ParseJson(GetParam().payload))->IsValid(), GetParam().valid);
}

// The pairs mark the edges of IsValid: an unknown type passes while the proxy is disabled, "none"
// fails once it is enabled, and authentication without a user fails even with no "settings" at
// all.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ProxySettingsValidityTest,
    testing::Values(
        ValidityCase{"EnabledSOCKS5", R"({"settings": {"enabled": true, "type": "socks5", "host": "h", "port": "1080"}})",
                     true},
        ValidityCase{"EmptyPort", R"({"settings": {"enabled": true, "type": "socks5", "host": "h", "port": ""}})", false},
        ValidityCase{"EmptyHost", R"({"settings": {"enabled": true, "type": "http", "host": "", "port": "8080"}})", false},
        ValidityCase{"DisabledWithUnknownType", R"({"settings": {"enabled": false, "type": "gopher"}})", true},
        ValidityCase{"EnabledTypeNone", R"({"settings": {"enabled": true, "type": "none", "host": "h", "port": "1"}})",
                     false},
        ValidityCase{"AuthWithoutUser", R"({"auth": {"enabled": true, "user": "", "passwd": "secret"}})", false},
        ValidityCase{"AuthWithEmptyPassword", R"({"auth": {"enabled": true, "user": "u", "passwd": ""}})", true},
        ValidityCase{"Empty", "{}", true}),
    [](const testing::TestParamInfo<ValidityCase>& info) { return std::string(info.param.name); });

TEST(ProxySettingsTest, ReadsTheJsonFormWithItsDefaults) {
  // Numbers stand in for a flag and a text here: JsonCpp converts 1 to true and 1080 to "1080".
  const auto record = ProxySettings::FromJson(
      ParseJson(R"({"settings": {"enabled": 1, "type": "socks5", "host": "h", "port": 1080}})"));
  EXPECT_TRUE(record->enabled);
  EXPECT_EQ(record->type, "socks5");
  EXPECT_EQ(record->port, "1080");
  EXPECT_TRUE(record->dns);
  EXPECT_FALSE(record->auth_enabled);

  const auto defaults = ProxySettings::CreateDefault();
  EXPECT_FALSE(defaults->enabled);
  EXPECT_EQ(defaults->type, "none");
  EXPECT_TRUE(defaults->dns);
  // A null "dns" is still a member, so it replaces the default of true with false; only leaving it
  // out keeps the default.
  EXPECT_EQ(ProxySettings::FromJson(ParseJson(R"({"settings": {"dns": null}})"))->dns, false);
}

// JsonCpp's asBool throws on a text, even on "true". FAIL is reached only if FromJson returns
// normally.
TEST(ProxySettingsTest, RefusesAFlagGivenAsText) {
  try {
    ProxySettings::FromJson(ParseJson(R"({"settings": {"enabled": "true", "type": "http"}})"));
    FAIL() << "a text flag was accepted";
  } catch (const Json::LogicError& error) {
    // The wording is JsonCpp's own and is promised in ProxySettings.h, so a library update that
    // changes it shows up here.
    EXPECT_STREQ(error.what(), "Value is not convertible to bool.");
  }
}

class ProxyStoreTest : public Net::Testing::ProxyFixture {};

TEST_F(ProxyStoreTest, StoresCompactObjectsWithTheirExtraMembersAndNoClearPassword) {
  ASSERT_TRUE(ProxyStore::Save(ParseJson(
      R"({"settings": {"type": "http", "enabled": true, "host": "proxy", "port": "3128", "note": "kept"},
          "auth": {"enabled": true, "user": "u", "passwd": "very secret"}})")));
  // The whole text is compared, which fixes the member order and the final line feed. "note"
  // survives because Save writes the payload's own object and not a ProxySettings record. The
  // default "?" tells a value that was never written from one that was.
  EXPECT_EQ(Core::Config::GetUtf8("proxy_settings", "?"),
            "{\"enabled\":true,\"host\":\"proxy\",\"note\":\"kept\",\"port\":\"3128\",\"type\":\"http\"}\n");
  const std::string stored_auth = Core::Config::GetUtf8("proxy_auth", "?");
  EXPECT_EQ(stored_auth.find("very secret"), std::string::npos) << stored_auth;
  EXPECT_EQ(ParseJson(stored_auth)["passwd_protected"], true);

  // The way back: RevealPassword restores the password and takes the marker out, so readers of the
  // loaded object see neither seal nor marker.
  const Json::Value loaded = ProxyStore::Load();
  EXPECT_EQ(loaded["auth"]["passwd"], "very secret");
  EXPECT_FALSE(loaded["auth"].isMember("passwd_protected"));
  EXPECT_EQ(loaded["settings"]["note"], "kept");
}

// A missing member is stored as the text of a null value, and each value is
// read on its own: an "auth" without "settings" still loads.
TEST_F(ProxyStoreTest, MissingOrUnreadableValuesLoadAsNull) {
  // Save writes both values each time. The absent "auth" becomes the text "null", which Parse
  // refuses because it is no object, and so Load returns null for it.
  ASSERT_TRUE(ProxyStore::Save(ParseJson(R"({"settings": {"enabled": false}})")));
  EXPECT_EQ(Core::Config::GetUtf8("proxy_auth", "?"), "null\n");
  Json::Value loaded = ProxyStore::Load();
  EXPECT_TRUE(loaded["settings"].isObject());
  EXPECT_TRUE(loaded["auth"].isNull());

  // The "settings" object saved above is replaced by "null" and not kept, though this payload does
  // not mention it.
  ASSERT_TRUE(ProxyStore::Save(ParseJson(R"({"auth": {"enabled": true, "user": "u", "passwd": "p"}})")));
  EXPECT_EQ(Core::Config::GetUtf8("proxy_settings", "?"), "null\n");
  loaded = ProxyStore::Load();
  EXPECT_TRUE(loaded["settings"].isNull());
  EXPECT_EQ(loaded["auth"]["user"], "u");
  EXPECT_EQ(loaded["auth"]["passwd"], "p");

  // One text is broken at once, the other opens 2000 arrays and closes none. Both must end in a
  // false result and not in an exception.
  for (const std::string& damaged : {std::string("{not json"), std::string(2000, '[')}) {
    SCOPED_TRACE(damaged.substr(0, 10));
    // Written past Save, so "proxy_auth" still holds the user from the save before.
    Core::Config::SetUtf8("proxy_settings", damaged);
    ASSERT_NO_THROW(loaded = ProxyStore::Load());
    EXPECT_TRUE(loaded["settings"].isNull());
    EXPECT_EQ(loaded["auth"]["user"], "u") << "each value is read on its own";
    Json::Value parsed;
    EXPECT_FALSE(ProxyStore::Parse(damaged, parsed));
  }
}

// A password sent as a number or a flag is the text the connector would use
// for it, and is sealed like any other.
TEST_F(ProxyStoreTest, APasswordOfAnyScalarKindIsSealed) {
  // The passwords are put into the JSON without quotes, so they arrive as an integer, a real and a
  // flag. "false" can be searched for in the stored text because no flag stored there is false.
  for (const char* password : {"12345678", "3.25", "false"}) {
    SCOPED_TRACE(password);
    ASSERT_TRUE(ProxyStore::Save(
        ParseJson(std::string(R"({"settings": {}, "auth": {"enabled": true, "user": "u", "passwd": )") + password + "}}")));
    const std::string stored_auth = Core::Config::GetUtf8("proxy_auth", "");
    EXPECT_EQ(stored_auth.find(password), std::string::npos) << stored_auth;
    EXPECT_EQ(ParseJson(stored_auth)["passwd_protected"], true);
    // The password comes back as a text whatever kind it was sent as, since TextOf converts it
    // before sealing.
    EXPECT_EQ(ProxyStore::Load()["auth"]["passwd"], password);
  }
}

// Without the marker RevealPassword leaves the object as it is. The leading comment in the stored
// text also checks that Parse accepts hand-edited values.
TEST_F(ProxyStoreTest, AClearPasswordFromBeforeProtectionIsReadAsItIs) {
  Core::Config::SetUtf8("proxy_settings", "{\"enabled\":true}\n");
  Core::Config::SetUtf8("proxy_auth", "/* written by hand */ {\"enabled\":true,\"passwd\":\"plain\",\"user\":\"u\"}\n");
  EXPECT_EQ(ProxyStore::Load()["auth"]["passwd"], "plain");
}

// Both texts are read out before other_machine is made and written again under it, so Load meets
// the same stored text there. The empty password is what RevealPassword sets when unsealing fails.
TEST_F(ProxyStoreTest, APasswordSealedOnAnotherMachineReadsAsEmpty) {
  ASSERT_TRUE(ProxyStore::Save(ParseJson(R"({"settings": {}, "auth": {"user": "u", "passwd": "p"}})")));
  const std::string stored_auth = Core::Config::GetUtf8("proxy_auth", "");
  const std::string stored_settings = Core::Config::GetUtf8("proxy_settings", "");
  {
    velmora::test::ScopedMachineRoot other_machine;
    Core::Config::SetUtf8("proxy_settings", stored_settings);
    Core::Config::SetUtf8("proxy_auth", stored_auth);
    EXPECT_EQ(ProxyStore::Load()["auth"]["passwd"], "");
  }
}

}  // namespace
}  // namespace tarvo
