// The request text, the form encoding, the signature and the reply header,
// byte for byte.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "common/Core/Config/Config.h"
#include "common/Core/Tools.h"
#include "common/Net/https/HTTPSForm.h"
#include "common/Net/https/HTTPSReply.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::Net {
namespace {

TEST(UrlEncodeFormTest, EncodesByteByByte) {
  // Each pair is a text and its form encoding. The accented letter is two UTF-8 bytes and so gives
  // two escapes, and in "1%262" the "%26" is the ampersand while the last 2 is the digit from the
  // text. The text with the zero byte needs its explicit length, or the string would end up empty.
  const std::pair<std::string, std::string> cases[] = {
      {"x y", "x+y"},
      {"1&2", "1%262"},
      {"\xC3\xA9", "%C3%A9"},
      {"~*/", "%7E%2A%2F"},
      {"a-b_c.d", "a-b_c.d"},
      {std::string("\0\n", 2), "%00%0A"},
      {"AZaz09", "AZaz09"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(UrlEncodeForm(text), encoded) << text;
}

// The fields go in as b, a and come out as a, b. Content-Length 13 counts "a=1%262" (7), "&" (1)
// and "b=x+y" (5), without the closing CR LF.
TEST(BuildPostRequestTest, WritesTheHeaderAndTheFieldsInKeyOrder) {
  EXPECT_EQ(BuildPostRequest("server.test", "/nodes/add", {{"b", "x y"}, {"a", "1&2"}}, "Agent/1"),
            "POST /nodes/add HTTP/1.1\r\n"
            "Host: server.test\r\n"
            "Accept: */*\r\n"
            "User-Agent: Agent/1\r\n"
            "Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\n"
            "Content-Length: 13\r\n"
            "Connection: close\r\n\r\n"
            "a=1%262&b=x+y\r\n");
}

TEST(BuildPostRequestTest, NoFieldsGiveAnEmptyBodyAndTheTrailingLine) {
  const std::string request = BuildPostRequest("h", "/version/info", {}, "A");
  EXPECT_NE(request.find("Content-Length: 0\r\n"), std::string::npos);
  // Three CR LF in a row: the end of the last header line, the blank line, and the one that
  // follows the empty body.
  EXPECT_EQ(request.substr(request.size() - 6), "\r\n\r\n\r\n");
}

class SignRequestParamsTest : public testing::Test {
 protected:
  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(SignRequestParamsTest, HashesTheValuesInKeyOrderWithTheSigningKey) {
  HTTPS::Fields fields{{"timestamp", "1700000000"}, {"email", "a@b"}, {"ver", "1"}};
  SignRequestParams(fields);
  ASSERT_EQ(fields.count("token"), 1u);
  EXPECT_TRUE(std::regex_match(fields["token"], std::regex("[0-9a-f]{32}")));
  // Key order is email, timestamp, ver, so the hashed text is "a@b", "1700000000" and "1" run
  // together, then the key.
  EXPECT_EQ(fields["token"], Core::Tools::Md5Hex(std::string("a@b17000000001") + VELMORA_REQUEST_SIGNING_KEY));

  const std::string first = fields["token"];
  // The second signing meets a token that is already there and leaves it in place, so signing
  // twice gives the same form.
  SignRequestParams(fields);
  EXPECT_EQ(fields["token"], first);
}

TEST_F(SignRequestParamsTest, TheKeyIsASettingOfTheMachine) {
  Core::Config::SetUtf8(kRequestSigningKeyValue, "other-k!");
  HTTPS::Fields fields{{"ver", "1"}};
  SignRequestParams(fields);
  EXPECT_EQ(fields["token"], Core::Tools::Md5Hex("1other-k!"));
}

TEST(GetTimestampStringTest, IsTheSecondsCountInPlainDecimal) {
  const long long before = std::time(nullptr);
  const std::string text = GetTimestampString();
  EXPECT_TRUE(std::regex_match(text, std::regex("[1-9][0-9]*"))) << text;
  // The clock is read before the call, so the text may not lie below it; the five seconds above
  // leave room for a slow run.
  EXPECT_GE(std::stoll(text), before);
  EXPECT_LE(std::stoll(text), before + 5);
}

struct HeaderCase {
  const char* header;
  bool ok;
  unsigned status;
  uint64_t length;
  const char* error;
};

TEST(ParseReplyHeaderTest, ReadsTheStatusAndTheExactContentLengthLine) {
  const HeaderCase cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", true, 404, 9, ""},
      {"HTTP/2 200\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n", true, 200, 7, ""},
      {"HTTP/1.0 200 OK\r\ncontent-length: 5\r\n\r\n", false, 0, 0, "Returned response doesn't have Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0, 0,
       "Returned response doesn't have Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, 0, "Returned response doesn't have Content-Length"},
      {"FTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", false, 0, 0, "Bad HTTP version: FTP/1.0"},
      {"HTTP/1.1 abc\r\n\r\n", false, 0, 0, "Bad HTTP version: HTTP/1.1"},
  };
  for (const HeaderCase& scenario : cases) {
    ReplyHeader reply;
    std::string error;
    EXPECT_EQ(ParseReplyHeader(scenario.header, reply, error), scenario.ok) << scenario.header;
    // A refused header may leave the reply half filled, for instance with status 200 and length 0,
    // so only the reason is compared there and the zeros in those rows are not.
    if (scenario.ok) {
      EXPECT_EQ(reply.status, scenario.status) << scenario.header;
      EXPECT_EQ(reply.content_length, scenario.length) << scenario.header;
    } else {
      EXPECT_EQ(error, scenario.error) << scenario.header;
    }
  }
}

}  // namespace
}  // namespace tarvo::Net
