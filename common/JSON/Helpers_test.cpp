#include "common/JSON/Helpers.h"

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

namespace tarvo::JSON {
namespace {

// Records what the helpers hand to a connection.
class RecordingConnection : public Connection {
 public:
  bool Launch(RequestHandler, FailureHandler, std::shared_ptr<Core::WorkLoop>) override { return true; }
  void Close() override {}
  // Returns false although the packet is recorded, so the SendResponse test also shows that the
  // helper's true does not depend on this result.
  bool Send(const Json::Value& packet) override {
    sent.push_back(packet);
    return false;
  }
  void SetPingInterval(int64_t, bool) override {}
  void Bound(const PeerBounds&) override {}
  // The overload with an acknowledgement handler: the helpers must not choose it, so a call fails
  // the test.
  void SendRequest(const Json::Value&, PacketHandler, PacketHandler, ErrorHandler) override { ADD_FAILURE(); }
  void SendRequest(const Json::Value& packet, PacketHandler response_handler, ErrorHandler failure_handler) override {
    requests.push_back(packet);
    // Kept rather than called, so that a test decides when and how the request ends. A second
    // request would overwrite the handlers of the first.
    response = std::move(response_handler);
    failure = std::move(failure_handler);
  }
  void Respond(const std::string&, const std::string&, const std::string&, const Json::Value&) override {
    ADD_FAILURE();
  }

  std::vector<Json::Value> sent;
  std::vector<Json::Value> requests;
  PacketHandler response;
  ErrorHandler failure;
};

Json::Value Login() {
  Json::Value request;
  request["cmd"] = "login";
  request["tag"] = "m7";
  return request;
}

class HelpersTest : public ::testing::Test {
 protected:
  // The capture is one object shared by the tests; without clearing, a line logged by an earlier
  // test could satisfy a later Contains.
  void SetUp() override { capture_.Clear(); }
  velmora::test::LogCapture& capture_ = velmora::test::LogCapture::Get();
};

TEST_F(HelpersTest, SendRequestWithoutConnectionNamesIt) {
  EXPECT_FALSE(SendRequest("Master", nullptr, Login(), nullptr, nullptr));
  EXPECT_TRUE(capture_.Contains("JSON::SendRequest", "No Master connection to send the command 'login' to."));
  // With an empty name the space after it must go too, leaving "No connection" and not two spaces.
  EXPECT_FALSE(SendRequest("", nullptr, Login(), nullptr, nullptr));
  EXPECT_TRUE(capture_.Contains("JSON::SendRequest", "No connection to send the command 'login' to."));
}

TEST_F(HelpersTest, DefaultHandlersLogTheOutcome) {
  auto connection = std::make_shared<RecordingConnection>();
  ASSERT_TRUE(SendRequest("Master", connection, Login(), nullptr, nullptr));
  ASSERT_EQ(connection->requests.size(), 1u);
  // Null handlers were passed in, so anything set here is a default put in by SendRequest.
  ASSERT_TRUE(connection->response && connection->failure);

  Json::Value answer = Login();
  answer["err"] = "ok";
  connection->response(answer);
  EXPECT_TRUE(capture_.Contains("JSON::LogOkResponse", "Master's 'login' request completed successfuly. response: {"));
  connection->failure("BAD_PASSWORD", answer);
  EXPECT_TRUE(capture_.Contains("JSON::LogErrorResponse", "Master's 'login' request failed with error: BAD_PASSWORD"));

  // Needed for the last check of this test: the lines above hold "Master's 'login'", in which "'s
  // " would be found.
  capture_.Clear();
  LogErrorResponse("", "login", "E");
  EXPECT_TRUE(capture_.Contains("JSON::LogErrorResponse", "'login' request failed with error: E"));
  EXPECT_FALSE(capture_.Contains("", "'s "));
}

TEST_F(HelpersTest, SendResponseReplacesTheProtocolMembers) {
  auto connection = std::make_shared<RecordingConnection>();
  // The payload brings its own "cmd", "tag" and "err" to show that the request's values and the
  // error argument win, while "data" passes through untouched.
  Json::Value payload;
  payload["cmd"] = "other";
  payload["tag"] = "other";
  payload["err"] = "other";
  payload["data"] = 5;
  EXPECT_TRUE(SendResponse("Control", connection, Login(), "OK", payload));
  ASSERT_EQ(connection->sent.size(), 1u);
  Json::Value expected = Login();
  expected["err"] = "OK";
  expected["data"] = 5;
  EXPECT_EQ(connection->sent[0], expected);

  EXPECT_FALSE(SendResponse("Control", nullptr, Login(), "OK", payload));
  EXPECT_TRUE(capture_.Contains("JSON::SendResponse", "No Control connection to send the answer to command 'login' to."));
}

TEST_F(HelpersTest, TextAndTypedMembers) {
  EXPECT_EQ(ToString(Json::Value(Json::objectValue)), "{}\n");
  Json::Value value;
  ASSERT_TRUE(Parse("{\"on\": true, \"flag\": \"true\", \"name\": \"n\", \"n\": 3}", value));
  // Members come out sorted by name, whatever their order in the text that was read.
  EXPECT_EQ(ToString(value), "{\"flag\":\"true\",\"n\":3,\"name\":\"n\",\"on\":true}\n");
  Json::Value other;
  EXPECT_TRUE(Parse("// settings\n{}", other));
  // comments are read, never written back
  ASSERT_TRUE(Parse("// c\n{\"a\":1}", other));
  EXPECT_EQ(ToString(other), "{\"a\":1}\n");
  // Text cut off in the middle and nesting 100000 levels deep must both come back as false, the
  // latter without exhausting the stack.
  EXPECT_FALSE(Parse("{\"a\":", other));
  EXPECT_FALSE(Parse(std::string(100000, '['), other));

  EXPECT_TRUE(GetBool(value, "on", false));
  EXPECT_FALSE(GetBool(value, "flag", false));  // a string is not a boolean
  EXPECT_TRUE(GetBool(value, "missing", true));
  EXPECT_TRUE(GetBool(Json::Value(Json::arrayValue), "on", true));
  EXPECT_EQ(GetString(value, "name", "d"), "n");
  // "n" holds the number 3, which is not converted to "3": a member of another type counts as
  // missing.
  EXPECT_EQ(GetString(value, "n", "d"), "d");
  EXPECT_EQ(GetString(Json::Value(7), "name", "d"), "d");
}

TEST_F(HelpersTest, StringFormOfMembers) {
  Json::Value packet;
  ASSERT_TRUE(Parse(R"({"s":"x","i":-4,"u":12,"b":false,"n":null,"a":[1,"2"],"o":{"k":1}})", packet));
  // One member for each branch of StringForm, and a name that is not in the packet, which reads as
  // "" just like null.
  struct Case {
    const char* member;
    const char* text;
  } cases[] = {{"s", "x"}, {"i", "-4"}, {"u", "12"}, {"b", "false"}, {"n", ""},
               {"a", "[1,\"2\"]"}, {"o", "{\"k\":1}"}, {"missing", ""}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.member);
    EXPECT_EQ(MemberText(packet, test.member), test.text);
  }
  // The packet is itself the string "tag"; it has no members, so the result is empty and nothing
  // throws.
  EXPECT_EQ(MemberText(Json::Value("tag"), "tag"), "");
}

}  // namespace
}  // namespace tarvo::JSON
