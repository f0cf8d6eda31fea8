/*
 * Declares the embedded records as trees of validators: MakeXNode and MakeAccount both take in
 * MakeNode, which leads through MakeDevice and MakeDevInfo to MakeUsbInfo. An Object reports its
 * members' faults under its own name and a Map adds the name of the member holding it, which gives
 * paths such as "devices/device". The message schemas call these builders during static
 * initialisation, so the lists of allowed values are function-local statics, built on first use;
 * at namespace scope they might not exist yet.
 */
#include "common/protocolv3/ObjectSchemas.h"

#include <string>
#include <vector>

#include "common/protocolv3/Array.h"
#include "common/protocolv3/Map.h"
#include "common/protocolv3/Scalars.h"

namespace tarvo::protocolv3::schema {

using validate::Array;
using validate::Bool;
using validate::Int;
using validate::IntEnum;
using validate::kEmptyAllowed;
using validate::kEmptyRefused;
using validate::kOptional;
using validate::kRequired;
using validate::Map;
using validate::Object;
using validate::String;
using validate::StringEnum;

Object MakeOs() {
  static const std::vector<std::string> kNames{"Windows", "Linux", "OSX"};
  static const std::vector<int> kBits{32, 64};
  return Object("os")
      .Add("name", "name", StringEnum(kNames), kRequired)
      .Add("version", "ver", String(kEmptyRefused), kRequired)
      .Add("bits", "bits", IntEnum(kBits), kRequired);
}

// Both members are optional, yet {} is refused because an Object must not be empty.
Object MakeXNode() {
  Object node = MakeNode();
  return Object("x_node")
      .Add("diff", "diff", Bool(), kOptional)
      .Add("node", "node", node, kOptional);
}

// A user without accounts is expressed by leaving "accs" out; an empty map is refused.
Object MakeXAccs() {
  Map<Object> accounts(MakeAccount(), kEmptyRefused);
  return Object("x_accs")
      .Add("user_id", "uid", String(kEmptyRefused), kRequired)
      .Add("diff", "diff", Bool(), kOptional)
      .Add("accounts", "accs", accounts, kOptional);
}

// "nodes" must be present and hold at least one entry, whereas "invites" may be absent or [].
Object MakeAccount() {
  Map<Object> nodes(MakeNode(), kEmptyRefused);
  Array<Object> invites(MakeInvite(), kEmptyAllowed);
  return Object("account")
      .Add("rev", "rev", Int(), kRequired)
      .Add("email", "email", String(kEmptyRefused), kRequired)
      .Add("api_level", "lvl", Int(), kRequired)
      .Add("nodes", "nodes", nodes, kRequired)
      .Add("invites", "invites", invites, kOptional);
}

// Only "addr" is required and it may be empty, so {"addr": {}} is the smallest node that passes.
Object MakeNode() {
  static const std::vector<std::string> kStatuses{"onl", "off", "del"};
  Map<Object> devices(MakeDevice(), kEmptyAllowed);
  return Object("node")
      .Add("status", "st", StringEnum(kStatuses), kOptional)
      .Add("name", "name", String(kEmptyRefused), kOptional)
      .Add("devices", "devs", devices, kOptional)
      .Add("net_addr", "addr", Map<Bool>(Bool(), kEmptyAllowed), kRequired)
      .Add("udp", "udp", Bool(), kOptional)
      .Add("eip", "eip", Bool(), kOptional)
      .Add("ssl_crt_no", "ssl_crt_no", String(kEmptyRefused), kOptional)
      .Add("direct", "direct", Map<Bool>(Bool(), kEmptyAllowed), kOptional);
}

Object MakeDevice() {
  // Kept apart from the node statuses although the values are the same:
  // the two may grow differently.
  static const std::vector<std::string> kStatuses{"onl", "off", "del"};
  Object info = MakeDevInfo();
  return Object("device")
      .Add("status", "st", StringEnum(kStatuses), kRequired)
      .Add("dev_info", "info", info, kOptional);
}

Object MakeDevInfo() {
  static const std::vector<std::string> kKinds{"usb", "ser"};
  Object usb = MakeUsbInfo();
  return Object("dev_info")
      .Add("name", "name", String(kEmptyRefused), kRequired)
      .Add("nick", "nick", String(kEmptyAllowed), kOptional)
      .Add("timeout", "timeout", Int(), kOptional)
      .Add("kind", "kind", StringEnum(kKinds), kRequired)
      .Add("usb_info", "usb", usb, kOptional);
}

// "cls" needs exactly three numbers from 0 to 255: [1, 2] fails on its size, [256, 0, 0] on
// element #0.
Object MakeUsbInfo() {
  constexpr int kClassTripleSize = 3;
  return Object("usb_info")
      .Add("port", "loc", String(kEmptyRefused), kOptional)
      .Add("cls", "cls", Array<Int>(kClassTripleSize, Int(0, 255)), kOptional)
      .Add("vid", "vid", Int(), kOptional)
      .Add("pid", "pid", Int(), kOptional)
      .Add("rev", "rev", Int(), kOptional);
}

// With no members declared, the type and emptiness tests are the whole check, and the contents
// stay unread.
Object MakeInvite() {
  return Object("invite");
}

Object MakeXBanners() {
  return Object("x_banners");
}

}  // namespace tarvo::protocolv3::schema
