/*
 * Drives an account server over real HTTPS connections, posting signed forms and checking the JSON
 * that comes back, and tests the form decoder directly. The fixture seeds a server with accounts
 * and keys, and Post turns the client's callbacks into a blocking call that returns a Reply. Tests
 * then compare the reply with the server's state, its saved file, or what a scripted node sees on
 * its own TLS connection. Cases that need another configuration start a second server and pass its
 * port to Post.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/Core/Semaphore.h"
#include "common/JSON/Helpers.h"
#include "common/Net/https/HTTPS.h"
#include "common/Net/https/HTTPSForm.h"
#include "common/Net/identity/NodeIdentity.h"
#include "testing/ScopedMachineRoot.h"
#include "tools/account-server/HttpsService.h"
#include "tools/account-server/PasswordHash.h"
#include "platform/registry/RegistryTesting.h"
#include "tools/account-server/testing/SampleAccounts.h"
#include "tools/account-server/testing/TestServer.h"

namespace tarvo::AccountServer {
namespace {

using Testing::kOwner;

constexpr char kPassword[] = "correct horse";
constexpr char kUnconfirmed[] = "new@example.test";
// The client checks the name with X509_check_host, which takes no address text.
constexpr char kHost[] = "localhost";

// Status stays 0 and the body null when no HTTP answer came, so a comparison with an expected
// status fails.
struct Reply {
  unsigned status = 0;
  Json::Value body;
};

// The forms go through the node's own HTTPS client, signed as it signs
// them, against the server's certificate for "localhost".
class HttpsFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_TRUE(server_->AddAccount(kOwner, kPassword, true));
    ASSERT_TRUE(server_->AddAccount(kUnconfirmed, kPassword, false));
    ASSERT_TRUE(server_->AddKey("key-valid", kOwner, KeyState::kValid));
    ASSERT_TRUE(server_->AddKey("key-disabled", kOwner, KeyState::kDisabled));
    ASSERT_TRUE(server_->AddKey("key-revoked", kOwner, KeyState::kRevoked));
    // One key and one request serve all forms of a test. The form table sends this request under
    // several other hids and still expects success.
    key_ = Testing::MakeKeyAndRequest("hid-form");
  }

  // To the fixture's server unless `port` names another.
  Reply Post(const std::string& path, Net::HTTPS::Fields fields, bool sign = true, int port = 0) {
    // Version and timestamp go in before signing, so SignRequestParams sees the complete set of
    // fields. The map is taken by value, which leaves the caller's fields unchanged.
    fields["ver"] = "1";
    fields["timestamp"] = Net::GetTimestampString();
    if (sign) {
      Net::SignRequestParams(fields);
    } else {
      // A fixed token takes the place of the computed one; the form table expects 403 and
      // BAD_TOKEN for it.
      fields["token"] = "0123456789abcdef0123456789abcdef";
    }
    // Shared with the handlers: one that comes after the wait gave up must
    // not write into this frame.
    struct Outcome {
      Reply reply;
      std::string error;
      Core::Semaphore done;
    };
    // Both callbacks copy this pointer, so the outcome lives until the last of them is gone, even
    // if Post has already returned.
    auto outcome = std::make_shared<Outcome>();
    auto request = Net::HTTPS::Create(kHost, std::to_string(port ? port : server_->HttpsPort()), path, fields);
    const bool launched = request->Launch(
        [outcome](unsigned status, const std::string& body) {
          outcome->reply.status = status;
          JSON::Parse(body, outcome->reply.body);
          outcome->done.Post();
        },
        [outcome](const std::string& reason) {
          outcome->error = reason;
          outcome->done.Post();
        });
    EXPECT_TRUE(launched);
    // A failed launch skips the wait, as no callback may ever post the semaphore. Otherwise the
    // wait ends after 30 seconds, and both cases return an empty Reply.
    if (!launched || !outcome->done.TimedWait(30000)) {
      ADD_FAILURE() << "no HTTPS outcome in time";
      return {};
    }
    EXPECT_EQ(outcome->error, "") << "HTTPS failed";
    return outcome->reply;
  }

  Net::HTTPS::Fields AddForm(const std::string& email, const std::string& password, const std::string& hid) {
    return {{"email", email}, {"password", password}, {"platform", "linux"}, {"name", "desk"},
            {"hid", hid},     {"csr", key_.request}};
  }

  // Declared before server_, so the machine root is set up before the server starts and outlives
  // it on teardown.
  velmora::test::ScopedMachineRoot machine_;
  Testing::TestServer server_;
  Testing::KeyAndRequest key_;
};

TEST_F(HttpsFormsTest, AddSignsTheNodesRequestIntoAnIdentityTheNodeAccepts) {
  const Reply reply = Post("/nodes/add", AddForm(kOwner, kPassword, "hid-form"));
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body["user_email"], kOwner);
  EXPECT_EQ(reply.body["comp_name"], "desk");
  EXPECT_TRUE(reply.body["timestamp"].isIntegral());
  // The reply carries the certificate alone. The private key stayed with the fixture, and the two
  // texts joined make the identity a node uses.
  const std::string identity = reply.body["certificate"].asString() + key_.key;
  EXPECT_TRUE(SSL::ValidateIdentity(identity, true));
  std::string value;
  EXPECT_TRUE(SSL::GetSubjectEntry(identity, "description", value));
  EXPECT_EQ(value, "hid-form");
  EXPECT_TRUE(SSL::GetSubjectEntry(identity, "emailAddress", value));
  // The certificate's e-mail entry is a placeholder; the owner's address is returned in the
  // reply's user_email instead.
  EXPECT_EQ(value, "_");
  EXPECT_TRUE(SSL::GetSubjectEntry(identity, "CN", value));
  EXPECT_EQ(value, "node " + reply.body["nid"].asString());
  int64_t issued = 0, expires = 0;
  ASSERT_TRUE(SSL::GetIssueDate(identity, issued, expires));
  // Thirty days plus one hour is 2592000 + 3600 = 2595600 seconds between the two dates, with 5
  // seconds of tolerance.
  EXPECT_NEAR(static_cast<double>(expires - issued), 30.0 * 86400 + 3600, 5);

  // The new node signs in with it.
  Testing::ScriptedNode node(identity, kOwner);
  EXPECT_EQ(node.SignIn(server_->TlsPort(0))["err"], "OK");
}

TEST_F(HttpsFormsTest, ARegisteredNodeIsInTheStateFileBeforeItsAnswerComes) {
  // A server of its own, because the state file's path has to be set in the configuration before
  // it starts.
  Testing::TestServer stored([](ServerConfig& config) { config.state_file = config.ca_dir + "/../state.json"; });
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->AddAccount(kOwner, kPassword, true));
  const Reply reply = Post("/nodes/add", AddForm(kOwner, kPassword, "hid-kept"), true, stored->HttpsPort());
  ASSERT_EQ(reply.status, 200u);
  ASSERT_TRUE(reply.body.isMember("nid"));
  // A server that stopped now, before its next save, must still know it.
  std::ifstream file(stored.config().state_file);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("hid-kept"), std::string::npos);
}

TEST_F(HttpsFormsTest, FormTable) {
  struct Case {
    const char* name;
    const char* path;
    Net::HTTPS::Fields fields;
    bool sign;
    unsigned status;
    const char* answer;  // "status" of the body; "" when it has none
  };
  // Rows run in order against one server and build on each other: hid-1 is added, refused as a
  // duplicate, deleted, then accepted again. Refusals about accounts, keys or existing nodes come
  // with HTTP 200 and a status text, while a bad token, a bad request text and an unknown path
  // have their own HTTP codes.
  const Case cases[] = {
      {"add", "/nodes/add", AddForm(kOwner, kPassword, "hid-1"), true, 200, ""},
      {"add again", "/nodes/add", AddForm(kOwner, kPassword, "hid-1"), true, 200, "NODE_EXISTS"},
      {"wrong password", "/nodes/add", AddForm(kOwner, "wrong", "hid-2"), true, 200, "WRONG_PASSWORD"},
      {"unknown e-mail", "/nodes/add", AddForm("nobody@example.test", kPassword, "hid-2"), true, 200,
       "NOT_REGISTERED"},
      {"unconfirmed", "/nodes/add", AddForm(kUnconfirmed, kPassword, "hid-2"), true, 200, "CONFIRM_REQUIRED"},
      {"bad token", "/nodes/add", AddForm(kOwner, kPassword, "hid-2"), false, 403, "BAD_TOKEN"},
      {"not a request", "/nodes/add",
       {{"email", kOwner}, {"password", kPassword}, {"hid", "hid-3"}, {"csr", "garbage"}}, true, 400, "BAD_CSR"},
      {"valid key", "/nodes/addbykey",
       {{"key", "key-valid"}, {"platform", "linux"}, {"name", "k"}, {"hid", "hid-4"}, {"csr", key_.request}}, true,
       200, ""},
      {"disabled key", "/nodes/addbykey", {{"key", "key-disabled"}, {"hid", "hid-5"}, {"csr", key_.request}}, true,
       200, "KEY_DISABLED"},
      {"revoked key", "/nodes/addbykey", {{"key", "key-revoked"}, {"hid", "hid-5"}, {"csr", key_.request}}, true,
       200, "KEY_REVOKED"},
      {"unknown key", "/nodes/addbykey", {{"key", "no-such-key"}, {"hid", "hid-5"}, {"csr", key_.request}}, true,
       200, "KEY_UNKNOWN"},
      {"delete", "/nodes/delete", {{"email", kOwner}, {"password", kPassword}, {"hid", "hid-1"}}, true, 200, ""},
      {"add after delete", "/nodes/add", AddForm(kOwner, kPassword, "hid-1"), true, 200, ""},
      {"delete by key", "/nodes/deletebykey", {{"key", "key-valid"}, {"hid", "hid-4"}}, true, 200, ""},
      {"delete all, wrong password", "/nodes/deleteall", {{"email", kOwner}, {"password", "x"}}, true, 200,
       "WRONG_PASSWORD"},
      {"delete all", "/nodes/deleteall", {{"email", kOwner}, {"password", kPassword}}, true, 200, ""},
      {"unknown path", "/nodes/other", {{"email", kOwner}}, true, 404, "NOT_FOUND"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Reply reply = Post(test.path, test.fields, test.sign);
    EXPECT_EQ(reply.status, test.status);
    // A missing member reads as "", so rows with an empty answer also check that a success carries
    // no status text.
    EXPECT_EQ(reply.body.get("status", "").asString(), test.answer);
  }
  const Json::Value state = server_->State();
  int live = 0;
  // Deleted nodes may stay in the list marked "del", so the count covers the entries with another
  // mark. hid-4 went by key and hid-1 by the final delete all, which leaves 0.
  for (const Json::Value& node : state["nodes"]) live += node["st"] != "del";
  EXPECT_EQ(live, 0);
}

// The password hash is slow on purpose. While it runs for a wrong
// password, the loop every node needs must keep serving: the check is held
// until a node's ping was answered, which a check on the loop would hold too.
TEST_F(HttpsFormsTest, AWrongPasswordIsCheckedOffTheLoop) {
  // These four are declared before the server, whose password check refers to them, so they are
  // destroyed after it.
  std::promise<void> checking;
  std::once_flag checking_once;
  std::promise<void> release;
  // A shared future lets several password checks wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  Testing::TestServer slow([&](ServerConfig& config) {
    Json::Value account;
    account["email"] = kOwner;
    account["password"] = kPassword;
    config.accounts.append(account);
    config.verify_password = [&checking, &checking_once, released](const std::string& password,
                                                                   const std::string& stored) {
      // Setting a promise twice throws, so a second password check must not signal again.
      std::call_once(checking_once, [&checking] { checking.set_value(); });
      released.wait();
      return PasswordHash::Verify(password, stored);
    };
  });
  ASSERT_TRUE(slow.ok());
  // The node signs in before the form is sent, so the ping later needs no new connection.
  Testing::ScriptedNode node(*slow, kOwner, "hid-node", key_);
  ASSERT_EQ(node.SignIn(slow->TlsPort(0))["err"], "OK");

  Reply reply;
  // Post blocks until the answer comes, and that answer is held back, so it needs its own thread.
  // The reply is read after join, when the thread has finished writing it.
  std::thread form(
      [&] { reply = Post("/nodes/add", AddForm(kOwner, "wrong password", "hid-form"), true, slow->HttpsPort()); });
  const bool began = checking.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A fatal assertion here would return while the thread is still joinable, and its destructor
  // would end the whole program.
  EXPECT_TRUE(began) << "the form's password was never checked";
  if (began) {
    Json::Value ping;
    ping["cmd"] = "ping";
    // The check is still waiting at this point, since the release comes afterwards; an answer
    // therefore shows that the loop is not the one waiting.
    EXPECT_EQ(node.Request(ping)["err"], "OK");
  }
  // Must come before join: the form thread waits for a reply that the held check delays.
  release.set_value();
  form.join();
  EXPECT_EQ(reply.body["status"], "WRONG_PASSWORD");
}

TEST_F(HttpsFormsTest, DeletingASignedInNodeSaysGoodbye) {
  const Reply reply = Post("/nodes/add", AddForm(kOwner, kPassword, "hid-online"));
  Testing::ScriptedNode node(reply.body["certificate"].asString() + key_.key, kOwner);
  // The login is edited to carry the hid used in the form, so the later delete by that hid names
  // this connected node.
  ASSERT_EQ(node.SignIn(server_->TlsPort(0), [](Json::Value& login) { login["hid"] = "hid-online"; })["err"], "OK");
  Post("/nodes/delete", {{"email", kOwner}, {"password", kPassword}, {"hid", "hid-online"}});
  EXPECT_EQ(node.Next("goodbye")["reason"], "node_deleted");
}

// The same fixed token that is refused on /nodes/add makes no difference on this path.
TEST_F(HttpsFormsTest, VersionNeedsNoToken) {
  const Reply reply = Post("/version/info", {}, false);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_FALSE(reply.body["version"].asString().empty());
}

TEST(HttpsFormDecoding, HostileAndOrdinaryBodies) {
  struct Case {
    const char* body;
    bool ok;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {"a=1&b=x+y%21", true, {{"a", "1"}, {"b", "x y!"}}},
      {"a=%4", false, {}},   // cut escape
      {"a=%zz", false, {}},  // not hexadecimal
      {"&&a=&", true, {{"a", ""}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body);
    std::map<std::string, std::string> fields;
    EXPECT_EQ(DecodeForm(test.body, fields), test.ok);
    // Fields are compared for accepted bodies alone, because a refused body can leave the pairs
    // before the bad one in the map.
    if (test.ok) {
      EXPECT_EQ(fields, test.fields);
    }
  }
  std::string many;
  // The 100 keys, k0 to k99, all differ because the limit counts stored keys; repeating one key
  // would leave a single entry.
  for (int index = 0; index < 100; ++index) many += "k" + std::to_string(index) + "=v&";
  std::map<std::string, std::string> fields;
  EXPECT_FALSE(DecodeForm(many, fields));
}

}  // namespace
}  // namespace tarvo::AccountServer
