// The client model: publication of the node tree, callbacks, online state,
// pending actions, connection statuses and the smaller stores.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/Core/Config/Config.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/model/UrlEncode.h"
#include "gui/windows/usb_tree/testing/TreeForTests.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::gui {
namespace {

using Testing::Parse;

// A model holding the mixed tree, recording its notifications in order.
class ModelTest : public ::testing::Test {
 protected:
  // The tree is stored before the callbacks are added, so its own notification is not recorded and
  // each test starts with an empty log.
  void SetUp() override {
    model_.SetLocalNode(u"L", u"here");
    auto tree = model_.LockNodeTree();
    *tree = Testing::MixedTree();
    model_.StoreNodeTree(tree);
    model_.AddModelChangedCallback("log", [this] { events_ += "model "; });
    model_.AddOnlineChangedCallback("log", [this] { events_ += "online "; });
    model_.AddActivityChangedCallback("log", [this] { events_ += "activity "; });
    model_.AddActionChangedCallback("log", [this](const std::u16string& id) { events_ += "action:" + Utf8(id) + " "; });
    model_.AddDeviceChangedCallback("log", [this](const std::u16string& id) { events_ += "device:" + Utf8(id) + " "; });
  }
  // Copies unit by unit, which is right only for ASCII; the ids used in these tests are ASCII.
  static std::string Utf8(const std::u16string& text) { return std::string(text.begin(), text.end()); }
  // Reads the tree published at the time of the call, so it shows the result of the step just
  // made; null if the device is not there.
  std::shared_ptr<const IBaseDeviceInfo> Device(const std::u16string& id) {
    return ToBaseDeviceInfo(model_.GetNodeTree()->GetDevice(id));
  }
  // Empties the log as it returns it, so the next expectation sees just what happened since.
  std::string TakeEvents() { return std::exchange(events_, ""); }

  CModel model_;
  std::string events_;
};

TEST_F(ModelTest, OnlineStateMoves) {
  // The model starts in neither state, so this first call is a real change. The two "model" events
  // are the republished tree and the clearing of the connect actions, which reports even with none
  // pending.
  model_.SetOnline(false);
  EXPECT_EQ(TakeEvents(), "model model online ") << "unknown to offline: republished, actions cleared, online told";
  EXPECT_TRUE(model_.IsOffline());
  EXPECT_FALSE(model_.GetNodeTree()->GetLocalSubtree()->IsOnline());
  // Repeating the current state must not tell anybody.
  model_.SetOnline(false);
  EXPECT_EQ(TakeEvents(), "");
  model_.SetOnline(true);
  EXPECT_EQ(TakeEvents(), "model online ") << "model-changed before online-changed";
  EXPECT_FALSE(model_.HasRemoteNodes()) << "going online drops the remote nodes";
  EXPECT_TRUE(model_.GetNodeTree()->HasLocalSubtree());
  // Resetting goes back to the unknown state, in which both IsOnline and IsOffline are false.
  model_.ResetNodes();
  EXPECT_FALSE(model_.IsOnline());
  EXPECT_FALSE(model_.IsOffline());
  EXPECT_FALSE(model_.IsLoggedIn());
}

// Callbacks run in the order of their keys: "a-self", "b-new", "log". In the first round "a-self"
// removes itself and adds "b-new", which is reached in that same round before "log". The second
// round has only "b-new" and "log", hence "new model" twice and one call of "a-self".
TEST_F(ModelTest, CallbackThatRemovesItselfWhileCalled) {
  int calls = 0;
  model_.AddModelChangedCallback("a-self", [&] {
    ++calls;
    model_.RemoveModelChangedCallback("a-self");
    model_.AddModelChangedCallback("b-new", [&] { events_ += "new "; });
  });
  model_.NotifyModelChanged();
  model_.NotifyModelChanged();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(TakeEvents(), "new model new model ") << "the walk goes on after the removed key";
  EXPECT_TRUE(model_.HasModelChangedCallback("b-new"));
}

TEST_F(ModelTest, NamesAndCounts) {
  struct Case {
    std::u16string id;
    bool fallback;
    std::u16string name;
  } const kCases[] = {
      {u"", true, u"???"},        {u"", false, u""},         {u"L", false, u"my computer"},
      {u"R", false, u"desk"},     {u"zz", true, u"Node zz"}, {u"zz", false, u""},
  };
  // The fallback flag decides what an unknown node gives: a made-up name such as "Node zz", or an
  // empty text. A known node gives its own name without it.
  for (const Case& c : kCases) EXPECT_EQ(model_.GetNodeName(c.id, c.fallback), c.name) << Utf8(c.id);
  EXPECT_TRUE(model_.IsOwnAccountNode(u"R"));
  EXPECT_FALSE(model_.IsOwnAccountNode(u"O"));
  // The local computer does not count as an own-account node here, although R does.
  EXPECT_FALSE(model_.IsOwnAccountNode(u"L"));
  EXPECT_TRUE(model_.HasOfflineOwnNodeWithoutDevices());

  // Filters 2 and 3 split what filter 1 counts: 3 + 1 = 4 nodes and 9 + 1 = 10 devices.
  struct Count {
    unsigned filter;
    int nodes, devices;
  } const kCounts[] = {{1, 4, 10}, {2, 3, 9}, {3, 1, 1}, {4, 1, 1}};
  for (const Count& c : kCounts) {
    int nodes = 0, devices = 0, all_nodes = 0, all_devices = 0;
    model_.CountNodesAndDevices(c.filter, nodes, devices, all_nodes, all_devices);
    EXPECT_EQ(nodes, c.nodes) << c.filter;
    EXPECT_EQ(devices, c.devices) << c.filter;
    // The totals do not depend on the filter.
    EXPECT_EQ(all_nodes, 4);
    EXPECT_EQ(all_devices, 10);
  }
}

// The rows run in order on one model and build on each other: the first locks l-shared, the third
// can unlock it for that reason, and the fourth then finds it unlocked. A "model" event is
// expected just where the tree is published; the action event comes in each row, failed or not.
// The last two columns are the device's fields after the row.
TEST_F(ModelTest, ActionResultsTable) {
  struct Case {
    const char* what;
    std::u16string device;
    int32_t code;
    bool success;
    const char* events;
    uint8_t access, in_use;
  } const kCases[] = {
      {"lock an unlocked device", u"L|l-shared", CModel::kLock, true, "model action:L|l-shared ", 0, 0},
      {"lock a locked device", u"L|l-unshared", CModel::kLock, true, "action:L|l-unshared ", 0, 0},
      {"unlock it again", u"L|l-shared", CModel::kUnlock, true, "model action:L|l-shared ", 1, 0},
      {"unlock an unlocked device", u"L|l-shared", CModel::kUnlock, true, "action:L|l-shared ", 1, 0},
      {"connect to a device already used", u"R|r-used", CModel::kConnect, true, "action:R|r-used ", 0, 1},
      {"disconnect it", u"R|r-used", CModel::kDisconnectRemote, true, "model action:R|r-used ", 0, 0},
      {"a failed connect", u"R|r-free", CModel::kConnect, false, "action:R|r-free ", 0, 0},
      {"invitation: always republished", u"R|r-free", CModel::kAddInvite, true, "model action:R|r-free ", 0, 0},
      {"deleted invitation: always republished", u"R|r-free", CModel::kDeleteInvite, true, "model action:R|r-free ", 0,
       0},
      {"description: never", u"R|r-free", CModel::kSetDescription, true, "action:R|r-free ", 0, 0},
      {"a device that is gone", u"R|nothing", CModel::kAddInvite, true, "action:R|nothing ", 0, 0},
  };
  for (const Case& c : kCases) {
    model_.SetDeviceAction(c.device, c.code, u"arg");
    EXPECT_EQ(model_.GetDeviceAction(c.device), c.code);
    EXPECT_EQ(model_.GetDeviceActionArgument(c.device), u"arg");
    // Drops the event of SetDeviceAction, leaving those of the completion.
    TakeEvents();
    model_.CompleteDeviceAction(c.device, c.success);
    EXPECT_EQ(TakeEvents(), c.events) << c.what;
    EXPECT_EQ(model_.GetDeviceAction(c.device), 0) << c.what;
    // The row with a missing device has no fields to compare, so its last two columns go unused.
    if (const auto device = Device(c.device)) {
      EXPECT_EQ(device->access, c.access) << c.what;
      EXPECT_EQ(device->inUse, c.in_use) << c.what;
    }
  }
}

// Going online drops the remote nodes, yet actions on R and O can still be set, as they are kept
// by id and need no device in the tree.
TEST_F(ModelTest, GoingOfflineClearsOnlyConnectActions) {
  model_.SetOnline(true);
  model_.SetDeviceAction(u"L|l-shared", CModel::kLock);
  model_.SetDeviceAction(u"R|r-free", CModel::kConnect);
  model_.SetDeviceAction(u"R|r-used", CModel::kAddInvite);
  model_.SetDeviceAction(u"L|l-gone-used", CModel::kDisconnectClient);
  model_.SetDeviceAction(u"O|o-plain", CModel::kDisconnectRemote);
  TakeEvents();
  model_.SetOnline(false);
  // The ids come in sorted order, not in the order they were set. The first "model" is the
  // republished tree, the second closes the clearing of the actions, and "online" comes last.
  EXPECT_EQ(TakeEvents(), "model action:L|l-gone-used action:O|o-plain action:R|r-free model online ");
  for (const std::u16string id : {u"L|l-gone-used", u"O|o-plain", u"R|r-free"}) {
    EXPECT_EQ(model_.GetDeviceAction(id), 0) << Utf8(id);
  }
  EXPECT_EQ(model_.GetDeviceAction(u"L|l-shared"), CModel::kLock);
  EXPECT_EQ(model_.GetDeviceAction(u"R|r-used"), CModel::kAddInvite);
}

// The reports go to one device in turn, so each row starts from what the last one left. The 5
// received in the first row survives the zeros of the second and is reset by the abort in the
// third. The pending kConnect outlives that abort, which names no auto-connect, and falls with the
// fourth, which does.
TEST_F(ModelTest, ConnectionStatusReports) {
  struct Report {
    const char* what;
    const char* status;
    const char* auto_connect;
    double in, out;
    int32_t action;  // pending afterwards
    double kept_in;
    const char* events;
  } const kReports[] = {
      {"the service connects by itself", "connecting", "true", 5, 6, CModel::kConnect, 5,
       "action:R|r-free device:R|r-free "},
      {"figures 0 keep the last ones", "sharing", "", 0, 0, CModel::kConnect, 5, "device:R|r-free "},
      {"aborted without auto-connect keeps the action", "aborted", "", 0, 0, CModel::kConnect, 0,
       "device:R|r-free "},
      {"aborted with auto-connect fails it", "aborted", "true", 0, 0, 0, 0, "action:R|r-free device:R|r-free "},
  };
  for (const Report& r : kReports) {
    model_.SetConnectionStatus("R", "r-free", "c1", r.status, r.auto_connect, r.in, r.out);
    EXPECT_EQ(TakeEvents(), r.events) << r.what;
    EXPECT_EQ(model_.GetDeviceAction(u"R|r-free"), r.action) << r.what;
    SConnectionStatus status;
    // Asserted, as the fields compared next mean nothing without a record.
    ASSERT_TRUE(model_.CopyConnectionStatus(u"R|r-free", status));
    EXPECT_EQ(status.kbytesIn, r.kept_in) << r.what;
    EXPECT_EQ(status.status, r.status) << r.what;
  }
  model_.SetConnectionStatus("R", "", "c1", "done", "true", 1, 1);
  EXPECT_EQ(TakeEvents(), "") << "an empty device id changes nothing";

  // This device starts in use, so the abort has a flag to clear; r-free above was not in use.
  model_.SetConnectionStatus("R", "r-used", "c2", "aborted", "", 0, 0);
  EXPECT_EQ(Device(u"R|r-used")->inUse, 0) << "an aborted connection is no longer in use";
  // Resetting the nodes also forgets the connection statuses.
  model_.ResetNodes();
  EXPECT_FALSE(model_.GetConnectionStatus(u"R|r-free"));
}

TEST_F(ModelTest, ErrorsInvitesAndActivity) {
  model_.AddError(u"R|r-free", u"d1", u"m1");
  // The second error for the same device replaces the first, so "m2" is the message found.
  model_.AddError(u"R|r-free", u"d2", u"m2");
  EXPECT_EQ(ToSpecialInfoError(model_.FindError(u"R|r-free"))->message, u"m2");
  EXPECT_EQ(model_.FindError(u"R|r-free")->GetId(), u"error:R|r-free");
  TakeEvents();
  // Removing an error that does not exist still reports a model change.
  model_.RemoveError(u"unknown");
  EXPECT_EQ(TakeEvents(), "model ");
  model_.AddError(u"gone|x", u"", u"m");
  TakeEvents();
  // The lookup asks the model itself while pruning, which works only because PruneErrors calls it
  // without its lock. R|r-free is in the tree and stays; gone|x is not and goes.
  model_.PruneErrors([&](const std::u16string& id) { return model_.GetNodeTree()->GetDevice(id); });
  EXPECT_EQ(TakeEvents(), "model ");
  EXPECT_FALSE(model_.FindError(u"gone|x"));
  EXPECT_TRUE(model_.FindError(u"R|r-free"));
  // A lookup that finds nothing empties the store.
  model_.PruneErrors([](const std::u16string&) { return nullptr; });
  EXPECT_FALSE(model_.FindError(u"R|r-free"));
  EXPECT_EQ(CModel::MakeErrorKey(u""), u"");

  TakeEvents();
  model_.SetInvitesDevice(u"R|r-free");
  // The repeated call adds no event, so a single "model" is expected.
  model_.SetInvitesDevice(u"R|r-free");
  EXPECT_EQ(TakeEvents(), "model ");
  EXPECT_EQ(model_.GetInvitesInfo()->GetId(), u"invites:R|r-free");
  model_.ClearInvitesDevice();
  EXPECT_FALSE(model_.GetInvitesInfo());

  model_.AddActivity(2, u"connected to service");
  model_.AddActivity(1, u"disconnected from service");
  model_.ClearActivities();
  model_.AddActivity(2, u"again");
  // "model" comes from ClearInvitesDevice; the four "activity" events are two entries, the
  // clearing and one more entry.
  EXPECT_EQ(TakeEvents(), "model activity activity activity activity ");
  const auto entries = model_.GetActivities();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]->GetId(), u"3") << "numbers go on after a clearing";
}

TEST_F(ModelTest, BannerEvents) {
  int told = 0;
  model_.AddBannersChangedCallback("panel", [&] { ++told; });
  // Lists the banners as "id:severity", in the order GetBanners returns them: "a" comes before "b"
  // although the body names "b" first.
  auto ids = [&] {
    std::string text;
    for (const auto& banner : model_.GetBanners()) text += banner.id + ":" + std::to_string(banner.severity) + " ";
    return text;
  };
  struct Case {
    const char* what;
    const char* body;
    const char* banners;
  } const kCases[] = {
      {"a full set", R"({"banners": {"b": {"valid": "true", "severity": 2}, "a": {"valid": true, "severity": "x"}}})",
       "a:0 b:2 "},
      {"partial: one gone", R"({"partial": true, "banners": {"a": {"valid": "false"}}})", "b:2 "},
      {"partial: a text removes its id", R"({"partial": "true", "banners": {"b": "text"}})", ""},
      {"partial: added", R"({"partial": "true", "banners": {"c": {"valid": "true"}}})", "c:0 "},
      {"neither partial nor banners", R"({})", ""},
  };
  // Each body applies to the banners left by the one before. The flags count as set both as a JSON
  // true and as the text "true", and the severity "x" reads as 0. The last body is not partial, so
  // it clears the store.
  for (const Case& c : kCases) {
    const int before = told;
    model_.SetBanners(Parse(c.body));
    EXPECT_EQ(ids(), c.banners) << c.what;
    // One call per body, however many banners it changes, and also when none is left.
    EXPECT_EQ(told, before + 1) << c.what;
  }
  model_.AddBanner({"z", "t", "u", 1});
  model_.CloseBanner("z");
  // Five bodies and AddBanner make 6; CloseBanner adds none.
  EXPECT_EQ(told, 6) << "closing by the user tells nobody";
}

TEST(WebAddressesTest, AddressesAndEncoding) {
  velmora::test::ScopedMachineRoot machine;
  // A fixed base makes the expected addresses independent of the built-in default.
  Core::Config::SetUtf8("gui_site_url", "https://site.test");
  CModel model;
  // "+" and "@" are encoded, while "_", "." and "-" stay. A plain "+" in a query is commonly read
  // as a space, which would change the address.
  EXPECT_EQ(model.GetRegistrationUrl(u"a+b_c.d-e@x.io"), u"https://site.test/registration/?email=a%2Bb_c.d-e%40x.io");
  EXPECT_EQ(model.GetRegistrationUrl(u""), u"https://site.test/registration");
  EXPECT_EQ(model.GetPasswordRecoveryUrl(u"x"), u"https://site.test/recovery/?email=x");
  // No account email is set yet, so no query is added; the same call has one after
  // SetAccountEmail.
  EXPECT_EQ(model.GetAccountUrl(), u"https://site.test/account");
  model.SetAccountEmail("me@x");
  EXPECT_EQ(model.GetAccountUrl(), u"https://site.test/account/?email=me%40x");
  // One UTF-16 unit can give several bytes: U+00E9 is C3 A9 in UTF-8. A space becomes "%20", not
  // "+".
  EXPECT_EQ(UrlEncodeUtf8(u"\u00e9"), u"%C3%A9");
  EXPECT_EQ(UrlEncodeUtf8(u"a b"), u"a%20b");
}

// Writers publish new trees while a reader walks the one it took: the
// reader's tree never changes under it.
TEST_F(ModelTest, AReaderKeepsTheTreeItTook) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Lock and unlock alternate, starting with lock on an unlocked device, so each completion
      // really moves the flag and publishes a tree. Repeating one action would publish just once.
      model_.SetDeviceAction(u"L|l-shared", i % 2 ? CModel::kUnlock : CModel::kLock);
      model_.CompleteDeviceAction(u"L|l-shared", true);
    }
    done = true;
  });
  int walks = 0;
  // The second condition ensures at least one walk even if the writer finishes before the reader
  // starts.
  while (!done || walks == 0) {
    // Holding this pointer keeps the tree alive while the writer replaces the published one.
    const auto tree = model_.GetNodeTree();
    const auto device = ToBaseDeviceInfo(tree->GetDevice(u"L|l-shared"));
    const uint8_t seen = device->access;
    const auto rows = tree->CollectRows(nullptr, 0x101, 0, true);
    // The flag and the device object must be the same after the walk as before it, however many
    // trees were published meanwhile.
    ASSERT_EQ(device->access, seen);
    ASSERT_EQ(tree->GetDevice(u"L|l-shared"), device);
    ++walks;
  }
  // The writer refers to local variables of this test, so it has to end before they do.
  writer.join();
  EXPECT_GT(walks, 0);
}

}  // namespace
}  // namespace tarvo::gui
