/*
 * Drives a controller with computer_changed events and checks what reaches the fake model, the
 * fake fold state and the delayed runner. Most events are built from short service texts, while
 * the last test replays recorded ones. Each test has its own ControllerRig, so a later delivery is
 * compared with what earlier ones in the same test stored. Delayed work waits until RunAll, which
 * returns the delays of what it ran. The log capture is shared, so tests that read it clear it
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/Core/JsonText/JsonText.h"
#include "gui/windows/common/NodeTree.h"
#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "gui/windows/usb_tree/testing/TreeForTests.h"
#include "testing/LogCapture.h"

namespace tarvo::gui::testing {
namespace {

// A node as the service reports it ("nid", "devs", "st"), made into the
// "computer_changed" event the link hands the controller: its conversion
// to the long form, and the local flag the link adds.
Json::Value ComputerChanged(const std::string& service_node, bool local) {
  Json::Value node;
  // A text that does not parse fails the test and is printed, but EXPECT does not stop, so an
  // event is still returned.
  EXPECT_EQ(Core::JsonText::Read(service_node, node), Core::JsonText::ReadResult::kRead) << service_node;
  Json::Value info = control::ConvertNodeTree(node);
  info["local"] = local;
  Json::Value event(Json::objectValue);
  event["event"] = "computer_changed";
  event["id_comp"] = info["id_comp"];
  event["comp_info"] = info;
  return event;
}

// Has the same node and device key as kLocalInvited, so going from one to the other changes only
// the invitations and the serial port.
const char* const kLocalBare = R"({"nid":"L1","name":"desk","st":"onl","devs":{
  "USB/VID_fee0&PID_0001&REV_0100&SN_S1":{"st":"shr","info":{"name":"Key","kind":"usb"}}}})";
const char* const kLocalInvited = R"({"nid":"L1","name":"desk","st":"onl","devs":{
  "USB/VID_fee0&PID_0001&REV_0100&SN_S1":{"st":"shr","info":{"name":"Key","kind":"usb"},
    "invites":[{"invid":"4","to":"ann@x.test","st":"created"},{"invid":"9","to":"bob@x.test","st":"accepted"}]},
  "COM/COM3":{"st":"onl","info":{"name":"Modem","kind":"ser"}}}})";
// With no nid and an empty name, both have to come from what the model already holds.
const char* const kLocalNoId = R"({"name":"","st":"onl","devs":{
  "USB/VID_fee0&PID_0001&REV_0100&SN_S1":{"st":"shr","info":{"name":"Key","kind":"usb"}}}})";

// R7 carries an owner's email, unlike R2 below. From here to kOtherSwapped its devices go from A,
// B to B, C: one vanishes, one stays and one is new.
const char* const kOtherTwo = R"({"nid":"R7","name":"lab","st":"onl","email":"owner@x.test","devs":{
  "USB/A":{"st":"shr","info":{"name":"Key A","kind":"usb"},"invites":[{"invid":"1","to":"me@x.test","st":"created"}]},
  "USB/B":{"st":"shr","info":{"name":"Key B","kind":"usb"},"invites":[{"invid":"2","to":"me@x.test","st":"created"}]}}})";
const char* const kOtherSwapped = R"({"nid":"R7","name":"lab","st":"onl","email":"owner@x.test","devs":{
  "USB/B":{"st":"shr","info":{"name":"Key B","kind":"usb"}},
  "USB/C":{"st":"shr","info":{"name":"Key C","kind":"usb"}}}})";
const char* const kOwnNode = R"({"nid":"R2","name":"laptop","st":"onl","devs":{
  "USB/X":{"st":"shr","info":{"name":"Key X","kind":"usb"}}}})";
// Has no devices at all, so that a following kOwnNode makes USB/X appear on a node already known.
const char* const kOwnNodeEmpty = R"({"nid":"R2","name":"laptop","st":"onl"})";
const char* const kOwnNodeDeleted = R"({"nid":"R2","name":"laptop","st":"del"})";

TEST(ComputerChanged, LocalInvitationsWriteWhatHappenedWithTheAddresses) {
  ControllerRig rig;
  rig.Deliver(ComputerChanged(kLocalBare, true));
  EXPECT_TRUE(rig.model.activities.empty()) << "the first description writes nothing";
  EXPECT_EQ(rig.model.local_id, "L1");
  EXPECT_EQ(rig.fold->calls.back(), "SetLocal(L1)");

  // The key goes from no invitations to two and back to none, which gives one entry each way; COM3
  // comes and goes without ever having an invitation.
  rig.Deliver(ComputerChanged(kLocalInvited, true));
  rig.Deliver(ComputerChanged(kLocalBare, true));
  EXPECT_EQ(rig.model.ActivityTexts(), (std::vector<std::string>{
                                           "local device <Key> was shared to <ann@x.test, bob@x.test>",
                                           "local device <Key> was unshared",
                                       })) << "the added and removed serial port write nothing";
  for (const auto& [type, text] : rig.model.activities) EXPECT_EQ(type, 2);
}

TEST(ComputerChanged, ALocalDescriptionWithoutIdKeepsTheKnownNode) {
  ControllerRig rig;
  rig.Deliver(ComputerChanged(kLocalBare, true));
  // Drops the first delivery's call, so the exact comparison at the end sees only what the second
  // one did.
  rig.fold->calls.clear();
  rig.Deliver(ComputerChanged(kLocalNoId, true));
  EXPECT_EQ(rig.model.local_id, "L1");
  EXPECT_EQ(rig.model.local_name, "desk");
  ASSERT_TRUE(rig.model.tree->local);
  EXPECT_EQ(rig.model.tree->local->id, "L1");
  // A full id is the node id, a bar and the device key. The id is filled in after the subtree was
  // built, so this lookup shows that the devices follow it.
  EXPECT_TRUE(rig.model.tree->FindById("L1|USB/VID_fee0&PID_0001&REV_0100&SN_S1"));
  EXPECT_EQ(rig.fold->calls, (std::vector<std::string>{"SetLocal(L1)"}));
}

TEST(ComputerChanged, ANodeOfAnotherAccountNamesItsDevicesAndOwner) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk");
  rig.Deliver(ComputerChanged(kOtherTwo, false));
  rig.Deliver(ComputerChanged(kOtherSwapped, false));
  // The order counts: stored devices that vanished are written before new ones. Key B is in both
  // descriptions and stays silent although its invitation is gone, because invitations of remote
  // devices are not compared.
  EXPECT_EQ(rig.model.ActivityTexts(), (std::vector<std::string>{
                                           "device <Key A> from <owner@x.test> was shared",
                                           "device <Key B> from <owner@x.test> was shared",
                                           "device <Key A> from <owner@x.test> was unshared",
                                           "device <Key C> from <owner@x.test> was shared",
                                       }));
}

TEST(ComputerChanged, NodesOfTheOwnAccountWriteNoDeviceActivity) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk");
  // R2 is stored empty first, so USB/X is new to a known node; on a node of another account this
  // would write a "shared" entry.
  rig.Deliver(ComputerChanged(kOwnNodeEmpty, false));
  rig.Deliver(ComputerChanged(kOwnNode, false));
  EXPECT_TRUE(rig.model.activities.empty());
  EXPECT_TRUE(rig.model.tree->FindById("R2|USB/X"));
}

TEST(ComputerChanged, ADeletedNodeLeavesTheTreeAndTheFoldStateAtOnce) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk");
  rig.Deliver(ComputerChanged(kOwnNode, false));
  rig.Deliver(ComputerChanged(kOwnNodeDeleted, false));
  // The delayed tasks have not run at this point, so both effects come from the handler itself.
  EXPECT_EQ(rig.model.tree->GetSubtree("R2"), nullptr);
  EXPECT_NE(std::find(rig.fold->calls.begin(), rig.fold->calls.end(), "Erase(R2)"), rig.fold->calls.end());
}

TEST(ComputerChanged, ABurstOfOneNodePrunesOnceAndTheFoldStateIsCleanedOnce) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk");
  // Three deliveries post six tasks, a pruning and a clean-up each; every later delivery cancels
  // the two before it, so two are left.
  for (int i = 0; i < 3; ++i) rig.Deliver(ComputerChanged(kOwnNode, false));
  std::vector<uint64_t> delays = rig.runner->RunAll();
  // Sorted so that the check does not depend on the order in which the tasks ran.
  std::sort(delays.begin(), delays.end());
  EXPECT_EQ(delays, (std::vector<uint64_t>{3000, 20000}));
  EXPECT_EQ(rig.model.prunes, (std::vector<std::string>{"R2"}));
  EXPECT_EQ(rig.fold->retained, (std::set<std::string>{"L1", "R2"}));
}

TEST(ComputerChanged, EachNodePrunesItsOwnVanishedDevicesOnly) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk");
  // Two rows have to go and two have to stay: neither new description lists USB/gone, R7 still
  // lists USB/B, and no description of L1 arrives.
  rig.model.AddError("R2|USB/gone", u"", u"x");
  rig.model.AddError("R7|USB/gone", u"", u"x");
  rig.model.AddError("R7|USB/B", u"", u"kept: the device is still there");
  rig.model.AddError("L1|USB/1", u"", u"kept: another node's row");
  rig.Deliver(ComputerChanged(kOwnNode, false));
  rig.Deliver(ComputerChanged(kOtherSwapped, false));
  rig.runner->RunAll();
  EXPECT_EQ(rig.model.prunes, (std::vector<std::string>{"R2", "R7"})) << "the later node must not cancel the first";
  EXPECT_EQ(rig.model.errors.count("R2|USB/gone"), 0u);
  EXPECT_EQ(rig.model.errors.count("R7|USB/gone"), 0u);
  EXPECT_EQ(rig.model.errors.count("R7|USB/B"), 1u);
  EXPECT_EQ(rig.model.errors.count("L1|USB/1"), 1u);
}

TEST(ComputerChanged, ARemoteDescriptionWithTheLocalIdChangesNothing) {
  ControllerRig rig;
  rig.Deliver(ComputerChanged(kLocalBare, true));
  // Runs the pruning left by the local description and then clears the record, so a later entry
  // could only come from the event under test.
  rig.runner->RunAll();
  rig.model.AddError("L1|USB/VID_fee0&PID_0001&REV_0100&SN_S1", u"", u"x");
  rig.model.prunes.clear();
  velmora::test::LogCapture::Get().Clear();
  // The text lists no devices; if it were taken as L1's description, the error row added above
  // would lose its device.
  rig.Deliver(ComputerChanged(R"({"nid":"L1","name":"fake","st":"onl"})", false));
  EXPECT_TRUE(velmora::test::LogCapture::Get().Contains(
      "", "ERROR: We got remote computer info with the same id_comp as local computer."));
  EXPECT_EQ(rig.model.tree->local->name, "desk");
  EXPECT_TRUE(rig.model.tree->remote.empty());
  // The fold clean-up was scheduled before the description was refused, so there is still a task
  // to run, but it prunes no errors.
  rig.runner->RunAll();
  EXPECT_TRUE(rig.model.prunes.empty());
  EXPECT_EQ(rig.model.errors.size(), 1u);
}

TEST(ComputerChanged, AnEventWithoutDescriptionIsRejected) {
  ControllerRig rig;
  velmora::test::LogCapture::Get().Clear();
  // Here comp_info is a string, not an object, so the handler returns before it reaches the tree.
  rig.Deliver(std::string(R"([{"event":"computer_changed","comp_info":"x"}])"));
  EXPECT_TRUE(velmora::test::LogCapture::Get().Contains("", "Error: event computer_changed has no data."));
  EXPECT_EQ(rig.model.tree_stores, 0);
}

// Events recorded from the service (tests/client/record_model_events.py):
// machine A's own node while its dongle is offered to another account and
// the invitation is deleted, and that account's view of A's node meanwhile.
Json::Value Recorded(const std::string& name) {
  return ::tarvo::gui::Testing::ReadFixture("computer_changed_" + name + ".json");
}

TEST(ComputerChanged, RecordedInvitationWritesItsActivitiesAndOneFollowUpPerBurst) {
  // The expected id is read from the recording itself; an empty one would make the pruning checks
  // below pointless, hence the ASSERT.
  const std::string a_node = Recorded("local")["id_comp"].asString();
  ASSERT_FALSE(a_node.empty());

  ControllerRig a;
  // The first recording only gives the state that the other two are compared with.
  for (const char* name : {"local", "local_invited", "local_uninvited"}) a.Deliver(Recorded(name));
  EXPECT_EQ(a.model.ActivityTexts(), (std::vector<std::string>{
                                         "local device <Loopback dongle> was shared to <fixtures-other@velmora.test>",
                                         "local device <Loopback dongle> was unshared",
                                     }));
  // There is no 20000 here because local descriptions do not schedule the fold clean-up.
  EXPECT_EQ(a.runner->RunAll(), (std::vector<uint64_t>{3000})) << "the local node's burst prunes once";
  EXPECT_EQ(a.model.prunes, (std::vector<std::string>{a_node}));

  ControllerRig other;
  // The second machine needs a local id of its own, so that A's node is taken as a remote one.
  other.model.AddLocalNode("C", "other desk");
  for (const char* name : {"other_account_shared", "other_account_unshared"}) other.Deliver(Recorded(name));
  EXPECT_EQ(other.model.ActivityTexts(), (std::vector<std::string>{
                                             "device <Loopback dongle> from <fixtures@velmora.test> was shared",
                                             "device <Loopback dongle> from <fixtures@velmora.test> was unshared",
                                         }));
  std::vector<uint64_t> delays = other.runner->RunAll();
  std::sort(delays.begin(), delays.end());
  EXPECT_EQ(delays, (std::vector<uint64_t>{3000, 20000})) << "one pruning and one fold clean-up for the burst";
  // Both accounts see the node under the same id.
  EXPECT_EQ(other.model.prunes, (std::vector<std::string>{a_node}));
}

}  // namespace
}  // namespace tarvo::gui::testing
