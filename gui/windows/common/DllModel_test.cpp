// The client model: link and server state, node trees, invites, filters,
// banners and the connection defaults file.
#include <gtest/gtest.h>

#include "gui/windows/common/testing/JsonForTests.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Core/JsonText/JsonText.h"
#include "gui/windows/common/DllModel.h"
#include "gui/windows/common/NodeTree.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::control {
namespace {

using Testing::ParseJson;
using Testing::Compact;

// Each test starts with a fresh model, plays the service by calling its setters and then checks
// what the getters answer. Node trees are written in the service's short keys and go through
// ConvertNodeTree first, because the model takes only the long ones. The two callbacks record what
// the model announces, so a test can check the order of announcements and the absence of one as
// well as the stored state.
class DllModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.SetStatusChangedCallback([this] { ++status_changes_; });
    // Ids are appended in the order they are told, each followed by a space, so "R L R " shows
    // both the order and the repeat.
    model_.SetNodeChangedCallback([this](const std::string& id) { changed_nodes_ += id + " "; });
  }
  // Linked, logged in, this node "L" of "me@test" with one device.
  void SignedIn() {
    // The id is set before the tree, so both are known when this returns and a remote tree set
    // afterwards is announced at once.
    model_.OnPipeConnected(true);
    model_.SetServerLogged(true);
    model_.SetAccountEmail("me@test");
    model_.SetLocalNode("L", "here");
    model_.SetLocalTree(ConvertNodeTree(ParseJson(
        R"({"nid": "L", "name": "here", "devs": {"d1": {"st": "lok", "invites": [{"invid": "i1", "to": "you@test", "st": "created"}]}}})")));
  }

  CDllModel model_;
  int status_changes_ = 0;
  std::string changed_nodes_;
};

TEST_F(DllModelTest, LinkAndServerStates) {
  EXPECT_EQ(Compact(model_.GetStatusJson()),
            R"({"pipe":"disconnected","serial_driver":"OK","server":"disconnected","usb_driver":"OK"})");
  // Nothing has reported the link yet, so its state is unknown: this call waits up to 300 ms and
  // returns the empty text, while GetStatusJson above answers at once with "disconnected".
  EXPECT_EQ(model_.GetStatusText(), "");
  // The first call counts although the JSON already said "disconnected", since it moves the link
  // from unknown to lost; the second changes nothing.
  model_.OnPipeConnected(false);
  model_.OnPipeConnected(false);
  EXPECT_EQ(status_changes_, 1) << "a repeated loss is one change";
  model_.OnPipeConnected(true);
  model_.SetBroken(true);
  EXPECT_EQ(model_.GetStatusJson()["pipe"].asString(), "broken");
  model_.OnPipeConnected(false);
  model_.OnPipeConnected(true);
  EXPECT_EQ(model_.GetStatusJson()["pipe"].asString(), "connected") << "a new link clears the broken flag";
  // An upgrade stays required through a loss of the sign-in.
  SignedIn();
  model_.SetUpgradeRequired();
  // Taken after SetUpgradeRequired so that the difference below covers the loss of the sign-in
  // alone.
  const int before = status_changes_;
  model_.SetServerLogged(false);
  EXPECT_EQ(model_.GetStatusJson()["server"].asString(), "server_upgrade_required");
  EXPECT_EQ(status_changes_, before + 1);
  // Losing the sign-in keeps the local tree readable and only turns its status to offline.
  EXPECT_EQ(model_.GetNodeJson("L")["status"].asString(), "offline");
}

TEST_F(DllModelTest, TreesInvitesAndAnnouncements) {
  model_.OnPipeConnected(true);
  model_.SetServerLogged(true);
  model_.SetAccountEmail("me@test");
  // Remote lists before the first local tree are kept quiet ...
  model_.SetRemoteTree(ConvertNodeTree(ParseJson(
      R"({"nid": "R", "name": "there", "st": "onl", "devs": {"r1": {"st": "shr", "invites": [{"invid": "i2", "to": "x@test"}]}}})")));
  // The owner's email decides between "my" and "other": this node names a different account than
  // me@test, while R names none and counts as the account's own.
  model_.SetRemoteTree(ConvertNodeTree(ParseJson(R"({"nid": "O", "st": "off", "email": "other@test", "devs": {}})")));
  EXPECT_EQ(changed_nodes_, "");
  // ... and announced with it.
  model_.SetLocalNode("L", "here");
  model_.SetLocalTree(ConvertNodeTree(ParseJson(R"({"nid": "L", "devs": {"d1": {"st": "lok"}, "d2": {"st": "onl"}}})")));
  // The local node comes first, then the held ones in id order, so O precedes R although R was
  // reported earlier.
  EXPECT_EQ(changed_nodes_, "L O R ");
  const Json::Value local = model_.GetNodeJson("L");
  EXPECT_TRUE(local["devices"][0u]["locked"].asBool());
  EXPECT_FALSE(local["devices"][1u]["locked"].asBool());
  EXPECT_FALSE(local["devices"][0u].isMember("access"));
  EXPECT_EQ(Compact(model_.GetNodeJson("gone")), "{}");
  // Were this tree accepted, L would drop from two devices to none.
  model_.SetRemoteTree(ConvertNodeTree(ParseJson(R"({"nid": "L", "devs": {}})")));
  EXPECT_EQ(model_.GetNodeJson("L")["devices"].size(), 2u) << "the local node is never remote";
  // "id_comp" and "id_device" come from where the invite sits in the tree. "from" is the account's
  // email because R names no owner, and "status" is null because the invite has no "st".
  EXPECT_EQ(model_.GetInviteText("i2"),
            R"({"from":"me@test","id_comp":"R","id_device":"r1","status":null,"to":"x@test"})");

  // A filter is one scope word, optionally preceded by a state and a dash. An unknown word, an
  // empty half, a second dash or a state with "local" gives -1 and leaves the output empty.
  struct Case {
    const char* filter;
    int count;
    const char* ids;
  } const kCases[] = {
      {"all", 3, R"(["L","O","R"])"}, {"my", 2, R"(["L","R"])"},        {"remote", 1, R"(["R"])"},
      {"other", 1, R"(["O"])"},      {"online-all", 2, R"(["L","R"])"}, {"offline-other", 1, R"(["O"])"},
      {"online-local", -1, ""},      {"-all", -1, ""},                  {"all-", -1, ""},
      {"a-b-c", -1, ""},             {"", -1, ""},                      {"mine", -1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.filter);
    std::string ids;
    EXPECT_EQ(model_.GetComputersIds(c.filter, &ids), c.count);
    EXPECT_EQ(ids, c.ids);
  }
  std::string invites;
  EXPECT_EQ(model_.GetInvitesIds("all", &invites), 1);
  EXPECT_EQ(model_.GetInvitesIds("online-all", &invites), -1) << "invites take no state";
}

// A node's first sign-in: its id comes with the sign-in, and the service
// lists the account's nodes, this one among them, before it says which id is
// this node's. Announcing those lists then would show this node as remote.
TEST_F(DllModelTest, OwnNodeListedBeforeItsIdIsNeverAnnouncedAsRemote) {
  model_.OnPipeConnected(true);
  // The tree is known here but the id is not, and both are needed before remote nodes are
  // announced.
  model_.SetLocalTree(ConvertNodeTree(ParseJson(R"({"name": "here", "devs": {"d1": {"st": "onl"}}})")));
  model_.SetServerLogged(true);
  model_.SetAccountEmail("me@test");
  model_.SetRemoteTree(ConvertNodeTree(ParseJson(R"({"nid": "L", "name": "here", "st": "onl", "devs": {}})")));
  model_.SetRemoteTree(ConvertNodeTree(ParseJson(R"({"nid": "R", "name": "there", "st": "onl", "devs": {}})")));
  EXPECT_EQ(changed_nodes_, "") << "held back while this node's id is unknown";
  model_.SetLocalNode("0", "here");
  EXPECT_EQ(changed_nodes_, "") << "the service's first node_info names no node yet with \"0\"";

  model_.SetLocalNode("L", "here");
  EXPECT_EQ(changed_nodes_, "R ") << "the held remote nodes, without this one";
  model_.SetLocalTree(ConvertNodeTree(ParseJson(R"({"nid": "L", "name": "here", "devs": {"d1": {"st": "onl"}}})")));
  EXPECT_EQ(changed_nodes_, "R L ");
  EXPECT_EQ(model_.GetNodeJson("L")["local"], true);
  std::string ids;
  // L was stored from the remote list before its id was known, yet it must not be listed as remote
  // now.
  EXPECT_EQ(model_.GetComputersIds("remote", &ids), 1);
  EXPECT_EQ(ids, R"(["R"])");

  // Setting the same id again releases nothing, since remote nodes were already being announced;
  // the last "R " comes from the tree update alone.
  model_.SetLocalNode("L", "here");
  model_.SetRemoteTree(ConvertNodeTree(ParseJson(R"({"nid": "R", "name": "there", "st": "off", "devs": {}})")));
  EXPECT_EQ(changed_nodes_, "R L R ") << "once known, nothing is held back or told twice";
}

TEST_F(DllModelTest, ConnectionsOfADevice) {
  SignedIn();
  // A connection is ours when its "nid_client" equals the local id L, so on device "two" c2 is
  // passed over for c3.
  model_.SetRemoteTree(ConvertNodeTree(ParseJson(R"({"nid": "R", "devs": {
      "one": {"conn": [{"cid": "c1", "nid_client": "L"}]},
      "two": {"conn": [{"cid": "c2", "nid_client": "X"}, {"cid": "c3", "nid_client": "L"}]},
      "none": {}}})")));
  EXPECT_EQ(model_.GetConnectionId("R", "one"), "c1");
  EXPECT_EQ(model_.GetConnectionId("R", "two"), "c3") << "of several, this computer's own";
  EXPECT_EQ(model_.GetConnectionId("R", "none"), "");
  EXPECT_TRUE(model_.IsConnectedByUs("R", "one"));
  EXPECT_FALSE(model_.IsConnectedByUs("R", "none"));
  model_.ResetIfLocal("R");
  EXPECT_EQ(model_.GetLocalNodeId(), "L");
  model_.ResetIfLocal("L");
  EXPECT_EQ(model_.GetLocalNodeId(), "");
}

TEST_F(DllModelTest, BannersMergeAndReplace) {
  EXPECT_EQ(Compact(model_.UpdateBanners(ParseJson(R"({"partial": true, "banners": {"a": {"text": "1"}}})"))),
            R"({"a":{"text":"1"}})");
  // The text "true" works like the boolean. The empty result shows it: a replace would have
  // returned "a" again, while a merge returns only what changed.
  EXPECT_EQ(Compact(model_.UpdateBanners(ParseJson(R"({"partial": "true", "banners": {"a": {"text": "1"}}})"))), "{}");
  EXPECT_EQ(Compact(model_.UpdateBanners(ParseJson(R"({"banners": {"b": {"text": "2"}}})"))),
            R"({"a":{"text":"1","valid":"false"},"b":{"text":"2"}})");
  // A null value acts as a replace with no banners. "a" is missing because a gone banner is
  // reported once and then dropped.
  EXPECT_EQ(Compact(model_.UpdateBanners(Json::Value())), R"({"b":{"text":"2","valid":"false"}})");
}

class DefaultsFileTest : public ::testing::Test {
 protected:
  std::string Read() {
    std::ifstream file(CDllModel::DefaultsFilePath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Creates the folder first, because ofstream does not. The temporary stream closes at the end of
  // its statement, so the text is in the file before the model reads it.
  void Write(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(CDllModel::DefaultsFilePath()).parent_path());
    std::ofstream(CDllModel::DefaultsFilePath()) << text;
  }

  // Declared before the model, so it is set up first and torn down last.
  velmora::test::ScopedMachineRoot machine_;
  CDllModel model_;
};

TEST_F(DefaultsFileTest, NoFileGivesTheDefaultsAndAMergeWritesThem) {
  EXPECT_EQ(model_.GetDefaultConnectParams(), R"({"compress":"bestspeed","reconnect":"true"})");
  EXPECT_EQ(model_.GetDefaultCompress(), "bestspeed");
  EXPECT_EQ(model_.GetDefaultReconnect(), "true");
  std::filesystem::create_directories(std::filesystem::path(CDllModel::DefaultsFilePath()).parent_path());
  ASSERT_TRUE(model_.SetDefaultConnectParams(R"({"reconnect": "false"})"));
  const Json::Value written = ParseJson(Read());
  EXPECT_EQ(Compact(written), R"({"compress":"bestspeed","reconnect":"false"})");
  EXPECT_FALSE(std::filesystem::exists(CDllModel::DefaultsFilePath() + ".tmp"));
  // Valid JSON that is not an object is refused just like text that does not parse, and the file
  // keeps its content.
  EXPECT_FALSE(model_.SetDefaultConnectParams("[1]"));
  EXPECT_FALSE(model_.SetDefaultConnectParams("not json"));
  EXPECT_EQ(Compact(ParseJson(Read())), R"({"compress":"bestspeed","reconnect":"false"})");
}

TEST_F(DefaultsFileTest, OtherMembersStayAndReadingChangesNothing) {
  Write(R"({"compress": "zlib", "extra": 5})");
  EXPECT_EQ(Compact(ParseJson(model_.GetDefaultConnectParams())), R"({"compress":"zlib","extra":5,"reconnect":"true"})");
  EXPECT_EQ(Read(), R"({"compress": "zlib", "extra": 5})");
  // With a readable file the merge adds only the given values: the "reconnect" default that reads
  // fill in is not written. Only a missing or damaged file is started from the full defaults.
  ASSERT_TRUE(model_.SetDefaultConnectParams(R"({"compress": "no"})"));
  EXPECT_EQ(Compact(ParseJson(Read())), R"({"compress":"no","extra":5})");
}

// A damaged file is never half-read: the defaults answer, and the next merge
// keeps the damaged file aside and writes a whole new one.
TEST_F(DefaultsFileTest, DamagedFileIsSetAsideAndReplaced) {
  // Cut off inside the second key, so the "zlib" pair is still intact; it must be ignored all the
  // same, both by the read and by the merge below.
  Write(R"({"compress": "zlib", "reconn)");
  EXPECT_EQ(model_.GetDefaultCompress(), "bestspeed");
  ASSERT_TRUE(model_.SetDefaultConnectParams(R"({"reconnect": "false"})"));
  EXPECT_EQ(Compact(ParseJson(Read())), R"({"compress":"bestspeed","reconnect":"false"})");
  std::ifstream aside(CDllModel::DefaultsFilePath() + ".damaged");
  std::stringstream kept;
  kept << aside.rdbuf();
  EXPECT_EQ(kept.str(), R"({"compress": "zlib", "reconn)");
}

}  // namespace
}  // namespace tarvo::control
