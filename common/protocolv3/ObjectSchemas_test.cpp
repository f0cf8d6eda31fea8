/*
 * Starts from a valid message, changes one or a few places in it for each case and compares the
 * recorded faults with the expected texts. The helper In extends the path constants, which lead to
 * the nested records, by one key. Edit paths are spelt in JSON keys ("devs", "7") but expected
 * paths in declared names ("devices", "device"). A map key shows up only when the entry itself is
 * at fault, as in "key: 7 is empty object (device)".
 */
#include <gtest/gtest.h>

#include "common/protocolv3/MessageSchemas.h"
#include "common/protocolv3/SchemaTestCases.h"

// The embedded records are checked through the two messages that hold them
// all: the "login" request and the "inf_acc" notification.
namespace tarvo::protocolv3::schema {
namespace {

using validate::EditCase;
using validate::ExpectEditCases;

// Fills in every member that Login and its nested records declare, so a case can change or remove
// any of them. Some values sit at the edge of what passes: the empty "nick", and 255 and 0 in
// "cls". A member declared as required later must be added here too, or the cases that expect no
// fault will fail.
constexpr char kLoginWithNode[] = R"({
  "cmd": "login", "tag": "t1", "email": "a@example.org", "hid": "H-1", "app_ver": "5.1",
  "os": {"name": "Linux", "ver": "6.1", "bits": 64},
  "proto": 3,
  "x_node": {"diff": false, "node": {
    "st": "onl", "name": "desk", "addr": {"10.0.0.1:4000": true}, "udp": true, "eip": false,
    "ssl_crt_no": "0A1B", "direct": {"n2": true},
    "devs": {"7": {"st": "onl", "info": {
      "name": "Dongle", "nick": "", "timeout": 30, "kind": "usb",
      "usb": {"loc": "1-2", "cls": [255, 0, 0], "vid": 1234, "pid": 5678, "rev": 256}}}}}},
  "supported": ["chat"]})";

// These paths must follow the nesting of the base message above; "7" is the key of its one device
// in the "devs" map, not a position.
const std::vector<std::string> kOs{"os"};
const std::vector<std::string> kNode{"x_node", "node"};
const std::vector<std::string> kDevice{"x_node", "node", "devs", "7"};
const std::vector<std::string> kInfo{"x_node", "node", "devs", "7", "info"};
const std::vector<std::string> kUsb{"x_node", "node", "devs", "7", "info", "usb"};

// Takes the path by value, so the shared constant stays unchanged: In(kOs, "name") gives {"os",
// "name"}.
std::vector<std::string> In(std::vector<std::string> path, const std::string& key) {
  path.push_back(key);
  return path;
}

// The codes after "wrong type" are jsoncpp's: 1 is an integer, 4 a string, 6 an array. A 1 is
// therefore no substitute for true. Cases that edit kNode itself replace the whole record, which
// shows that "addr" alone is enough for a node and "st" alone is not.
TEST(ObjectSchemas, OsAndNodeInLogin) {
  ExpectEditCases(Login, kLoginWithNode, {
      {"Windows 32", {{In(kOs, "name"), R"("Windows")"}, {In(kOs, "bits"), "32"}}, {}},
      {"name compared with case", {{In(kOs, "name"), R"("linux")"}},
       {"/login/os: name has invalid value: linux"}},
      {"bits 16", {{In(kOs, "bits"), "16"}}, {"/login/os: bits has invalid value: 16"}},
      {"no version", {{In(kOs, "ver"), nullptr}}, {"/login/os: version is missing (key 'ver')"}},
      {"empty version", {{In(kOs, "ver"), R"("")"}}, {"/login/os: version is empty"}},
      {"os missing", {{kOs, nullptr}}, {"/login: os is missing (key 'os')"}},
      {"x_node with only diff", {{{"x_node"}, R"({"diff": true})"}}, {}},
      {"empty x_node", {{{"x_node"}, "{}"}}, {"/login: x_node is empty object (x_node)"}},
      {"x_node diff not a boolean", {{{"x_node", "diff"}, "1"}}, {"/login/x_node: diff has wrong type: 1"}},
      {"node without addr", {{kNode, R"({"st": "onl"})"}},
       {"/login/x_node/node: net_addr is missing (key 'addr')"}},
      {"node with only addr", {{kNode, R"({"addr": {}})"}}, {}},
      {"node status", {{In(kNode, "st"), R"("gone")"}}, {"/login/x_node/node: status has invalid value: gone"}},
      {"empty node name", {{In(kNode, "name"), R"("")"}}, {"/login/x_node/node: name is empty"}},
      {"address flag not a boolean", {{In(kNode, "addr"), R"({"10.0.0.1:4000": "yes"})"}},
       {"/login/x_node/node/net_addr: key: 10.0.0.1:4000 has wrong type: 4"}},
      {"udp not a boolean", {{In(kNode, "udp"), "1"}}, {"/login/x_node/node: udp has wrong type: 1"}},
      {"empty certificate number", {{In(kNode, "ssl_crt_no"), R"("")"}},
       {"/login/x_node/node: ssl_crt_no is empty"}},
      {"direct empty", {{In(kNode, "direct"), "{}"}}, {}},
      {"direct not a map", {{In(kNode, "direct"), "[]"}}, {"/login/x_node/node: direct has wrong type: 6"}},
  });
}

// The path tells how far validation got. An empty device fails before its own component is added,
// so the text stands under "devices" with the map key, while a missing status is found inside and
// stands under "devices/device". Likewise a wrong size of "cls" is reported at "usb_info", but a
// bad element one level deeper, counted from 0, so the -1 in third place is #2. The status "onl "
// with its trailing space fails because values are compared without trimming.
TEST(ObjectSchemas, DevicesInLogin) {
  ExpectEditCases(Login, kLoginWithNode, {
      {"no devices", {{In(kNode, "devs"), "{}"}}, {}},
      {"empty device", {{kDevice, "{}"}}, {"/login/x_node/node/devices: key: 7 is empty object (device)"}},
      {"device without status", {{In(kDevice, "st"), nullptr}},
       {"/login/x_node/node/devices/device: status is missing (key 'st')"}},
      {"device status", {{In(kDevice, "st"), R"("onl ")"}},
       {"/login/x_node/node/devices/device: status has invalid value: onl "}},
      {"serial port", {{kInfo, R"({"name": "COM3", "kind": "ser"})"}}, {}},
      {"kind com", {{In(kInfo, "kind"), R"("com")"}},
       {"/login/x_node/node/devices/device/dev_info: kind has invalid value: com"}},
      {"no kind", {{In(kInfo, "kind"), nullptr}},
       {"/login/x_node/node/devices/device/dev_info: kind is missing (key 'kind')"}},
      {"empty name", {{In(kInfo, "name"), R"("")"}}, {"/login/x_node/node/devices/device/dev_info: name is empty"}},
      {"timeout as text", {{In(kInfo, "timeout"), R"("30")"}},
       {"/login/x_node/node/devices/device/dev_info: timeout has wrong type: 4"}},
      {"class of two", {{In(kUsb, "cls"), "[1, 2]"}},
       {"/login/x_node/node/devices/device/dev_info/usb_info: cls should be size of 3"}},
      {"class above a byte", {{In(kUsb, "cls"), "[256, 0, 0]"}},
       {"/login/x_node/node/devices/device/dev_info/usb_info/cls: #0 maxValue violation: 256 > 255"}},
      {"class below zero", {{In(kUsb, "cls"), "[0, 0, -1]"}},
       {"/login/x_node/node/devices/device/dev_info/usb_info/cls: #2 minValue violation: -1 < 0"}},
      {"vendor id as text", {{In(kUsb, "vid"), R"("04d8")"}},
       {"/login/x_node/node/devices/device/dev_info/usb_info: vid has wrong type: 4"}},
      {"empty usb_info", {{kUsb, "{}"}},
       {"/login/x_node/node/devices/device/dev_info: usb_info is empty object (usb_info)"}},
  });
}

// Covers both forms of "addr", empty in "n1" and filled in "n2". The invitation's "from" is not
// declared, so it only serves to make that object non-empty.
constexpr char kAccountInfo[] = R"({
  "cmd": "inf_acc", "tag": "t2",
  "x_accs": {"uid": "u1", "diff": false, "accs": {"u1": {
    "rev": 4, "email": "a@example.org", "lvl": 2,
    "nodes": {"n1": {"addr": {}}, "n2": {"st": "off", "addr": {"[::1]:1": false}}},
    "invites": [{"from": "b@example.org"}]}}}})";

// The last component is the account's key in the map, which is why expected paths read
// "accounts/account" without "u1".
const std::vector<std::string> kAccount{"x_accs", "accs", "u1"};

// Absent and empty differ here: removing "accs" passes, but {} in its place is a fault. For
// "invites" the empty array passes, while an empty object inside it does not. Unlike "x_node", an
// "x_accs" with only "diff" fails, since "uid" is required. Removing three members of an account
// gives three texts in the order of declaration, not in the order of the edits or of the JSON
// text.
TEST(ObjectSchemas, AccountsInAccountInfo) {
  ExpectEditCases(AccountInfo, kAccountInfo, {
      {"no accounts", {{{"x_accs", "accs"}, nullptr}}, {}},
      {"empty accounts", {{{"x_accs", "accs"}, "{}"}}, {"/account info/x_accs: accounts is empty"}},
      {"x_accs with only diff", {{{"x_accs"}, R"({"diff": true})"}},
       {"/account info/x_accs: user_id is missing (key 'uid')"}},
      {"empty user id", {{{"x_accs", "uid"}, R"("")"}}, {"/account info/x_accs: user_id is empty"}},
      {"empty nodes", {{In(kAccount, "nodes"), "{}"}},
       {"/account info/x_accs/accounts/account: nodes is empty"}},
      {"missing members of an account",
       {{In(kAccount, "rev"), nullptr}, {In(kAccount, "lvl"), nullptr}, {In(kAccount, "nodes"), nullptr}},
       {"/account info/x_accs/accounts/account: rev is missing (key 'rev')",
        "/account info/x_accs/accounts/account: api_level is missing (key 'lvl')",
        "/account info/x_accs/accounts/account: nodes is missing (key 'nodes')"}},
      {"node of an account without addr", {{In(kAccount, "nodes"), R"({"n1": {"st": "onl"}})"}},
       {"/account info/x_accs/accounts/account/nodes/node: net_addr is missing (key 'addr')"}},
      {"no invites", {{In(kAccount, "invites"), "[]"}}, {}},
      {"empty invitation", {{In(kAccount, "invites"), "[{}]"}},
       {"/account info/x_accs/accounts/account/invites: #0 is empty object (invite)"}},
      // The session's own reading may take an object; the declaration wants an array.
      {"invites as an object", {{In(kAccount, "invites"), R"({"i1": {"from": "b"}})"}},
       {"/account info/x_accs/accounts/account: invites has wrong type: 7"}},
      {"account not an object", {{kAccount, "[]"}}, {"/account info/x_accs/accounts: key: u1 has wrong type: 6"}},
  });
}

}  // namespace
}  // namespace tarvo::protocolv3::schema
