/*
 * Checks the saved state both through a running test server and by calling the reader directly.
 * The first test restarts a server on its own state file, the second feeds small foreign texts,
 * and the third takes a real saved state and spoils one member at a time.
 */
#include "tools/account-server/StateFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/JSON/Helpers.h"
#include "tools/account-server/testing/SampleAccounts.h"
#include "tools/account-server/testing/TestServer.h"

namespace tarvo::AccountServer {
namespace {

using Testing::kInvitee;
using Testing::kOwner;

TEST(StateFile, AccountsNodesInvitationsAndCountersSurviveARestart) {
  Testing::TestServer stored([](ServerConfig& config) { config.state_file = config.ca_dir + "/../state.json"; });
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->AddAccount(kOwner, "secret password", true));
  ASSERT_TRUE(stored->AddAccount(kInvitee, "other", true));
  // Disabled rather than valid: the reader falls back to "valid" when the state is missing, so
  // only another value shows that it was really saved.
  ASSERT_TRUE(stored->AddKey("key-1", kOwner, KeyState::kDisabled));
  const Testing::KeyAndRequest key = Testing::MakeKeyAndRequest("hid-1");
  Testing::ScriptedNode node(*stored, kOwner, "hid-1", key);
  ASSERT_EQ(node.SignIn(stored->TlsPort(0))["err"], "OK");
  Json::Value invite;
  invite["cmd"] = "invite_add";
  invite["invite3"]["nid"] = node.nid();
  invite["invite3"]["devid"] = "d1";
  invite["invite3"]["to"] = kInvitee;
  ASSERT_EQ(node.Request(invite)["err"], "OK");
  node.Close();

  ASSERT_TRUE(stored.Restart());
  const std::string path = stored.config().state_file;
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file-type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("secret password"), std::string::npos);

  // The node signs in again with the certificate it had; nothing was forgotten.
  const Json::Value answer = node.SignIn(stored->TlsPort(0));
  ASSERT_EQ(answer["err"], "OK");
  const Json::Value& own = answer["x_accs"]["accs"][answer["x_accs"]["uid"].asString()];
  // The invitation went in before the restart, so finding it here shows it came back from the
  // file.
  EXPECT_EQ(own["invites"].size(), 1u);
  const Json::Value state = stored->State();
  EXPECT_EQ(state["keys"][0]["state"], "disabled");
  // Ids are never handed out twice.
  Testing::ScriptedNode second(*stored, kOwner, "hid-2", key);
  // If the first node had id 5 this expects 6: a counter lost in the restart would start over and
  // could hand out an id in use.
  EXPECT_EQ(second.nid(), std::to_string(std::stoi(node.nid()) + 1));
}

TEST(StateFile, RefusesWhatIsNotItsOwnForm) {
  AccountModel model;
  std::string error;
  // In turn: not an object at all, a version other than 1, and the right version with an object
  // where the account list must be an array.
  for (const char* text : {"[]", "{\"version\": 2}", "{\"version\": 1, \"accounts\": {}}"}) {
    SCOPED_TRACE(text);
    Json::Value state;
    ASSERT_TRUE(JSON::Parse(text, state));
    EXPECT_FALSE(StateFromJson(state, model, error));
  }
  EXPECT_TRUE(ReadStateFile("/nonexistent/state.json", model, error));  // no file yet: empty state
}

TEST(StateFile, AMemberOfTheWrongTypeIsNamedAndNothingIsRestored) {
  Testing::TestServer stored([](ServerConfig& config) { config.state_file = config.ca_dir + "/../state.json"; });
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->AddAccount(kOwner, "secret password", true));
  const Testing::KeyAndRequest key = Testing::MakeKeyAndRequest("hid-1");
  Testing::ScriptedNode node(*stored, kOwner, "hid-1", key);
  ASSERT_EQ(node.SignIn(stored->TlsPort(0))["err"], "OK");
  stored->Stop();
  Json::Value state;
  {
    std::ifstream file(stored.config().state_file);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(JSON::Parse(text, state));
  }
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> spoil;
    const char* named;  // what the error must name
  };
  // Each case pairs one spoiled member with the text the error must contain. 1e19 lies beyond even
  // a signed 64-bit integer, whose top is about 9.2e18, so it cannot pass as a serial.
  const Case cases[] = {
      {"revision as text", [](Json::Value& s) { s["accounts"][0]["rev"] = "7"; }, "accounts[0]: \"rev\""},
      {"e-mail as number", [](Json::Value& s) { s["accounts"][0]["email"] = 5; }, "accounts[0]: \"email\""},
      {"account as text", [](Json::Value& s) { s["accounts"][0] = "account"; }, "accounts[0]"},
      {"serial out of range", [](Json::Value& s) { s["nodes"][0]["certificate"]["serial"] = 1e19; },
       "nodes[0].certificate: \"serial\""},
      {"devices as array", [](Json::Value& s) { s["nodes"][0]["devs"] = Json::Value(Json::arrayValue); },
       "nodes[0]: \"devs\""},
      {"device as flag", [](Json::Value& s) { s["nodes"][0]["devs"]["USB/2"] = true; }, "nodes[0]: \"devs\""},
      {"address as number", [](Json::Value& s) { s["nodes"][0]["addr"][0] = 1; }, "nodes[0]: \"addr\""},
      {"counter negative", [](Json::Value& s) { s["counters"]["nid"] = -1; }, "counters: \"nid\""},
      {"nodes as object", [](Json::Value& s) { s["nodes"] = Json::Value(Json::objectValue); }, "\"nodes\""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json::Value spoiled = state;
    test.spoil(spoiled);
    AccountModel model;
    std::string error;
    EXPECT_FALSE(StateFromJson(spoiled, model, error));
    EXPECT_NE(error.find(test.named), std::string::npos) << error;
    // Matters most for the node cases: there the account has already been read when the error
    // appears, and it must not show up in the caller's model.
    EXPECT_TRUE(model.accounts().empty());
  }
  // The unspoiled state must still be accepted, or the refusals above would prove nothing.
  AccountModel model;
  std::string error;
  EXPECT_TRUE(StateFromJson(state, model, error)) << error;
  EXPECT_EQ(model.nodes().size(), 1u);
}

}  // namespace
}  // namespace tarvo::AccountServer
