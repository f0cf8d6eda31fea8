/*
 * Builds node trees from JSON for tests and turns row lists into short texts that a test can
 * compare in one line. The trees go through the same builders, BuildLocalSubtree and
 * BuildRemoteSubtree, that take the service's JSON, so the tests need no hand-made subtrees.
 * Remote nodes are built against the local id "L", which a test's local node should therefore
 * carry.
 */
#include "gui/windows/usb_tree/testing/TreeForTests.h"

#include <fstream>
#include <sstream>

#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"

namespace tarvo::gui::Testing {

Json::Value Parse(const std::string& text) {
  Json::Value value;
  JSON::Parse(text, value);
  return value;
}

Json::Value ReadFixture(const std::string& name) {
  std::ifstream file(std::string(VELMORA_TREE_FIXTURES) + "/" + name);
  std::stringstream text;
  // A fixture that cannot be opened adds no characters, so Parse then gets an empty text.
  text << file.rdbuf();
  return Parse(text.str());
}

std::string Ids(const DeviceInfoList& rows) {
  std::string text;
  for (const DeviceInfoPtr& row : rows) {
    if (!text.empty()) text += " ";
    // A row that does not convert to a device is taken for a header and put in brackets. A node
    // "R" with one device gives "[R] r-free".
    if (const auto device = ToBaseDeviceInfo(row)) {
      text += Core::Tools::Utf16StringToUtf8(device->deviceId);
    } else {
      text += "[" + Core::Tools::Utf16StringToUtf8(row->GetId()) + "]";
    }
  }
  return text;
}

NodeSubtreePtr Local(const std::u16string& id) {
  // The id is pasted into the JSON text as it is, so it must hold no quotes or backslashes.
  // AddRemote sets JSON values instead and has no such limit.
  return BuildLocalSubtree(Parse(R"({"id_comp": ")" + Core::Tools::Utf16StringToUtf8(id) + R"(", "comp_name": "here"})"));
}

// The node is online and has no devices. An empty e-mail puts it in the first group of
// GetSortedNodeIds, any other e-mail in that owner's group.
void AddRemote(CNodeTree& tree, const std::u16string& id, const std::u16string& name, const std::u16string& email) {
  Json::Value computer;
  computer["id_comp"] = Core::Tools::Utf16StringToUtf8(id);
  computer["comp_name"] = Core::Tools::Utf16StringToUtf8(name);
  computer["email"] = Core::Tools::Utf16StringToUtf8(email);
  computer["status"] = "online";
  tree.UpdateRemoteSubtree(BuildRemoteSubtree(computer, u"L"));
}

// Each device stands for one branch of the row filters: "l-gone" and "l-gone-used" differ in
// having a connection, and "o-gone-used" is the same case on another account's node. Connections
// whose client is "L" count as used by the local node. The display order R, Q, O differs from the
// id order O, Q, R: "desk" sorts before "quiet", and the node with an e-mail comes last.
CNodeTree MixedTree() {
  CNodeTree tree;
  tree.SetLocalSubtree(BuildLocalSubtree(Parse(R"({"id_comp": "L", "comp_name": "here", "devices": [
      {"id_device": "l-shared", "name": "Dongle S1", "kind": "usbdevice", "status": "created", "shared": true, "locked": false},
      {"id_device": "l-unshared", "name": "Scanner", "kind": "usbdevice", "status": "created", "locked": true},
      {"id_device": "l-gone-used", "name": "Unplugged token", "kind": "usbdevice", "status": "offline", "multiconnect": true,
       "connect_info": [{"id_connection": "c", "id_comp_client": "X", "status": "done"}]},
      {"id_device": "l-gone", "name": "Printer", "kind": "usbdevice", "status": "offline"},
      {"id_device": "l-port", "kind": "comport", "status": "created", "shared": true}]})")));
  tree.UpdateRemoteSubtree(BuildRemoteSubtree(Parse(R"({"id_comp": "R", "comp_name": "desk", "status": "online",
      "devices": [{"id_device": "r-free", "name": "Camera", "kind": "usbdevice", "status": "created"},
                  {"id_device": "r-used", "name": "License key", "kind": "usbdevice", "status": "created",
                   "connect_info": [{"id_connection": "c", "id_comp_client": "L", "status": "done"}]}]})"),
                                              u"L"));
  tree.UpdateRemoteSubtree(
      BuildRemoteSubtree(Parse(R"({"id_comp": "Q", "comp_name": "quiet", "status": "offline"})"), u"L"));
  tree.UpdateRemoteSubtree(BuildRemoteSubtree(Parse(R"({"id_comp": "O", "comp_name": "theirs", "status": "online",
      "email": "o@x", "devices": [
      {"id_device": "o-invited", "name": "Their dongle", "kind": "usbdevice", "status": "created",
       "invites": [{"id_invite": "1", "email": "me@x", "status": "created"}]},
      {"id_device": "o-plain", "name": "Their printer", "kind": "usbdevice", "status": "created"},
      {"id_device": "o-gone-used", "name": "Their token", "kind": "usbdevice", "status": "offline",
       "connect_info": [{"id_connection": "c", "id_comp_client": "L", "status": "done"}]}]})"),
                                              u"L"));
  return tree;
}

}  // namespace tarvo::gui::Testing
