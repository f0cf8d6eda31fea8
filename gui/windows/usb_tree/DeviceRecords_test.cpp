// Device records, node subtrees built from the service's computer objects,
// and the node tree's order and rows.
#include <gtest/gtest.h>

#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/usb_tree/DeviceInfo.h"
#include "gui/windows/usb_tree/NodeSubtree.h"
#include "gui/windows/usb_tree/NodeTree.h"
#include "gui/windows/usb_tree/NodesFoldState.h"
#include "gui/windows/usb_tree/testing/TreeForTests.h"

namespace tarvo::gui {
namespace {

using Testing::Ids;
using Testing::Parse;

// A full id is cut at its first bar, so a device id may hold bars while a node id may not: "a|b|c"
// gives "a" and "b|c". The last case feeds MakeDeviceId's own result back in: an empty node id
// gives "|5", which SplitDeviceId refuses.
TEST(DeviceInfoTest, SplitAndMakeDeviceIds) {
  struct Case {
    std::u16string full;
    bool ok;
    std::u16string node, device;
  } const kCases[] = {
      {u"a|b|c", true, u"a", u"b|c"}, {u"|b", false, u"", u""}, {u"a|", false, u"", u""},
      {u"ab", false, u"", u""},       {u"", false, u"", u""},   {MakeDeviceId(u"", u"5"), false, u"", u""},
  };
  for (const Case& c : kCases) {
    // The outputs start with other text, so a failed split that left them untouched would not pass
    // for one that emptied them.
    std::u16string node = u"x", device = u"y";
    EXPECT_EQ(SplitDeviceId(c.full, &node, &device), c.ok);
    EXPECT_EQ(node, c.node);
    EXPECT_EQ(device, c.device);
  }
  // MakeDeviceId joins even an empty part; the refusal comes only at the split.
  EXPECT_EQ(MakeDeviceId(u"", u"5"), u"|5");
}

// The conversions give an empty pointer for a record of another type as well as for an empty
// input, so a caller tests the result instead of asking for the type first.
TEST(DeviceInfoTest, ConversionsAndInviteStates) {
  auto usb = std::make_shared<CUsbInfo>();
  auto com = std::make_shared<CComInfo>();
  com->name = u"COM3";
  DeviceInfoPtr header = std::make_shared<CSpecialInfoHeader>(u"n", u"name");
  EXPECT_FALSE(ToUsbInfo(header));
  EXPECT_FALSE(ToUsbInfo(nullptr));
  EXPECT_FALSE(ToUsbInfo(com));
  EXPECT_TRUE(ToUsbInfo(usb));
  EXPECT_TRUE(ToComInfo(com));
  EXPECT_TRUE(ToSpecialInfoHeader(header));
  EXPECT_FALSE(ToSpecialInfoError(header));
  EXPECT_EQ(com->GetPortName(), u"COM3") << "a local port has no original name";
  // With an original name set, the port name follows it while the title keeps showing the local
  // name.
  com->originalName = u"ttyS0";
  EXPECT_EQ(com->GetPortName(), u"ttyS0");
  EXPECT_EQ(com->GetTitle(), u"COM3");
  EXPECT_EQ(GetInvitesDeviceId(std::make_shared<CSpecialInfoInvites>(u"n|d")), u"n|d");
  EXPECT_EQ(CSpecialInfoInvites(u"n|d").GetId(), u"invites:n|d");

  // The ids are added in reverse, so map order and not insertion order has to pick "1". The keys
  // are strings and compare as text: "10" would come before "2".
  usb->invites["2"] = {"b@x", "accepted"};
  usb->invites["1"] = {"a@x", "created"};
  usb->isOwnAccount = 1;
  EXPECT_FALSE(IsInviteCreated(usb.get())) << "own account: no invitations count";
  usb->isOwnAccount = 0;
  EXPECT_TRUE(IsInviteCreated(usb.get())) << "the lowest invitation id decides";
  EXPECT_FALSE(IsInviteAccepted(usb.get()));
  EXPECT_FALSE(IsInviteCreated(nullptr));
}

// Changes one field at a time, so each expectation depends on a single condition of IsUsedByNode.
TEST(DeviceInfoTest, UsedByNode) {
  CUsbInfo device;
  // The connection has no status, so it is not an active one. IsUsedByNode goes by the client node
  // id and leaves activity to the device's inUse flag.
  device.connections["c"].clientNodeId = u"L";
  EXPECT_FALSE(IsUsedByNode(&device, u"L")) << "not in use";
  device.inUse = 1;
  EXPECT_TRUE(IsUsedByNode(&device, u"L"));
  EXPECT_FALSE(IsUsedByNode(&device, u"M"));
  device.status = "offline";
  EXPECT_FALSE(IsUsedByNode(&device, u"L"));
}

// Five elements give three records: "v" is virtual and "k" has a kind without a record class. The
// two elements named "d2" are of different kinds, which lets the last expectation tell which one
// the map kept.
TEST(NodeSubtreeTest, BuildersReadTheComputerObject) {
  const Json::Value local = Parse(R"({"id_comp": "L", "comp_name": "", "external_ip": "confirmed", "devices": [
      {"id_device": "v", "kind": "usbdevice", "status": "virtual"},
      {"id_device": "k", "kind": "keyboard", "status": "created"},
      {"id_device": "d1", "kind": "usbdevice", "status": "created", "access": "deny", "name": "one",
       "usb_info": {"class": 8, "sub_class": 6, "protocol": 80, "id_vendor": 4660, "id_product": 22136, "id_revision": -1}},
      {"id_device": "d2", "kind": "usbdevice", "status": "created", "name": "two"},
      {"id_device": "d2", "kind": "comport", "status": "created", "locked": false, "shared": true, "timeout": 30,
       "connect_info": [{"id_connection": "c1", "status": "done", "compress": "lz4", "is_udp": "true"}]}]})");
  const NodeSubtreePtr mine = BuildLocalSubtree(local);
  EXPECT_EQ(mine->kind, INodeSubtree::kLocal);
  EXPECT_EQ(mine->name, u"");
  EXPECT_EQ(mine->GetDisplayName(), u"My Computer");
  EXPECT_EQ(mine->externalIpConfirmed, 1);
  // Ends the test on a mismatch, because the lines below index up to devices[2].
  ASSERT_EQ(mine->devices.size(), 3u) << "virtual devices and unknown kinds make no record";
  // The count follows the sequence, so both "d2" records are in it although the map has only two
  // entries.
  EXPECT_EQ(MakeHeaderRow(*mine, true, false)->deviceCount, 3);
  const auto d1 = ToUsbInfo(mine->devices[0]);
  EXPECT_EQ(d1->fullId, u"L|d1");
  EXPECT_EQ(d1->access, 0) << "\"access\": \"deny\"";
  EXPECT_EQ(ToBaseDeviceInfo(mine->devices[1])->access, 0) << "neither \"locked\" nor \"access\"";
  EXPECT_EQ(d1->usbClass, 8);
  EXPECT_EQ(d1->vendorId, 4660);
  // 22136 is 0x5678, a value that needs both bytes of the 16-bit field.
  EXPECT_EQ(d1->productId, 0x5678);
  // The -1 is turned into 0 before the cast to 16 bits, which would otherwise make it 65535.
  EXPECT_EQ(d1->revision, 0) << "a negative number reads as 0";
  const auto port = ToComInfo(mine->devices[2]);
  // Access comes from "locked": false here, while d1 above has no "locked" and falls back to
  // "access".
  EXPECT_EQ(port->access, 1);
  EXPECT_EQ(port->shared, 1);
  EXPECT_EQ(port->timeout, 30);
  // No member of the device says this; it follows from the status "done" of connection c1.
  EXPECT_EQ(port->inUse, 1);
  EXPECT_EQ(port->connections.at("c1").compression, 2);
  EXPECT_EQ(port->connections.at("c1").isUdp, 1);
  EXPECT_EQ(mine->GetDevice(u"L|d2"), mine->devices[2]) << "the map keeps the second of two equal ids";

  struct Remote {
    const char* what;
    const char* json;
    int kind;
    bool online, confirmed;
  } const kRemotes[] = {
      {"deleted with an owner", R"({"id_comp": "R", "status": "deleted", "email": "o@x"})", 4, false, false},
      {"other account", R"({"id_comp": "R", "status": "online", "email": "o@x", "external_ip": "confirmed"})", 3,
       true, true},
      {"offline keeps no confirmed address", R"({"id_comp": "R", "status": "offline", "external_ip": "confirmed"})",
       2, false, false},
  };
  // Each case sets one rule against another: "deleted" wins over the e-mail when the kind is
  // chosen, and a confirmed address counts only for a node that is online.
  for (const Remote& r : kRemotes) {
    const NodeSubtreePtr node = BuildRemoteSubtree(Parse(r.json), u"L");
    EXPECT_EQ(node->kind, r.kind) << r.what;
    EXPECT_EQ(node->IsOnline(), r.online) << r.what;
    EXPECT_EQ(node->externalIpConfirmed, r.confirmed) << r.what;
  }
}

// Device "d" has "locked": true, which the remote builder does not read. Its access is worked out
// from the connections alone, with "L" as the local node.
TEST(NodeSubtreeTest, RemoteAccessFollowsTheLastConnection) {
  const NodeSubtreePtr node = BuildRemoteSubtree(Parse(R"({"id_comp": "R", "status": "online", "devices": [
      {"id_device": "d", "kind": "usbdevice", "status": "created", "locked": true,
       "connect_info": [{"id_connection": "1", "id_comp_client": "L", "status": "sharing"},
                        {"id_connection": "2", "id_comp_client": "X", "status": "connecting"}]},
      {"id_device": "p", "kind": "comport", "status": "created", "com_info": {"original_name": "ttyS1"}}]})"),
                                                 u"L");
  // Connection 1 belongs to L and sets access to 0, then connection 2 belongs to X and sets it to
  // 1. The inUse flag set by connection 1 stays, as later connections never clear it.
  const auto device = ToBaseDeviceInfo(node->devices[0]);
  EXPECT_EQ(device->access, 1) << "another node holds it";
  EXPECT_EQ(device->inUse, 1) << "the local node's connection is active";
  EXPECT_EQ(ToComInfo(node->devices[1])->GetPortName(), u"ttyS1");
}

// The nodes are added in an order that matches neither their ids nor their names, so the expected
// list can only come from sorting.
TEST(NodeTreeTest, DisplayOrderOfRemoteNodes) {
  CNodeTree tree;
  Testing::AddRemote(tree, u"4", u"beta", u"");
  Testing::AddRemote(tree, u"3", u"alpha", u"");
  Testing::AddRemote(tree, u"2", u"Alpha", u"");
  Testing::AddRemote(tree, u"5", u"zed", u"b@x");
  Testing::AddRemote(tree, u"6", u"aaa", u"B@x");
  Testing::AddRemote(tree, u"1", u"Alpha", u"b@x");
  // Nodes without an e-mail come first. Within the second group names decide, not ids: "aaa" (6),
  // "Alpha" (1), "zed" (5).
  EXPECT_EQ(tree.GetSortedNodeIds(), (std::vector<std::u16string>{u"2", u"3", u"4", u"6", u"1", u"5"}));
}

// One id passes through both roles: first a remote node, then the local one, then reported as
// deleted. A node must not be listed twice on the way.
TEST(NodeTreeTest, NodesComeAndGo) {
  CNodeTree tree;
  Testing::AddRemote(tree, u"L", u"was remote", u"");
  tree.SetLocalSubtree(Testing::Local(u"L"));
  EXPECT_FALSE(tree.HasRemoteNodes()) << "the local id leaves the remotes";
  // Built by hand with just the id and the kind, which is all this update needs to take effect.
  auto deleted = std::make_shared<CNodeSubtreeRemote>();
  deleted->id = u"L";
  deleted->kind = INodeSubtree::kDeleted;
  tree.UpdateRemoteSubtree(deleted);
  EXPECT_FALSE(tree.HasLocalSubtree()) << "a deleted report of the local id empties the local node";
  // An id that cannot be split finds no device and gives an empty pointer.
  EXPECT_FALSE(tree.GetDevice(u"no bar"));
  // Removing an id the tree no longer holds reports false.
  EXPECT_FALSE(tree.RemoveNode(u"L"));
}

// Rows as "id" texts: headers as "[id]", devices as their device id.
struct RowsCase {
  const char* what;
  // Handed to CollectRows unchanged; the text in what says which choice the combination stands
  // for.
  unsigned flags;
  int view_mode;
  bool headers;
  // Compared as one whole string, so the order of the rows counts as much as their presence.
  const char* rows;
};

TEST(NodeTreeTest, CollectRowsTable) {
  // All cases share this tree. It is const, so collecting rows for one case cannot change the
  // next.
  const CNodeTree tree = Testing::MixedTree();
  const RowsCase kCases[] = {
      {"own account only: nothing unavailable", 0x2, 0, true, "[R] [Q]"},
      {"local, available", 0x101, 0, true, "[L] l-shared l-gone-used"},
      {"local, not available", 0x1, 0, true, "[L] l-unshared l-gone-used"},
      {"other accounts, invited only", 0x104, 0, true, "[O] o-invited"},
      {"other accounts, not invited", 0x4, 0, true, "[O] o-plain"},
      {"serial ports: headers of nodes with ports", 0x107, 2, true, "[L]"},
      {"used by the local node", 0x107, 3, true, "[R] r-used"},
      {"multi-client only", 0x301, 0, true, "[L] l-gone-used"},
      {"offline nodes only", 0x26, 0, true, "[Q]"},
      {"own account, available", 0x102, 0, true, "[R] r-free r-used [Q]"},
      {"without headers", 0x101, 0, false, "l-shared l-gone-used"},
      {"nodes with devices only", 0xC6, 0, true, "[R] [O] o-plain"},
      {"nodes without devices only", 0x86, 0, true, "[Q]"},
  };
  for (const RowsCase& c : kCases) {
    // Without a fold state no node counts as folded, so every device that passes the flags is
    // listed.
    EXPECT_EQ(Ids(*tree.CollectRows(nullptr, c.flags, c.view_mode, c.headers)), c.rows) << c.what;
  }
  NodesFoldState folds;
  // Nodes start unfolded, so a single toggle folds L.
  folds.ToggleNode(u"L");
  EXPECT_EQ(Ids(*tree.CollectRows(&folds, 0x101, 0, true)), "[L]") << "a folded node gives its header only";
  // With headers off a folded node leaves no row at all.
  EXPECT_EQ(Ids(*tree.CollectRows(&folds, 0x101, 0, false)), "");
  folds.SetAllNodes(false);
  EXPECT_FALSE(folds.IsNodeFolded(u"L"));
}

// A new CSpecialInfoHeader starts with nodeState 1, active 1 and isLocal -1, so the values 0, 0
// and 1 expected here show that MakeHeaderRow really set them.
TEST(NodeTreeTest, HeaderRowState) {
  CNodeTree tree = Testing::MixedTree();
  const auto offline = MakeHeaderRow(*tree.GetSubtree(u"Q"), false, false);
  EXPECT_EQ(offline->nodeState, 0);
  EXPECT_EQ(offline->active, 0);
  EXPECT_EQ(MakeHeaderRow(*tree.GetSubtree(u"Q"), false, true)->active, 1) << "a fixed header stays active";
  const auto other = MakeHeaderRow(*tree.GetSubtree(u"O"), false, false);
  EXPECT_EQ(other->email, u"o@x");
  EXPECT_EQ(MakeHeaderRow(*tree.GetSubtree(u"L"), true, false)->isLocal, 1);
}

// A writer changes a copy while readers go on using the published tree. The copy shares the
// records at first, so MutableDevice has to put a new record in the copy before the write.
TEST(NodeTreeTest, ACopyLeavesThePublishedTreeAlone) {
  const auto published = std::make_shared<CNodeTree>(Testing::MixedTree());
  // Holding the old record allows two checks: the published tree still points to this same object,
  // and the object's own access is still 1.
  const DeviceInfoPtr before = published->GetDevice(u"L|l-shared");
  auto copy = published->Copy();
  copy->MutableDevice(u"L|l-shared")->access = 0;
  copy->SetLocalOnline(false);
  EXPECT_EQ(published->GetDevice(u"L|l-shared"), before);
  EXPECT_EQ(ToBaseDeviceInfo(before)->access, 1);
  EXPECT_TRUE(published->GetLocalSubtree()->IsOnline());
  EXPECT_EQ(ToBaseDeviceInfo(copy->GetDevice(u"L|l-shared"))->access, 0);
  // A new record that reached only the map would leave the rows, which follow the sequence,
  // showing the old one.
  EXPECT_EQ(copy->GetLocalSubtree()->devices[0], copy->GetDevice(u"L|l-shared")) << "sequence and map agree";
}

// The "computer_changed" events of a real service (recorded with
// tests/client/record_model_events.py): its own node with a plugged,
// locked dongle, and the same node as the account reports it.
TEST(NodeTreeTest, RowsOfRecordedServiceEvents) {
  const Json::Value local = Testing::ReadFixture("computer_changed_local.json");
  const Json::Value account = Testing::ReadFixture("computer_changed_account_view_of_local.json");
  // Makes sure the recording is of the service's own node, since BuildLocalSubtree does not check
  // this itself.
  ASSERT_TRUE(local["comp_info"]["local"].asBool());
  CNodeTree tree;
  tree.SetLocalSubtree(BuildLocalSubtree(local["comp_info"]));
  const std::u16string local_id = tree.GetLocalSubtree()->id;
  // Needed before devices[0] is read.
  ASSERT_EQ(tree.GetLocalSubtree()->devices.size(), 1u);
  const auto dongle = ToUsbInfo(tree.GetLocalSubtree()->devices[0]);
  ASSERT_TRUE(dongle);
  EXPECT_EQ(dongle->name, u"Loopback dongle");
  EXPECT_EQ(dongle->access, 0) << "a new device is locked";
  EXPECT_EQ(dongle->shared, 0);
  EXPECT_EQ(dongle->vendorId, 0xfee0);
  EXPECT_EQ(dongle->productId, 1);
  EXPECT_EQ(dongle->usbClass, 255);
  // The expected rows are put together from the ids in the recording, so recording it again with
  // other ids does not break these checks.
  const std::string header = "[" + Core::Tools::Utf16StringToUtf8(local_id) + "]";
  const std::string device = Core::Tools::Utf16StringToUtf8(dongle->deviceId);
  // The dongle is filtered out but its node keeps the header: a node without matching devices is
  // still listed here.
  EXPECT_EQ(Ids(*tree.CollectRows(nullptr, 0x103, 0, true)), header) << "nothing shared yet";
  EXPECT_EQ(Ids(*tree.CollectRows(nullptr, 0x3, 0, true)), header + " " + device);

  // The account's report of this node does not make it a second node.
  tree.UpdateRemoteSubtree(BuildRemoteSubtree(account["comp_info"], local_id));
  EXPECT_FALSE(tree.HasRemoteNodes());
  // Also shows that the local records survived the account's report: the dongle's row is still
  // there.
  EXPECT_EQ(Ids(*tree.CollectRows(nullptr, 0x3, 0, true)), header + " " + device);
}

}  // namespace
}  // namespace tarvo::gui
