// The invitations row, the share dialog's address list and the activity
// list: what they show and refuse, with and without windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/Core/Tools.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/list/ListActivity.h"
#include "gui/windows/list/ListInvites.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/list/VirtualKeys.h"
#include "gui/windows/list/items/InvitesContent.h"
#include "gui/windows/list/items/ItemActivity.h"
#include "gui/windows/list/items/ItemEmail.h"
#include "gui/windows/list/items/ItemInvites.h"
#include "gui/windows/list/testing/FakeListController.h"
#include "gui/windows/testing/AtScreenScale.h"
#include "gui/windows/usb_tree/testing/TreeForTests.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/testing/VirtualInput.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/OwnerDrawButton.h"
#include "platform/ui/window/MessageLoop.h"

namespace tarvo::gui {
namespace {

using namespace platform::ui;
using namespace std::chrono_literals;

std::string Utf8(const std::u16string& text) { return Core::Tools::Utf16StringToUtf8(text); }

// A local device "L|d" (access as given) with invitations and connections,
// beside the own online computer "R" named "desk".
void StoreSharedDevice(CModel& model, bool access, const std::string& extra_devices_json = "") {
  model.SetLocalNode(u"L", u"here");
  model.SetAccountEmail("me@velmora.test");
  auto tree = model.LockNodeTree();
  *tree = CNodeTree();
  // Each entry stands for one situation: ann accepted and connected once, through a redirector;
  // bob rejected; cid rejected but still connected; dee pending with two connections; and a fifth
  // connection without an address, from the own computer R. `access` is written reversed, as
  // "locked". `extra_devices_json` lands right behind the first device in the same array, so a
  // text that is not empty must begin with a comma.
  tree->SetLocalSubtree(BuildLocalSubtree(Testing::Parse(R"({"id_comp": "L", "comp_name": "here", "devices": [
      {"id_device": "d", "name": "Dongle", "kind": "usbdevice", "status": "created", "shared": true, "locked": )" +
      std::string(access ? "false" : "true") + R"(, "invites": [
        {"id_invite": "1", "email": "ann@x.io", "status": "accepted"},
        {"id_invite": "2", "email": "bob@x.io", "status": "deleted"},
        {"id_invite": "3", "email": "cid@x.io", "status": "deleted"},
        {"id_invite": "4", "email": "dee@x.io", "status": "created"}],
       "connect_info": [
        {"id_connection": "c1", "email_client": "ann@x.io", "id_comp_client": "A1", "status": "done", "id_redirector": "r"},
        {"id_connection": "c2", "email_client": "cid@x.io", "id_comp_client": "C1", "status": "done"},
        {"id_connection": "c3", "email_client": "dee@x.io", "id_comp_client": "D1", "status": "done"},
        {"id_connection": "c4", "email_client": "dee@x.io", "id_comp_client": "D2", "status": "done"},
        {"id_connection": "c5", "id_comp_client": "R", "status": "done", "is_udp": "true"}]})" +
      extra_devices_json + "]}")));
  tree->UpdateRemoteSubtree(
      BuildRemoteSubtree(Testing::Parse(R"({"id_comp": "R", "comp_name": "desk", "status": "online"})"), u"L"));
  model.StoreNodeTree(tree);
}

// The summary counts raw entries, four invitations and five connections, whereas the lines are
// grouped: dee's two connections share one line, and the own computer, which has no invitation,
// gets a line at the end. So 4 invitations and 1 own computer make 5 lines.
TEST(InvitesContentTest, LinesOfASharedDevice) {
  CModel model;
  StoreSharedDevice(model, true);
  const InvitesContent content = BuildInvitesContent(model, u"L|d");
  ASSERT_TRUE(content.found);
  EXPECT_EQ(Utf8(content.summary), "4 invited, 5 online") << "all invitations and connections, whatever their state";
  struct Line {
    const char* name;
    unsigned image;
    const char* status;
  } const kLines[] = {
      {"ann@x.io", 1126, "[R] Connected"},      {"bob@x.io", 1125, "Rejected"},
      {"cid@x.io", 1126, "Rejected"},           {"dee@x.io", 1126, "2 nodes connected"},
      {"You from 'desk'", 1126, "[U] Connected"},
  };
  // Must stop here on a mismatch, since the loop indexes `lines` by the table and would read past
  // the end of a shorter list.
  ASSERT_EQ(content.lines.size(), std::size(kLines));
  for (size_t i = 0; i < std::size(kLines); ++i) {
    EXPECT_EQ(Utf8(content.lines[i].name), kLines[i].name);
    EXPECT_EQ(content.lines[i].image, kLines[i].image) << kLines[i].name;
    EXPECT_EQ(Utf8(content.lines[i].status), kLines[i].status) << kLines[i].name;
  }
  EXPECT_EQ(content.lines[1].name_color, 0xABABABu) << "a rejected invitation is grey";
  EXPECT_EQ(content.buttons, (std::vector<int>{kStopSharing}));
}

// Takes one device without invitations or connections through both access states. The address line
// is present in both and only its enabling follows access, while the button set changes: with
// access there is just the stop button, without it the start and remove buttons.
TEST(InvitesContentTest, NoConnectionsYet) {
  CModel model;
  model.SetLocalNode(u"L", u"here");
  for (const bool access : {true, false}) {
    auto tree = model.LockNodeTree();
    tree->SetLocalSubtree(BuildLocalSubtree(Testing::Parse(std::string(R"({"id_comp": "L", "devices": [
        {"id_device": "d", "kind": "usbdevice", "status": "created", "locked": )") + (access ? "false" : "true") +
                                                           "}]}")));
    model.StoreNodeTree(tree);
    const InvitesContent content = BuildInvitesContent(model, u"L|d");
    ASSERT_TRUE(content.has_empty_line);
    EXPECT_EQ(Utf8(content.empty_line.name), "No connections yet");
    EXPECT_EQ(content.empty_line.image, 1127u);
    EXPECT_TRUE(content.email_line);
    EXPECT_EQ(content.email_enabled, access);
    const std::vector<int> buttons = access ? std::vector<int>{kStopSharing} : std::vector<int>{kStartSharing, kRemoveFromList};
    EXPECT_EQ(content.buttons, buttons);
  }
}

// Over the five lines each item depends on one thing: disconnect needs a connection, resend needs
// a rejected invitation, and remove needs an invitation of whatever status. cid meets all three;
// the own computer has a connection but no invitation, so only disconnect is left.
TEST(InvitesContentTest, LineMenuEnabledItems) {
  CModel model;
  StoreSharedDevice(model, true);
  const InvitesContent content = BuildInvitesContent(model, u"L|d");
  const auto device = ToBaseDeviceInfo(model.GetNodeTree()->GetDevice(u"L|d"));
  struct Case {
    const char* line;
    bool disconnect, resend, remove;
  } const kCases[] = {
      {"ann@x.io: accepted, connected", true, false, true},
      {"bob@x.io: deleted, no connection", false, true, true},
      {"cid@x.io: deleted, still connected", true, true, true},
      {"dee@x.io: created, connected twice", true, false, true},
      {"own computer, connected", true, false, false},
  };
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const LineMenu menu = MenuForLine(*device, content.lines[n]);
    EXPECT_EQ(menu.disconnect, kCases[n].disconnect) << kCases[n].line;
    EXPECT_EQ(menu.resend, kCases[n].resend) << kCases[n].line;
    EXPECT_EQ(menu.remove, kCases[n].remove) << kCases[n].line;
  }
}

// A result of 0 means the address may be invited, otherwise it is the string id of the refusal.
// Letter case counts: "Ann" passes although "ann" is in the list. The account's own address is
// refused without being in that list.
TEST(InvitesContentTest, SendInviteChecks) {
  struct Case {
    const char* address;
    int refusal;
  } const kCases[] = {
      {"not an address", IDS_ERR_WRONG_EMAIL},
      {"me@velmora.test", IDS_ERR_INVITE_TO_MYSELF},
      {"ann@x.io", IDS_INVITE_DUPLICATE_SENT},
      {"Ann@x.io", 0},
      {"new@x.io", 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CheckInviteAddress(c.address, u"me@velmora.test", {"ann@x.io", "bob@x.io"}), c.refusal) << c.address;
  }
}

// Puts a scroll window into a real frame and hands the tests a recording controller. The lists are
// locals of the tests, so they are destroyed before TearDown closes the frame and before the
// fixture's controller and its model go.
class ListsWindowTest : public platform::ui::testing::WindowTest {
 protected:
  void SetUp() override {
    // At the screen scale of the test (100 % unless it runs at its scales).
    WindowTest::SetUp();
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
    // The list 10 in from the frame's corner, its size scaled.
    const CSize list = ScaledSize(500, 500);
    // The 20 leaves 10 on each side and is not scaled: at 100 % the frame is 520 wide for a list
    // of 500, at 150 % it is 770 for 750. A failed assertion in SetUp skips the test body.
    ASSERT_TRUE(frame_.Create(nullptr, {0, 0, list.cx + 20, list.cy + 20}, style::kVisible, u"Lists"));
    window_.SetRect(Rect::FromOriginSize({10, 10}, list));
    ASSERT_TRUE(window_.Create(&frame_));
  }
  void TearDown() override {
    frame_.DestroyWindow();
    WindowTest::TearDown();
  }
  static void Pump() {
    // The condition never holds, so this takes the full 50 ms and lets posted messages run. A wait
    // for a definite event calls PumpUntil directly with a limit of 5 s and ends as soon as it
    // happens.
    MessageLoop::PumpUntil([] { return false; }, 50ms);
  }
  void Screenshot(const std::string& name) {
    Pump();
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    frame_.PrintToImage()->SavePng(std::filesystem::path(VELMORA_SCREENSHOT_DIR) / (name + ".png"));
  }
  // `list` showing the invitations row of the shared device "L|d".
  CItemInvites* ShowInvitesRow(CListDevices& list, Testing::FakeListController& controller) {
    StoreSharedDevice(controller.model, true);
    window_.SetList(&list);
    list.Attach(&controller, "CListDevices");
    // The model has to know the device before Rebuild, which creates the invitations row from it.
    // The cast gives null when that row is missing, so callers check the result.
    controller.model.SetInvitesDevice(u"L|d");
    list.Rebuild();
    return dynamic_cast<CItemInvites*>(list.FindRow(u"invites:L|d"));
  }
  static std::string Ids(IList& list) {
    std::string text;
    for (const DeviceInfoPtr& info : list.GetInfos()) text += "[" + Utf8(info->GetId()) + "]";
    return text;
  }

  Testing::FakeListController controller_;
  Wnd frame_;
  CListScrollWindow window_;
};

// The cases whose screenshots show the rows, at each scale of the screenshots.
using ListsWindowTestAtScale = gui_testing::AtScreenScale<ListsWindowTest>;
INSTANTIATE_TEST_SUITE_P(Scales, ListsWindowTestAtScale, gui_testing::ScreenshotScales());

TEST_P(ListsWindowTestAtScale, InvitesRowUnderItsDevice) {
  StoreSharedDevice(controller_.model, true);
  CListDevices list(0, 0xF9F9F9);
  window_.SetList(&list);
  list.Attach(&controller_, "CListDevices");
  controller_.model.AddError(u"L|d", u"", u"The description could not be set.");
  controller_.model.SetInvitesDevice(u"L|d");
  list.Rebuild();
  EXPECT_EQ(Ids(list), "[L][error:L|d][L|d][invites:L|d][R]") << "error above, invitations below the device";
  auto* row = dynamic_cast<CItemInvites*>(list.FindRow(u"invites:L|d"));
  ASSERT_TRUE(row);
  Screenshot(AtThisScale("row-invites"));

  // The line menu of the rejected but still connected invitation.
  const auto menu = row->MakeLineMenu(2);
  // A command id is the first id of its kind plus the index of the line, so cid at index 2 answers
  // to kMenuRemoveFirst + 2. RemovingAnAcceptedInvitationAsksFirst sends the same sums back to the
  // row.
  EXPECT_TRUE(menu->IsEnabled(kMenuDisconnectFirst + 2));
  EXPECT_TRUE(menu->IsEnabled(kMenuResendFirst + 2));
  EXPECT_TRUE(menu->IsEnabled(kMenuRemoveFirst + 2));
  const auto own = row->MakeLineMenu(4);
  EXPECT_TRUE(own->IsEnabled(kMenuDisconnectFirst + 4));
  EXPECT_FALSE(own->IsEnabled(kMenuResendFirst + 4));
  EXPECT_FALSE(own->IsEnabled(kMenuRemoveFirst + 4));

  // A duplicate is refused; a new address is sent and kept until listed.
  row->EmailEdit().SetText(u"dee@x.io");
  row->SendInvite();
  EXPECT_EQ(Utf8(row->Refusal()), "Invite to <dee@x.io> has already been sent and is pending to be accepted.");
  EXPECT_TRUE(controller_.calls.empty());
  row->EmailEdit().SetText(u"eve@x.io");
  row->SendInvite();
  EXPECT_EQ(controller_.calls, (std::vector<std::string>{"AddInvite L|d eve@x.io"}));
  // The fake only records the call, so eve never appears among the invitations of the model, and
  // the refresh must leave the typed address in the box.
  row->UpdateContent();
  EXPECT_EQ(Utf8(row->EmailEdit().GetText()), "eve@x.io");

  // While an action is pending the bar is disabled.
  controller_.model.SetDeviceAction(u"L|d", CModel::kLock);
  row->RefreshButtons();
  ASSERT_EQ(row->BarButtons().size(), 1u);
  EXPECT_FALSE(row->BarButtons()[0]->IsWindowEnabled());
  list.DetachModel();
}

// A click on a bar button whose command makes the row rebuild its buttons
// (as a refresh of the list does) frees the clicked button only once its
// click is over.
TEST_F(ListsWindowTest, BarCommandRunsAfterTheClick) {
  // Mimics a refresh that arrives while the command is still running: the call is recorded first,
  // then the row rebuilds its content. `row` is null until the list has made the row, and a call
  // before that only records.
  struct RebuildingController : Testing::FakeListController {
    CItemInvites* row = nullptr;
    bool LockDevice(const std::u16string& device_id, bool share, bool flag) override {
      const bool sent = FakeListController::LockDevice(device_id, share, flag);
      if (row) row->UpdateContent();
      return sent;
    }
  } controller;
  CListDevices list(0, 0xF9F9F9);
  controller.row = ShowInvitesRow(list, controller);
  ASSERT_TRUE(controller.row);
  ASSERT_FALSE(controller.row->BarButtons().empty());
  Wnd& button = *controller.row->BarButtons()[0];
  // SendMessage returns only after the button has handled the message, so anything run inside the
  // click would already be in `calls` at the check below. The command arrives once the loop is
  // pumped; after that `button` may refer to a freed window.
  button.SendMessage(msg::kLButtonDown, 0, 0);
  button.SendMessage(msg::kLButtonUp, 0, 0);
  EXPECT_TRUE(controller.calls.empty()) << "nothing runs inside the click";
  EXPECT_TRUE(MessageLoop::PumpUntil([&] { return !controller.calls.empty(); }, 5s));
  list.DetachModel();
}

// The list refreshes whenever the service reports something, also while a
// person holds the pointer down on a bar button: the release still clicks
// the button it was pressed on (real pointer events, as a person's).
TEST_F(ListsWindowTest, ClickOnABarButtonOutlivesARefreshUnderThePress) {
  CListDevices list(0, 0xF9F9F9);
  CItemInvites* row = ShowInvitesRow(list, controller_);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->BarButtons().size(), 1u);
  auto* button = dynamic_cast<OwnerDrawButton*>(row->BarButtons()[0]);
  ASSERT_TRUE(button);
  const Point centre{button->GetClientRect().Width() / 2, button->GetClientRect().Height() / 2};
  platform::ui::testing::VirtualInput input;
  // Starts in the margin outside the list, so the next move really enters the button.
  input.MoveTo(frame_, {5, 5});
  input.MoveTo(*button, centre);
  // Input takes effect only as the loop runs, so each step waits for the state it causes: hot
  // before the press, selected before the refresh. Without the second wait the rebuild could come
  // before the press and prove nothing.
  ASSERT_TRUE(MessageLoop::PumpUntil([&] { return button->State().hot; }, 5s));
  input.LeftDown();
  ASSERT_TRUE(MessageLoop::PumpUntil([&] { return button->State().selected; }, 5s));

  list.Rebuild();
  ASSERT_EQ(row->BarButtons().size(), 1u);
  EXPECT_EQ(row->BarButtons()[0], button) << "the pressed button is the one shown after the refresh";
  input.LeftUp();
  EXPECT_TRUE(MessageLoop::PumpUntil([&] { return !controller_.calls.empty(); }, 5s)) << "the click was lost";
  EXPECT_EQ(controller_.calls, (std::vector<std::string>{"LockDevice L|d lock 1"}));
  list.DetachModel();
}

// "Remove from list" of a line: an accepted invitation is somebody's
// access and goes only once the user confirms it in a box asked from the
// modal queue; any other invitation goes at once.
TEST_F(ListsWindowTest, RemovingAnAcceptedInvitationAsksFirst) {
  // `answer` is what the fake returns if a box comes up. The rejected and pending lines get
  // kCancel and are deleted all the same, which shows that no answer was awaited. The line indices
  // hold from case to case because the fake records a deletion without taking the invitation out
  // of the model.
  struct Case {
    const char* what;
    size_t line;
    int answer;
    std::vector<std::string> calls;
  } const kCases[] = {
      {"accepted, confirmed", 0, id::kOk,
       {"MessageBox Delete invite: Invite to <ann@x.io> will be deleted.", "DeleteInvite L|d 1"}},
      {"accepted, cancelled", 0, id::kCancel, {"MessageBox Delete invite: Invite to <ann@x.io> will be deleted."}},
      {"rejected", 1, id::kCancel, {"DeleteInvite L|d 2"}},
      {"pending", 3, id::kCancel, {"DeleteInvite L|d 4"}},
  };
  CListDevices list(0, 0xF9F9F9);
  CItemInvites* row = ShowInvitesRow(list, controller_);
  ASSERT_TRUE(row);
  for (const Case& c : kCases) {
    controller_.calls.clear();
    controller_.message_box_answer = c.answer;
    row->SendMessage(msg::kCommand, kMenuRemoveFirst + c.line, 0);
    Pump();
    // The question waits in the task queue and not in the message loop, so pumping alone would not
    // bring it up; several turns also let a task queued by an earlier one run.
    for (int turn = 0; turn < 4; ++turn) controller_.tasks->ProcessTasks(1);
    EXPECT_EQ(controller_.calls, c.calls) << c.what;
  }
  list.DetachModel();
}

// The keys typed into the address boxes: Enter sends (or adds) what was
// typed, as the box's button does; Escape closes the invitations row. The
// keys take the way a key pressed in the box takes, through its row.
TEST_F(ListsWindowTest, EnterAndEscapeInTheAddressBoxes) {
  CListDevices devices(0, 0xF9F9F9);
  CItemInvites* row = ShowInvitesRow(devices, controller_);
  ASSERT_TRUE(row);
  row->EmailEdit().SetText(u"eve@x.io");
  EXPECT_TRUE(row->EmailEdit().OfferKeyDown(vk::kReturn)) << "the row takes Enter";
  Pump();
  EXPECT_EQ(controller_.calls, (std::vector<std::string>{"AddInvite L|d eve@x.io"}));
  EXPECT_TRUE(row->EmailEdit().OfferKeyDown(vk::kEscape)) << "the row takes Escape";
  Pump();
  EXPECT_EQ(controller_.calls, (std::vector<std::string>{"AddInvite L|d eve@x.io", "HideInvitesList"}));
  devices.DetachModel();

  const DeviceInfoPtr device = controller_.model.GetNodeTree()->GetDevice(u"L|d");
  CListInvites invites(device, 0xFFFFFF);
  window_.SetList(&invites);
  invites.Attach(&controller_, "ShareDialogInvites");
  ASSERT_TRUE(invites.EntryRow());
  invites.EntryRow()->Edit().SetText(u"eve@x.io");
  EXPECT_TRUE(invites.EntryRow()->Edit().OfferKeyDown(vk::kReturn)) << "the entry row takes Enter";
  // Here Enter puts the address at the end of the list. The leading "[]" belongs to the entry row,
  // whose id is empty.
  EXPECT_EQ(Ids(invites), "[][ann@x.io][bob@x.io][cid@x.io][dee@x.io][eve@x.io]");
}

TEST_F(ListsWindowTest, InvitesListNeverListsAnAddressTwice) {
  StoreSharedDevice(controller_.model, true);
  const DeviceInfoPtr device = controller_.model.GetNodeTree()->GetDevice(u"L|d");
  CListInvites list(device, 0xFFFFFF);
  window_.SetList(&list);
  list.Attach(&controller_, "ShareDialogInvites");
  EXPECT_EQ(Ids(list), "[][ann@x.io][bob@x.io][cid@x.io][dee@x.io]");
  list.SetEnabled(false);
  list.SetEnabled(true);
  EXPECT_EQ(Ids(list), "[][ann@x.io][bob@x.io][cid@x.io][dee@x.io]") << "a rebuild lists the invitations once";

  CItemEmail* entry = list.EntryRow();
  ASSERT_TRUE(entry);
  entry->Edit().SetText(u"bob@x.io");
  // CanLeave does more than answer: it checks the typed address, sets the refusal, and on success
  // adds the address to the list, as the step with "Bob" below shows.
  EXPECT_FALSE(entry->CanLeave());
  EXPECT_EQ(Utf8(entry->Refusal()), "Invite to <bob@x.io> has already been sent and is pending to be accepted.");
  entry->Edit().SetText(u"me@velmora.test");
  EXPECT_FALSE(list.ApplyEditedName(false, u"", 0, u""));
  entry->Edit().SetText(u"Bob@x.io");
  EXPECT_TRUE(entry->CanLeave()) << "the comparison is exact";
  EXPECT_EQ(Ids(list), "[][ann@x.io][bob@x.io][cid@x.io][dee@x.io][Bob@x.io]");
  // Asked for again, since adding an address may have replaced the row behind `entry`.
  ASSERT_TRUE(list.EntryRow());
  EXPECT_EQ(Utf8(list.EntryRow()->Edit().GetText()), "") << "the entry row is empty again";
  list.SetEnabled(true);
  EXPECT_EQ(Ids(list), "[][ann@x.io][bob@x.io][cid@x.io][dee@x.io][Bob@x.io]");
  Screenshot("row-email");

  // A new info object with the same address is enough: the row is found by id, not by pointer.
  list.RemoveRow(std::make_shared<CSpecialInfoEmail>(u"cid@x.io"));
  EXPECT_EQ(Ids(list), "[][ann@x.io][bob@x.io][dee@x.io][Bob@x.io]");
}

TEST_F(ListsWindowTest, ActivityList) {
  CListActivity list(0xF1F1F1);
  window_.SetList(&list);
  list.Attach(&controller_, "CListActivity");
  EXPECT_EQ(Ids(list), "");
  ASSERT_TRUE(dynamic_cast<CItemEmptyActivity*>(list.GetLastRow()));
  Screenshot("row-empty-activity");
  controller_.model.AddActivity(2, u"connected to service");
  controller_.model.AddActivity(1, u"disconnected from server, and this text is long enough to wrap in its column");
  controller_.tasks->ProcessTasks(10);
  EXPECT_EQ(Ids(list), "[1][2]");
  ASSERT_TRUE(dynamic_cast<CItemFillerSolid*>(list.GetLastRow()));
  // A long entry grows by its wrapped lines only, never to a word a line.
  std::map<std::u16string, int> heights;
  // Rows are children of the plate, which is itself a child of the scroll window, hence two
  // levels. Fillers fail the cast, and hidden entries are left out.
  for (Wnd* plate : window_.Children()) {
    for (Wnd* row : plate->Children()) {
      auto* entry = dynamic_cast<CItemActivity*>(row);
      if (entry && entry->Exists() && entry->IsWindowVisible()) heights[entry->GetId()] = row->GetClientRect().Height();
    }
  }
  // Has to come first: operator[] would insert 0 for a missing "2", and the comparison would pass.
  // The limit is in whole pixels: a height of 41 gives a limit of 61.
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_LT(heights[u"2"], heights[u"1"] * 3 / 2) << heights[u"2"] << " against " << heights[u"1"];
  list.ShowContextMenu();
  EXPECT_EQ(controller_.calls.back(), "ShowPopupMenu 345");
  // A real right click on the first entry opens the same menu.
  controller_.calls.clear();
  Pump();
  platform::ui::testing::VirtualInput input;
  input.MoveTo(window_, {20, 10});
  input.RightClick();
  ASSERT_TRUE(MessageLoop::PumpUntil([&] { return !controller_.calls.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(controller_.calls.back(), "ShowPopupMenu 345");
  Screenshot("row-activity");
}

// Keys pressed after a click on an entry scroll the activity list: its
// entries take no selection, so the arrows move it a line.
TEST_F(ListsWindowTest, KeysScrollTheActivityList) {
  CListActivity list(0xF1F1F1);
  window_.SetList(&list);
  list.Attach(&controller_, "CListActivity");
  for (int i = 0; i < 30; ++i) controller_.model.AddActivity(2, u"entry " + std::u16string(1, char16_t(u'a' + i % 26)));
  controller_.tasks->ProcessTasks(10);
  Pump();
  const int page = window_.GetPage().cy;
  // The largest scroll position: content 1500 high in a view of 500 ends at 1000.
  const int end = window_.GetContentSize().cy - page;
  // If the end were nearer, Down after Page Down would stop at it and miss the position expected
  // below.
  ASSERT_GT(end, page + CListScrollWindow::kLineStep);
  platform::ui::testing::VirtualInput input;
  input.MoveTo(window_, {20, 10});
  input.LeftDown();
  input.LeftUp();
  // The positions build on one another, so the order of the entries matters: Down starts from
  // where Page Down ended, and Page Up returns to 0 because Up took the line step back.
  const struct {
    const char* what;
    unsigned key;
    int position;
  } kKeys[] = {
      {"Page Down", 0x22, page},
      {"Down", 0x28, page + CListScrollWindow::kLineStep},
      {"Up", 0x26, page},
      {"Page Up", 0x21, 0},
      {"End", 0x23, end},
      {"Home", 0x24, 0},
  };
  for (const auto& k : kKeys) {
    input.Key(k.key);
    EXPECT_TRUE(MessageLoop::PumpUntil([&] { return window_.GetScrollPosition().y == k.position; }, 5s))
        << k.what << ": at " << window_.GetScrollPosition().y << ", not " << k.position;
  }
}

}  // namespace
}  // namespace tarvo::gui
