/*
 * Validates sample messages against the message schemas and compares the recorded texts with the
 * expected ones, an empty list meaning that the message passes. ExpectCases takes whole messages,
 * while ExpectEditCases takes one valid base and, for each case, edits that pair a member's path
 * with new JSON text, or with nullptr to remove it. Messages and edits use JSON keys such as
 * "proto", but most fault texts use declared names such as "protocol", so renaming a declaration
 * changes the strings expected here.
 */
#include <gtest/gtest.h>

#include "common/protocolv3/MessageSchemas.h"
#include "common/protocolv3/SchemaTestCases.h"

namespace tarvo::protocolv3::schema {
namespace {

using validate::EditCase;
using validate::ExpectCases;
using validate::ExpectEditCases;

// The 6 in "protocol list" is jsoncpp's type code for an array. The type is tested before the
// bounds, so [3,4] fails even though it contains 3.
TEST(MessageSchemas, Hello) {
  ExpectCases(Hello, {
      {"valid", R"({"cmd":"hello","tag":"1","proto":3,"ping":30})", {}},
      {"newer protocol", R"({"cmd":"hello","tag":"1","proto":4,"ping":30})",
       {"/hello: protocol maxValue violation: 4 > 3"}},
      {"older protocol", R"({"cmd":"hello","tag":"1","proto":2,"ping":30})",
       {"/hello: protocol minValue violation: 2 < 3"}},
      {"protocol list", R"({"cmd":"hello","tag":"1","proto":[3,4],"ping":30})",
       {"/hello: protocol has wrong type: 6"}},
      {"no ping", R"({"cmd":"hello","tag":"1","proto":3})", {"/hello: ping is missing (key 'ping')"}},
      // A greeting carries no "err"; one that does is not looked at for it.
      {"with err", R"({"cmd":"hello","tag":"1","proto":3,"ping":30,"err":""})", {}},
  });
}

// Without "err" there is no code to compare, so the last case expects the missing text alone and
// no "valid set" fault.
TEST(MessageSchemas, HelloAnswers) {
  ExpectCases(HelloAnswerOk, {
      {"OK", R"({"cmd":"hello","tag":"1","err":"OK"})", {}},
      {"busy", R"({"cmd":"hello","tag":"1","err":"busy"})", {"/hello: error is not in valid set: busy"}},
      {"no err", R"({"cmd":"hello","tag":"1"})", {"/hello: missing meta <err>"}},
  });
  // An empty "err" differs from "OK" and still fails, because it is refused as empty.
  ExpectCases(HelloAnswerError, {
      {"OK", R"({"cmd":"hello","tag":"1","err":"OK"})", {"/hello: error is in invalid set: OK"}},
      {"busy", R"({"cmd":"hello","tag":"1","err":"busy"})", {}},
      {"empty err", R"({"cmd":"hello","tag":"1","err":""})", {"/hello: err is empty"}},
  });
}

// A missing "tag" reads "missing meta" while a missing "reason" names its key, since "tag" is one
// of the meta members and "reason" is declared with Add.
TEST(MessageSchemas, Goodbye) {
  ExpectCases(Goodbye, {
      {"valid", R"({"cmd":"goodbye","tag":"9","reason":"logout"})", {}},
      {"empty reason", R"({"cmd":"goodbye","tag":"9","reason":""})", {"/goodbye: reason is empty"}},
      {"no reason", R"({"cmd":"goodbye","tag":"9"})", {"/goodbye: reason is missing (key 'reason')"}},
      {"no tag", R"({"cmd":"goodbye","reason":"x"})", {"/goodbye: missing meta <tag>"}},
  });
}

// Leaves out "supported", the only optional member, so the cases that edit it add a member instead
// of replacing one.
constexpr char kLogin[] = R"({
  "cmd": "login", "tag": "t1", "email": "a@example.org", "hid": "H-1", "app_ver": "5.1",
  "os": {"name": "Windows", "ver": "10.0", "bits": 64}, "proto": 3, "x_node": {"diff": true}})";

// Presence is tested even after a fault, which is why removing six members gives six texts and not
// just the first. Array positions count from 0, so the empty second entry of ["chat", ""] is #1.
TEST(MessageSchemas, Login) {
  ExpectEditCases(Login, kLogin, {
      {"empty supported", {{{"supported"}, "[]"}}, {}},
      {"supported", {{{"supported"}, R"(["chat", "com"])"}}, {}},
      {"empty feature name", {{{"supported"}, R"(["chat", ""])"}}, {"/login/supported: #1 is empty"}},
      {"protocol 2", {{{"proto"}, "2"}}, {"/login: protocol minValue violation: 2 < 3"}},
      {"no x_node", {{{"x_node"}, nullptr}}, {"/login: x_node is missing (key 'x_node')"}},
      // Declaration order is report order.
      {"everything missing",
       {{{"email"}, nullptr}, {{"hid"}, nullptr}, {{"app_ver"}, nullptr}, {{"os"}, nullptr},
        {{"proto"}, nullptr}, {{"x_node"}, nullptr}},
       {"/login: email is missing (key 'email')", "/login: hid is missing (key 'hid')",
        "/login: app_ver is missing (key 'app_ver')", "/login: os is missing (key 'os')",
        "/login: protocol is missing (key 'proto')", "/login: x_node is missing (key 'x_node')"}},
  });
}

// Its "x_accs" is the smallest that passes: "uid" is the one required member there.
constexpr char kLoginAnswerOk[] = R"({
  "cmd": "login", "tag": "t1", "err": "OK", "nid": "n1", "server": "s1", "time": 1700000000,
  "x_accs": {"uid": "u1"}})";

TEST(MessageSchemas, LoginAnswers) {
  ExpectEditCases(LoginAnswerOk, kLoginAnswerOk, {
      {"banners", {{{"x_banners"}, R"({"b1": {"text": "hi"}})"}}, {}},
      {"empty banners", {{{"x_banners"}, "{}"}}, {"/login: x_banners is empty object (x_banners)"}},
      {"refused", {{{"err"}, R"("bad_password")"}}, {"/login: error is not in valid set: bad_password"}},
      // The accounts' own user id is required.
      {"x_accs without uid", {{{"x_accs"}, R"({"diff": true})"}},
       {"/login/x_accs: user_id is missing (key 'uid')"}},
      {"time as text", {{{"time"}, R"("now")"}}, {"/login: time has wrong type: 4"}},
      {"no node id", {{{"nid"}, nullptr}}, {"/login: node_id is missing (key 'nid')"}},
  });
  // "bad_password" is listed in no schema; it passes because a refusal accepts whatever non-empty
  // code is not "OK".
  ExpectCases(LoginAnswerError, {
      {"valid", R"({"cmd":"login","tag":"t1","err":"bad_password","server":"s1","time":5})", {}},
      {"no server", R"({"cmd":"login","tag":"t1","err":"bad_password","time":5})",
       {"/login: server is missing (key 'server')"}},
      {"OK is no failure", R"({"cmd":"login","tag":"t1","err":"OK","server":"s1","time":5})",
       {"/login: error is in invalid set: OK"}},
  });
}

// The last case shows that a wrong command does not end the run: the missing "x_accs" is recorded
// as well, while the undeclared "x_node" goes unmentioned.
TEST(MessageSchemas, Notifications) {
  ExpectCases(AccountInfo, {
      {"valid", R"({"cmd":"inf_acc","tag":"1","x_accs":{"uid":"u1"}})", {}},
      {"only diff", R"({"cmd":"inf_acc","tag":"1","x_accs":{"diff":true}})",
       {"/account info/x_accs: user_id is missing (key 'uid')"}},
      {"node info against it", R"({"cmd":"inf_nod","tag":"1","x_node":{"diff":true}})",
       {"/account info: wrong command inf_nod", "/account info: x_accs is missing (key 'x_accs')"}},
  });
  // Type code 5 is jsoncpp's boolean.
  ExpectCases(NodeInfo, {
      {"valid", R"({"cmd":"inf_nod","tag":"1","x_node":{"diff":true}})", {}},
      {"node without addr", R"({"cmd":"inf_nod","tag":"1","x_node":{"node":{"st":"onl"}}})",
       {"/node info/x_node/node: net_addr is missing (key 'addr')"}},
      {"x_node not an object", R"({"cmd":"inf_nod","tag":"1","x_node":true})",
       {"/node info: x_node has wrong type: 5"}},
  });
}

}  // namespace
}  // namespace tarvo::protocolv3::schema
