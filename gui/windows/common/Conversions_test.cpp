// The conversions between the service's and the client's forms, and the
// flat functions' refusals.
#include <gtest/gtest.h>

#include "gui/windows/common/testing/JsonForTests.h"

#include "common/Core/JsonText/JsonText.h"
#include "gui/windows/common/Commands.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/Facade.h"
#include "gui/windows/common/JsonKeyMapper.h"
#include "gui/windows/common/NodeTree.h"
#include "gui/windows/common/ProxySettings.h"
#include "gui/windows/common/TextFiles.h"
#include "gui/windows/utils/UserPreferences.h"

namespace tarvo::control {
namespace {

using Testing::ParseJson;
using Testing::Compact;

// One mapper runs every copy over the same source, so the single result text shows both what each
// call writes and what it leaves out. With kTextFlags the boolean true, the number 1 and the text
// "true" give the text "true", while "yes" and null give "false".
TEST(JsonKeyMapperTest, FlagsEqualsTablesAndNulls) {
  const Json::Value source = ParseJson(
      R"({"b": true, "one": 1, "t": "true", "yes": "yes", "n": null, "up": "TRUE", "s5": "socks5", "S5": "SOCKS5"})");
  JsonKeyMapper mapper(source);
  auto& root = mapper.root();
  root.CopyFlag("b", "b", kTextFlags);
  root.CopyFlag("one", "one", kTextFlags);
  root.CopyFlag("t", "t", kTextFlags);
  root.CopyFlag("yes", "yes", kTextFlags);
  root.CopyFlag("n", "n", kTextFlags);
  // A plain copy keeps a null as null, unlike the flag copy of the same member one line up, which
  // turns it into "false".
  root.Copy("n_copy", "n");
  // The comparison is with the member's text and minds case: "true" and the boolean true match,
  // "TRUE" and the number 1 do not. A failed comparison still writes false instead of leaving the
  // member out.
  root.CopyIfEquals("eq_t", "t", "true", kBoolFlags);
  root.CopyIfEquals("eq_b", "b", "true", kBoolFlags);
  root.CopyIfEquals("eq_up", "up", "true", kBoolFlags);
  root.CopyIfEquals("eq_one", "one", "true", kBoolFlags);
  // The table lookup minds case too: "socks5" is copied, while "SOCKS5" is not in the table and
  // leaves no "S5" in the result.
  root.CopyMapped("s5", "s5", kProxyTypeNames);
  root.CopyMapped("S5", "S5", kProxyTypeNames);
  // A member the source lacks adds nothing, not even a null.
  root.Copy("absent", "absent");
  // The source's "n" is there but null, and the result still gets the given empty object under
  // "nested".
  root.DescendIfPresent("nested", "n", Json::Value(Json::objectValue));
  EXPECT_EQ(Compact(mapper.Result()),
            R"({"b":"true","eq_b":true,"eq_one":false,"eq_t":true,"eq_up":false,"n":"false","n_copy":null,)"
            R"("nested":{},"one":"true","s5":"socks5","t":"true","yes":"false"})");
}

// Each case compares whole texts, so a member too many fails as surely as one missing. The
// expected members stand in alphabetical order because a Json::Value object keeps its names
// sorted.
TEST(NodeTreeTest, ServiceFormToClientForm) {
  // "lok" gives an unshared online device, "shr" a shared online one and "off" a shared offline
  // one. The three numbers of "cls" become class, sub_class and protocol in that order; with only
  // two of them "usb_info" stays empty. Devices come out by id, "a" before "b", whatever their
  // order in the source.
  struct Case {
    const char* service;
    const char* client;
  } const kCases[] = {
      {R"({"nid": "A1", "name": "pc", "st": "onl", "eip": true, "devs": {}})",
       R"({"comp_name":"pc","devices":[],"external_ip":"confirmed","id_comp":"A1","status":"online"})"},
      // No "devs" still gives "devices"; "eip" as text.
      {R"({"nid": "A1", "eip": "true"})", R"({"devices":[],"external_ip":"confirmed","id_comp":"A1"})"},
      {R"({"devs": {"d1": {"st": "lok"}}})",
       R"({"devices":[{"access":"deny","id_device":"d1","shared":false,"status":"online"}]})"},
      {R"({"devs": {"b": {"st": "off"}, "a": {"st": "shr"}}})",
       R"({"devices":[{"access":"deny","id_device":"a","shared":true,"status":"online"},)"
       R"({"access":"deny","id_device":"b","shared":true,"status":"offline"}]})"},
      // A shared connection makes the device "shared" whatever its "st".
      {R"({"devs": {"d": {"st": "onl", "conn": [{"st": "shared"}, {"cid": "c", "st": "shared", "link": "udp"}]}}})",
       R"({"devices":[{"access":"allow","connect_info":[{"status":"done"},)"
       R"({"id_connection":"c","id_redirector":"","is_udp":"true","status":"done"}],)"
       R"("id_device":"d","shared":true,"status":"shared"}]})"},
      {R"({"devs": {"d": {"info": {"nick": "n", "kind": "usb", "usb": {"cls": [3, 0, 0], "vid": "1"}}}}})",
       R"({"devices":[{"description":"n","id_device":"d","kind":"usbdevice",)"
       R"("usb_info":{"class":3,"id_vendor":"1","protocol":0,"sub_class":0}}]})"},
      {R"({"devs": {"d": {"info": {"usb": {"cls": [3, 0]}}, "invites": [{"invid": "i", "to": "x@y", "st": "created"}]}}})",
       R"({"devices":[{"id_device":"d","invites":[{"email":"x@y","id_invite":"i","status":"created"}],"usb_info":{}}]})"},
  };
  for (const Case& c : kCases) {
    // Names the failing case by its input, since all cases share one expectation line.
    SCOPED_TRACE(c.service);
    EXPECT_EQ(Compact(ConvertNodeTree(ParseJson(c.service))), c.client);
  }
}

// The record drops "cmd" and "tag", turns the status "shared" into "done" and writes the boolean
// auto_connect as the text "true" under another name.
TEST(NodeTreeTest, ConnectionStatusRecord) {
  EXPECT_EQ(Compact(ConvertConnectionStatus(ParseJson(
                R"({"cmd": "connection_status", "tag": "t", "id_connection": "c1", "status": "shared", "auto_connect": true})"))),
            R"({"id_connection":"c1","service_auto_connect":"true","status":"done"})");
  // A status outside the table, here "odd", is left out instead of being passed on, while "stats"
  // keeps its numbers and nested objects.
  EXPECT_EQ(Compact(ConvertConnectionStatus(ParseJson(R"({"status": "odd", "stats": {"kbytes_in": 5, "idle_timeout": {}}})"))),
            R"({"stats":{"idle_timeout":{},"kbytes_in":5}})");
}

TEST(ProxySettingsTest, ReadWriteValidate) {
  // An empty object is enough to read from: each missing member falls back to its default, and
  // "dns" is the one flag here whose default is "true".
  const auto defaults = ProxySettings::FromJson(ParseJson("{}"));
  EXPECT_FALSE(defaults->enabled);
  EXPECT_EQ(defaults->proxy_type, "none");
  EXPECT_EQ(defaults->dns, "true");
  // The port arrives as a number and is kept as text, and a "proxy_auth" that is no object does
  // not spoil the rest of the read.
  const auto read = ProxySettings::FromJson(
      ParseJson(R"({"proxy_settings": {"enabled": true, "proxy_port": 8080, "proxy_dns": "false"}, "proxy_auth": 5})"));
  EXPECT_TRUE(read->enabled);
  EXPECT_EQ(read->port, "8080");
  EXPECT_EQ(read->dns, "false");
  EXPECT_FALSE(ProxySettings::FromJson(ParseJson(R"({"proxy_settings": {"enabled": "TRUE"}})"))->enabled);
  // The round trip uses dns "false", the opposite of the default, so a member lost on the way
  // would show.
  const auto back = ProxySettings::FromJson(ProxySettings::ToJson(*read));
  EXPECT_EQ(back->dns, "false");
  EXPECT_EQ(back->port, "8080");
  // An enabled proxy needs a type other than "none"; the next line shows that an empty dns text is
  // accepted.
  EXPECT_FALSE(ProxySettings::IsValid(*ProxySettings::Create(true, "none", "h", "1", "true", false, "", "")));
  EXPECT_TRUE(ProxySettings::IsValid(*ProxySettings::Create(true, "http", "h", "1", "", false, "", "")));
  // Being switched off does not make settings valid by itself: these have authentication on with
  // the user "u" and an empty password.
  EXPECT_FALSE(ProxySettings::IsValid(*ProxySettings::Create(false, "none", "", "", "true", true, "u", "")));
  EXPECT_EQ(CompressionToString(7), "lz4");
  // Compression names mind case, and an unknown one gives 0 rather than an error.
  EXPECT_EQ(CompressionFromString("LZ4"), 0);
  EXPECT_EQ(NormalizeCompressionName("bestsize"), "zlib");
  EXPECT_EQ(NormalizeCompressionName("zlib"), "zlib");
  // The client's own alias, not left for the service to know.
  EXPECT_EQ(NormalizeCompressionName("bestspeed"), "lz4");
  EXPECT_EQ(DefaultCompressionType(), 2);
  EXPECT_EQ(UserPreferences::kDefaultCompression, DefaultCompressionType())
      << "the preference starts at the link's default";
}

TEST(ProxySettingsTest, ServiceFormBothWays) {
  // The flags are texts on the client's side and booleans on the service's. The "proxy_type" has
  // no counterpart in the expected request.
  const Json::Value to_service = ProxySettingsToService(
      ParseJson(R"({"proxy_settings": {"enabled": "true", "proxy_type": "https", "proxy_host": "h", "proxy_port": "1"},)"
            R"( "proxy_auth": {"enabled": "false", "proxy_user": "u", "proxy_passwd": "p"}})"));
  EXPECT_EQ(Compact(to_service),
            R"({"auth":{"enabled":false,"passwd":"p","user":"u"},"settings":{"enabled":true,"host":"h","port":"1"}})");
  // Null settings still give an empty "proxy_settings", but a missing "auth" gives no "proxy_auth"
  // at all.
  EXPECT_EQ(Compact(ProxySettingsFromService(ParseJson(R"({"settings": null})"))), R"({"proxy_settings":{}})");
  // The short names are spelled out and "x", which the conversion does not know, is dropped.
  EXPECT_EQ(Compact(ConvertAnswer(ParseJson(R"({"cmd": "connect_remote_dev", "tag": "t", "err": "OK", "cid": "12", "x": 1})"))),
            R"({"command":"connect_remote_dev","error":"OK","id_connection":"12","tag":"t"})");
}

// An empty compression is sent as "lz4". "restore" appears only when the reconnect text is not
// empty, and "keepdev" only when the flag is set, so the service can tell "false" from "not said".
TEST(ConnectRequestTest, CompressionRestoreAndKeepDevice) {
  struct Case {
    const char* compression;
    const char* reconnect;
    bool keep;
    const char* request;
  } const kCases[] = {
      {"", "false", false, R"({"cmd":"connect_remote_dev","devid":"d","nid_client":"c","nid_server":"s","restore":false,"tag":"t","zip":"lz4"})"},
      {"zlib", "", true, R"({"cmd":"connect_remote_dev","devid":"d","keepdev":true,"nid_client":"c","nid_server":"s","tag":"t","zip":"zlib"})"},
  };
  for (const Case& c : kCases) {
    auto parameters = ConnectParameters::Create("d", "s", "c", c.compression, "crypt_ssl", c.reconnect);
    parameters->keep_device = c.keep;
    // Building a request needs no manager, so a null one will do as long as the command is not
    // sent.
    CConnectRemoteDevCommand command(nullptr, parameters, 1);
    EXPECT_EQ(Compact(command.BuildRequest("t")), c.request);
  }
  // Null parameters are allowed and leave only the members each request has.
  CConnectRemoteDevCommand bare(nullptr, nullptr, 1);
  EXPECT_EQ(Compact(bare.BuildRequest("t")), R"({"cmd":"connect_remote_dev","tag":"t"})");
}

TEST(RequestIdTest, CountsUpAndWrapsToOneNeverZero) {
  const struct {
    int32_t id;
    int32_t next;
  } kCases[] = {
      {1, 2},
      {INT32_MAX - 1, INT32_MAX},
      {INT32_MAX, 1},  // 0 would read as refused
  };
  // INT32_MAX is the edge that matters: adding one to it would overflow a signed integer, so the
  // step to 1 has to be chosen before the addition.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CDllController::RequestIdAfter(c.id), c.next);
  }
}

TEST(TextFilesTest, ConversionsAndWholeFiles) {
  // The string is given its length of 5, so the NUL really is inside it; the conversion ends there
  // and drops "cd".
  EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(WideToUtf8(u"\u00e4"), "\xc3\xa4");
  // The text is filled beforehand to show that a failed read leaves the caller's string alone.
  std::string text = "unchanged";
  EXPECT_FALSE(ReadWholeFile(u"/nonexistent/velmora-file", &text));
  EXPECT_EQ(text, "unchanged");
}

TEST(FacadeWithoutControllerTest, EverythingRefusesBeforeInitialize) {
  // The old value lets the test see whether a refused call touches its output.
  VARIANT out = platform::oleaut::MakeBstr(u"old");
  EXPECT_EQ(TA_DisconnectAllAsync(), 0);
  EXPECT_EQ(TA_GetEvents(-1, &out), 0);
  // The id lists refuse with -1, whereas the calls above refuse with 0, so a caller cannot test
  // both kinds the same way.
  EXPECT_EQ(TA_GetComputersIds(platform::oleaut::MakeBstr(u"all"), &out), -1);
  EXPECT_EQ(TA_GetInvitesIds(platform::oleaut::MakeBstr(u"all"), &out), -1);
  EXPECT_EQ(TA_GetDevicesIds(platform::oleaut::MakeBstr(u"local"), &out), -1);
  EXPECT_EQ(TA_SetEventCallback(nullptr), 0);
  EXPECT_EQ(out.bstrVal, u"old");
  // Finalizing without an initialize, and doing it twice, must both simply return.
  TA_Finalize();
  TA_Finalize();
}

}  // namespace
}  // namespace tarvo::control
