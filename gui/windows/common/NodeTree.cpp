/*
 * Rewrites the service's short node and connection messages into the client's long form, driven by
 * the name tables and value pairs below. Each converter works through a Cursor, which ties a
 * source object to the object being built, and copies just the members it names, so a new service
 * member stays invisible until a rule is added here. ConvertNodeTree goes from the node to its
 * devices and on to their connections and invites; ConvertConnectionStatus handles one record with
 * nested counters. Both build in a local JsonKeyMapper, so nothing is kept between calls.
 */
#include "gui/windows/common/NodeTree.h"

#include "common/JSON/Helpers.h"

namespace tarvo::control {

const JsonNameTable kNodeStatusNames = {{"onl", "online"}, {"off", "offline"}, {"del", "deleted"}};
// Five codes fold into two words: "shr" and "lok" read "online" like "onl", and "del" reads
// "offline", whereas a deleted node keeps a word of its own.
const JsonNameTable kDeviceStatusNames = {
    {"onl", "online"}, {"shr", "online"}, {"lok", "online"}, {"off", "offline"}, {"del", "offline"}};
// Serves the connections inside a tree and the status notifications alike, so an edit changes both
// outputs.
const JsonNameTable kConnectionStatusNames = {{"connecting", "connecting"},       {"sharing", "sharing"},
                                              {"shared", "done"},                {"reconnecting", "reconnecting"},
                                              {"disconnecting", "disconnecting"}, {"deleted", "aborted"}};
const JsonNameTable kInviteStatusNames = {{"created", "created"}, {"accepted", "accepted"}, {"deleted", "deleted"}};
const JsonNameTable kDeviceKindNames = {{"usb", "usbdevice"}, {"ser", "comport"}};
const JsonNameTable kCompressionNames = {{"no", "no"}, {"lz4", "lz4"}, {"zlib", "zlib"}};

namespace {

using Cursor = JsonKeyMapper::Cursor;

const JsonValuePair kAccess = MakeJsonValuePair("deny", "allow");
const JsonValuePair kExternalIp = MakeJsonValuePair("none", "confirmed");
const JsonValuePair kRedirector = MakeJsonValuePair("", "1");

void ConvertConnection(Cursor connection) {
  connection.Copy("id_connection", "cid");
  connection.Copy("id_comp_server", "nid_server");
  connection.Copy("id_comp_client", "nid_client");
  connection.Copy("email_client", "email_client");
  connection.CopyFlag("reconnect", "restore", kTextFlags);
  connection.CopyMapped("compress", "zip", kCompressionNames);
  connection.CopyMapped("status", "st", kConnectionStatusNames);
  // This member and the next both derive from the one "link" text, each testing for its own word,
  // so at most one of the two tests can match.
  connection.CopyIfEquals("is_udp", "link", "udp", kTextFlags);
  connection.CopyIfEquals("id_redirector", "link", "redirector", kRedirector);
}

void ConvertInvite(Cursor invite) {
  invite.Copy("id_invite", "invid");
  invite.Copy("email", "to");
  invite.CopyMapped("status", "st", kInviteStatusNames);
}

// Each element of the source member's array through `convert`.
template <typename Convert>
void ConvertArray(Cursor& parent, const std::string& name, const std::string& source_name, Convert convert) {
  auto array = parent.DescendIfPresent(name, source_name, Json::Value(Json::arrayValue));
  if (!array || !array->source().isArray()) return;
  for (const Json::Value& element : array->source()) convert(array->AppendObject(element));
}

// One element must have both a "cid" and the state "shared". The test reads the service's raw
// word, because in the converted connection that state is already "done".
bool HasSharedConnection(const Json::Value& device) {
  const Json::Value* connections = device.find("conn", "conn" + 4);
  if (!connections || !connections->isArray()) return false;
  for (const Json::Value& connection : *connections) {
    if (connection.isObject() && connection.isMember("cid") && JSON::MemberText(connection, "st") == "shared") {
      return true;
    }
  }
  return false;
}

void ConvertUsbInfo(Cursor& device) {
  auto usb = device.DescendIfPresent("usb_info", "usb", Json::Value(Json::objectValue));
  if (!usb) return;
  const Json::Value* classes = usb->source().isObject() ? usb->source().find("cls", "cls" + 3) : nullptr;
  // Taken only as a complete triple: [8, 6, 80] gives class 8, sub_class 6 and protocol 80, while
  // two or four elements set none of the three.
  if (classes && classes->isArray() && classes->size() == 3) {
    usb->Set("class", (*classes)[0u].asInt());
    usb->Set("sub_class", (*classes)[1u].asInt());
    usb->Set("protocol", (*classes)[2u].asInt());
  }
  usb->Copy("id_vendor", "vid");
  usb->Copy("id_product", "pid");
  usb->Copy("id_revision", "rev");
  usb->Copy("usb_port", "loc");
}

void ConvertDevice(const std::string& id, const Json::Value& source, Cursor device) {
  device.Set("id_device", id);
  // This and the next rule test the raw "st" because the status table merges "onl" and "lok" into
  // one word.
  device.CopyIfEquals("access", "st", "onl", kAccess);
  device.CopyIfEquals("shared", "st", "lok", MakeJsonValuePair(true, false));
  // A shared connection outranks the device's own code: "st" of "shr" gives "shared" when such a
  // connection is listed and "online" when none is.
  if (HasSharedConnection(source)) {
    device.Set("status", "shared");
  } else {
    device.CopyMapped("status", "st", kDeviceStatusNames);
  }
  if (source.isMember("info")) {
    // The "info" members land in the device itself.
    Json::Value flat(Json::objectValue);
    // A second cursor reads from "info" but writes into the scratch object, since the device
    // cursor reads from the device's own source.
    Cursor info(source["info"], flat);
    info.Copy("description", "nick");
    info.Copy("name", "name");
    info.Copy("timeout", "timeout");
    info.Copy("multiconnect", "mkn");
    info.CopyMapped("kind", "kind", kDeviceKindNames);
    ConvertUsbInfo(info);
    if (auto com = info.DescendIfPresent("com_info", "com", Json::Value(Json::objectValue))) {
      com->Copy("original_name", "original_name");
    }
    for (const std::string& name : flat.getMemberNames()) device.Set(name, flat[name]);
  }
  ConvertArray(device, "connect_info", "conn", ConvertConnection);
  ConvertArray(device, "invites", "invites", ConvertInvite);
}

}  // namespace

Json::Value ConvertNodeTree(const Json::Value& message) {
  JsonKeyMapper mapper(message);
  Cursor& node = mapper.root();
  node.Copy("id_comp", "nid");
  node.Copy("comp_name", "name");
  node.CopyMapped("status", "st", kNodeStatusNames);
  node.CopyFlag("external_ip", "eip", kExternalIp);
  node.Copy("email", "email");
  // Descend, unlike the DescendIfPresent used for optional parts, keeps "devices" in the result
  // even when the message has no "devs".
  Cursor devices = node.Descend("devices", "devs", Json::Value(Json::arrayValue));
  // The service keys devices by id, while the client wants an array, so each member name is passed
  // on to become "id_device". Any other shape adds no devices.
  if (devices.source().isObject()) {
    // Member names come in ascending byte order.
    for (const std::string& id : devices.source().getMemberNames()) {
      const Json::Value& device = devices.source()[id];
      ConvertDevice(id, device, devices.AppendObject(device));
    }
  }
  return mapper.Result();
}

// Most keys already have the client's names here; the work is in the values, where a "status" of
// "shared" becomes "done", for instance.
Json::Value ConvertConnectionStatus(const Json::Value& message) {
  JsonKeyMapper mapper(message);
  Cursor& record = mapper.root();
  record.Copy("id_connection", "id_connection");
  record.Copy("id_comp", "id_comp");
  record.Copy("id_device", "id_device");
  record.CopyFlag("service_auto_connect", "auto_connect", kTextFlags);
  record.CopyMapped("status", "status", kConnectionStatusNames);
  if (auto stats = record.DescendIfPresent("stats", "stats", Json::Value(Json::objectValue))) {
    stats->Copy("kbytes_in", "kbytes_in");
    stats->Copy("kbytes_out", "kbytes_out");
    if (auto idle = stats->DescendIfPresent("idle_timeout", "idle_timeout", Json::Value(Json::objectValue))) {
      idle->Copy("started", "started");
      idle->Copy("seconds", "seconds");
    }
  }
  return mapper.Result();
}

}  // namespace tarvo::control
