// The share dialog: the differences Share sends (as a table, and through
// the dialog on the test's own display after a lock), the unchanged name
// that never becomes the description, the two steps, "Show more", the
// unplugged device, Enter while the button is disabled, the keys of the
// address box and its text across model changes, and screenshots.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/Core/Tools.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/list/IItem.h"
#include "gui/windows/list/items/ItemEmail.h"
#include "gui/windows/list/testing/FakeListController.h"
#include "gui/windows/login/ShareDialog.h"
#include "gui/windows/testing/AtScreenScale.h"
#include "gui/windows/usb_tree/NodeSubtree.h"
#include "gui/windows/usb_tree/testing/TreeForTests.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"

namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using tarvo::gui::CSpecialInfoEmail;
using tarvo::gui::CUsbInfo;
using tarvo::gui::DeviceInfoPtr;

// Ids and names are UTF-16 while the call records are byte strings; converting here lets the
// expectations be plain literals that gtest prints readably.
std::string Utf8(const std::u16string& text) { return tarvo::Core::Tools::Utf16StringToUtf8(text); }

// The cases share one device and one filled text, "Dongle", so a description is expected only
// where the name differs from that. The emptied name expects an engaged optional holding an empty
// string, which is not the same as nullopt: emptying the field is a change to send, leaving it
// alone is not.
TEST(ShareChangesTest, AddsWithdrawsAndDescribesOnlyWhatChanged) {
  CUsbInfo device;
  // Keyed by invitation id, each with its address and status. The ids are chosen so that address
  // order and id order differ: by exact text "Case@x" < "keep@x" < "old@x", as capitals sort
  // before small letters, so withdrawing everything gives 14, 12, 11 and not 11, 12, 14. The entry
  // with an empty id has nothing to withdraw it by and must not show up in `remove`.
  device.invites = {{"11", {"old@x", "created"}}, {"12", {"keep@x", "accepted"}}, {"", {"noid@x", "created"}},
                    {"14", {"Case@x", "created"}}};
  struct Case {
    const char* what;
    std::vector<std::string> listed;
    std::u16string name;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    std::optional<std::u16string> description;
  } const cases[] = {
      {"nothing changed", {"old@x", "keep@x", "noid@x", "Case@x"}, u"Dongle", {}, {}, std::nullopt},
      {"one in, one out", {"keep@x", "new@x", "noid@x", "Case@x"}, u"Dongle", {"new@x"}, {"11"}, std::nullopt},
      {"ascending, empty skipped", {"z@x", "", "a@x", "keep@x", "noid@x", "Case@x", "old@x"}, u"Dongle",
       {"a@x", "z@x"}, {}, std::nullopt},
      {"exact text: another case is another address", {"old@x", "keep@x", "noid@x", "case@x"}, u"Dongle",
       {"case@x"}, {"14"}, std::nullopt},
      {"withdrawn by ascending address, an invitation without id kept", {}, u"Dongle", {}, {"14", "12", "11"},
       std::nullopt},
      {"a new name", {"old@x", "keep@x", "noid@x", "Case@x"}, u"Lab key", {}, {}, u"Lab key"},
      {"the name emptied", {"old@x", "keep@x", "noid@x", "Case@x"}, u"", {}, {}, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ShareChanges changes = ComputeShareChanges(device, c.listed, c.name, u"Dongle");
    EXPECT_EQ(changes.add, c.add);
    EXPECT_EQ(changes.remove, c.remove);
    EXPECT_EQ(changes.description, c.description);
  }
  // The field shows the product name while no description is set: an
  // untouched field is no description, even though it differs from the
  // (empty) stored one.
  device.description.clear();
  EXPECT_FALSE(ComputeShareChanges(device, {}, u"SafeNet eToken", u"SafeNet eToken").description.has_value());
}

// Writes each command as one line into `calls`, in the order received, so a single comparison
// checks which commands were sent, their arguments and their order. Each command reports success,
// so the tests see the path where nothing is refused by the controller.
class RecordingDelegate : public CShareDialog::Delegate {
 public:
  tarvo::gui::IListController& ListController() override { return controller; }
  bool LockDevice(const std::u16string& id, bool unlock, bool shared) override {
    // For the dongle with unlock and shared both true this gives "LockDevice L|dongle unlock
    // shared"; with shared false the last word is left out.
    calls.push_back("LockDevice " + Utf8(id) + (unlock ? " unlock" : " lock") + (shared ? " shared" : ""));
    return true;
  }
  bool AddInvite(const std::u16string& id, const std::string& email) override {
    calls.push_back("AddInvite " + Utf8(id) + " " + email);
    return true;
  }
  bool DeleteInvite(const std::u16string& id, const std::string& invite) override {
    calls.push_back("DeleteInvite " + Utf8(id) + " " + invite);
    return true;
  }
  bool SetDeviceDescription(const std::u16string& id, const std::u16string& text) override {
    calls.push_back("SetDeviceDescription " + Utf8(id) + " " + Utf8(text));
    return true;
  }
  // Holds the model the dialog follows. The dialog keeps only a reference to its delegate, so the
  // delegate must outlive it: here it is a fixture member, while the dialogs are locals of the
  // tests.
  tarvo::gui::Testing::FakeListController controller;
  std::vector<std::string> calls;
};

// The dongle must stay the first device, because Plug(false) takes out index 0. Only the dongle
// has "multiconnect", which sets it apart from the scanner when the tests switch between dongles
// and all USB devices. In the model the ids become computer id, bar, device id: "L|dongle",
// "L|scanner".
constexpr char kLocal[] = R"({"id_comp": "L", "comp_name": "here", "devices": [
    {"id_device": "dongle", "name": "Dongle", "kind": "usbdevice", "status": "created", "multiconnect": true,
     "locked": true, "invites": [{"id_invite": "11", "email": "old@x", "status": "created"},
                                 {"id_invite": "12", "email": "keep@x", "status": "accepted"}]},
    {"id_device": "scanner", "name": "Scanner", "kind": "usbdevice", "status": "created", "locked": true}]})";

class ShareDialogTest : public ui::testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    SetScreenScale(ScreenScale{});
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
    // The same id as "id_comp" in kLocal, so the devices plugged in below belong to this computer.
    Model().SetLocalNode(u"L", u"here");
    // ARefusedAddressKeepsTheDialogOpen types exactly this address, so the two must stay equal.
    Model().SetAccountEmail("me@velmora.test");
    Plug(true);
  }
  tarvo::gui::CModel& Model() { return delegate_.controller.model; }
  // The local node with the dongle, or without it.
  void Plug(bool dongle) {
    // Parsed afresh on each call, so Plug(true) after Plug(false) brings back the dongle with its
    // name and both invitations.
    Json::Value local = tarvo::gui::Testing::Parse(kLocal);
    if (!dongle) local["devices"].removeIndex(0, nullptr);
    auto tree = Model().LockNodeTree();
    tree->SetLocalSubtree(tarvo::gui::BuildLocalSubtree(local));
    Model().StoreNodeTree(tree);
    // An open dialog hears of the new tree through a change queued for the window thread, so
    // messages have to run before it can react.
    Settle();
  }
  // Runs messages until the condition holds. The 15 seconds are a limit for a slow machine and not
  // a delay: the call ends as soon as `done` is true.
  static bool Pump(const std::function<bool()>& done) { return ui::MessageLoop::PumpUntil(done, 15s); }
  // The condition is never true, so this pumps messages for the full 150 ms. It suits places with
  // no single state to wait for; where there is one, Pump is quicker and surer.
  static void Settle() { ui::MessageLoop::PumpUntil([] { return false; }, 150ms); }
  // Opened modeless because Run would stay in its modal loop until the dialog closes, and the test
  // could not act on it in between.
  void Open(CShareDialog& dialog) {
    ASSERT_TRUE(dialog.CreateModeless(nullptr, CShareDialog::DefaultRect(), u"Share my device"));
    Settle();
  }
  // Picks the dongle in step 1 and goes on to step 2.
  void PickDongle(CShareDialog& dialog) {
    // An assertion that fails in this helper ends the helper only, not the test that called it.
    tarvo::gui::IItem* row = dialog.DeviceList()->FindRow(u"L|dongle");
    ASSERT_NE(row, nullptr) << "the dongle is listed";
    dialog.DeviceList()->SelectItem(row);
    ASSERT_TRUE(Pump([&] { return dialog.OkButton().IsEnable(); })) << "a selection enables Select";
    // In step 1 OK means Select: it moves on to step 2 and sends nothing, which is why the tests
    // can compare the complete call list after a second OnOK.
    dialog.OnOK();
    ASSERT_FALSE(dialog.IsDeviceStep());
  }
  void Screenshot(CShareDialog& dialog, const std::string& name) {
    Settle();
    // When no image can be made, no screenshot is kept and the test does not fail for it.
    if (auto shot = dialog.PrintToImage()) gui_app_testing::KeepScreenshot(*shot, name);
  }

  RecordingDelegate delegate_;
};

using ShareDialogTestAtScale = gui_testing::AtScreenScale<ShareDialogTest>;

// Share after removing one address and typing another: the lock first,
// then one invitation added and one withdrawn by its id; the untouched name
// does not become the description.
TEST_P(ShareDialogTestAtScale, ShareSendsOneAddAndOneDeleteAfterTheLock) {
  CShareDialog dialog(delegate_);
  Open(dialog);
  EXPECT_TRUE(dialog.IsDeviceStep());
  EXPECT_FALSE(dialog.OkButton().IsEnable()) << "nothing selected yet";
  EXPECT_EQ(dialog.OkButton().Caption(), u"Select");
  Screenshot(dialog, AtThisScale("share-step1"));
  PickDongle(dialog);
  EXPECT_EQ(dialog.OkButton().Caption(), u"Share");
  EXPECT_EQ(dialog.NameField().GetText(), u"Dongle");
  tarvo::gui::CListInvites& invites = *dialog.InvitesList();
  // A row of the invites list carries the address as its id, so the row is found by address and
  // not by the invitation id "11". The loop ends right after the removal and so never walks on
  // over a list that has just changed.
  for (const DeviceInfoPtr& info : invites.GetInfos()) {
    if (info->GetId() == u"old@x") {
      invites.RemoveRow(info);
      break;
    }
  }
  ASSERT_NE(invites.EntryRow(), nullptr);
  // The address is left in the box without Enter; Share itself has to pick it up.
  invites.EntryRow()->Edit().SetText(u"new@velmora.test");
  Screenshot(dialog, AtThisScale("share-step2"));
  dialog.OnOK();
  // The list now holds keep@x and the typed address against the stored old@x and keep@x: one to
  // add, and old@x to withdraw by its id 11. The untouched name adds no SetDeviceDescription.
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"LockDevice L|dongle unlock shared", "AddInvite L|dongle new@velmora.test",
                                                       "DeleteInvite L|dongle 11"}));
  // A closed dialog must have taken its callback out of the model, or the next model change would
  // still be reported to it.
  EXPECT_FALSE(Model().HasModelChangedCallback(CShareDialog::kCallbackKey));
  const auto open = Model().GetInvitesInfo();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->deviceId, u"L|dongle") << "the main list opens the device's invitations";
}

TEST_F(ShareDialogTest, ANewNameBecomesTheDescriptionAndCancelSendsNothing) {
  {
    // The inner block destroys this dialog before the second one opens, since both use the same
    // callback key in the same model.
    CShareDialog dialog(delegate_);
    Open(dialog);
    PickDongle(dialog);
    dialog.NameField().SetText(u"Lab key");
    dialog.OnOK();
    EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"LockDevice L|dongle unlock shared",
                                                         "SetDeviceDescription L|dongle Lab key"}));
  }
  delegate_.calls.clear();
  CShareDialog dialog(delegate_);
  Open(dialog);
  PickDongle(dialog);
  dialog.NameField().SetText(u"Other");
  dialog.OnCancel();
  EXPECT_TRUE(delegate_.calls.empty());
  EXPECT_FALSE(Model().HasModelChangedCallback(CShareDialog::kCallbackKey));
}

TEST_F(ShareDialogTest, ARefusedAddressKeepsTheDialogOpen) {
  CShareDialog dialog(delegate_);
  Open(dialog);
  PickDongle(dialog);
  dialog.InvitesList()->EntryRow()->Edit().SetText(u"me@velmora.test");
  // Even the lock is missing from the calls afterwards, so the addresses are checked before the
  // first command goes out; a refusal leaves nothing half done.
  dialog.OnOK();
  EXPECT_TRUE(delegate_.calls.empty()) << "the account's own address is refused";
  EXPECT_TRUE(dialog.Exists());
  dialog.OnCancel();
}

TEST_P(ShareDialogTestAtScale, ShowMoreAndTheUnpluggedDevice) {
  CShareDialog dialog(delegate_);
  Open(dialog);
  EXPECT_EQ(dialog.ShowMoreLink().GetText(), u"Show more");
  // Sent as the command message a click on the link causes, so the dialog's own message handling
  // is covered along with the switch from kind 1 to kind 2.
  dialog.SendMessage(ui::msg::kCommand, ui::CommandWParam(CShareDialog::kShowMoreId, 0));
  EXPECT_EQ(dialog.ShowMoreLink().GetText(), u"Show less");
  EXPECT_EQ(dialog.DeviceListKind(), 2);
  // DeviceList() is asked again after each switch: the dialog makes a new list for each kind, and
  // a pointer kept from before would dangle.
  EXPECT_NE(dialog.DeviceList()->FindRow(u"L|scanner"), nullptr) << "every USB device, one client or more";
  EXPECT_NE(dialog.DeviceList()->FindRow(u"L|dongle"), nullptr);
  dialog.SendMessage(ui::msg::kCommand, ui::CommandWParam(CShareDialog::kShowMoreId, 0));
  EXPECT_EQ(dialog.ShowMoreLink().GetText(), u"Show more");
  EXPECT_EQ(dialog.DeviceListKind(), 1);
  EXPECT_EQ(dialog.DeviceList()->FindRow(u"L|scanner"), nullptr) << "dongles only";
  EXPECT_NE(dialog.DeviceList()->FindRow(u"L|dongle"), nullptr);

  PickDongle(dialog);
  Plug(false);
  // The visible text is the sign that the queued change has arrived; the captions and the disabled
  // controls are checked only after it.
  ASSERT_TRUE(Pump([&] { return dialog.UnavailableText().IsWindowVisible(); }));
  EXPECT_EQ(dialog.DeviceCaption().GetText(), u"Share my device (unmounted)");
  EXPECT_EQ(dialog.GetWindowText(), u"Share my device (unmounted)");
  EXPECT_FALSE(dialog.OkButton().IsEnable());
  EXPECT_FALSE(dialog.NameField().IsEnable());
  Screenshot(dialog, AtThisScale("share-unmounted"));
  Plug(true);
  // The same dialog recovers in place when the device returns, without going back to step 1.
  ASSERT_TRUE(Pump([&] { return !dialog.UnavailableText().IsWindowVisible(); }));
  EXPECT_EQ(dialog.DeviceCaption().GetText(), u"Share my device");
  EXPECT_TRUE(dialog.OkButton().IsEnable());
  dialog.OnCancel();
}

// Enter is the OK button's key, so it does what the button does and no
// more: nothing while Select or Share is disabled. An unplugged device is
// not shared by Enter, and the dialog stays open until the device is back.
TEST_F(ShareDialogTest, EnterDoesNothingWhileTheButtonIsDisabled) {
  constexpr ui::WPARAM kEnter = 0x0D;
  CShareDialog dialog(delegate_);
  Open(dialog);
  ASSERT_FALSE(dialog.OkButton().IsEnable());
  EXPECT_TRUE(dialog.OfferKeyDown(kEnter)) << "the dialog takes Enter";
  EXPECT_TRUE(dialog.IsDeviceStep()) << "no device picked, no step 2";

  PickDongle(dialog);
  Plug(false);
  // Enter must not be pressed before the change has reached the dialog, or it would find Share
  // still enabled and share the device.
  ASSERT_TRUE(Pump([&] { return !dialog.OkButton().IsEnable(); }));
  dialog.OfferKeyDown(kEnter);
  EXPECT_TRUE(delegate_.calls.empty()) << "an unplugged device is not shared";
  ASSERT_TRUE(dialog.Exists()) << "the dialog stays open";
  EXPECT_TRUE(Model().HasModelChangedCallback(CShareDialog::kCallbackKey)) << "and still follows the model";

  Plug(true);
  ASSERT_TRUE(Pump([&] { return dialog.OkButton().IsEnable(); }));
  dialog.OfferKeyDown(kEnter);
  // Exactly one lock shows that the earlier Enter was dropped and not kept for later. Name and
  // addresses are untouched, so nothing follows it.
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"LockDevice L|dongle unlock shared"}));
  EXPECT_FALSE(dialog.Exists());
}

// The keys pressed in the address box take the way a key pressed there
// takes: Enter adds the address and the dialog stays; Escape cancels the
// dialog, as it does from every other place in it, and sends nothing.
TEST_F(ShareDialogTest, EnterAndEscapeInTheAddressBox) {
  constexpr ui::WPARAM kEnter = 0x0D;
  constexpr ui::WPARAM kEscape = 0x1B;
  CShareDialog dialog(delegate_);
  Open(dialog);
  PickDongle(dialog);
  tarvo::gui::CListInvites& invites = *dialog.InvitesList();
  ASSERT_NE(invites.EntryRow(), nullptr);
  invites.EntryRow()->Edit().SetText(u"new@velmora.test");
  // Offered to the edit and not to the dialog, so the key travels up from the box and the dialog
  // has to see that it came from inside the invites list.
  EXPECT_TRUE(invites.EntryRow()->Edit().OfferKeyDown(kEnter));
  ASSERT_TRUE(dialog.Exists()) << "Enter adds the address only";
  const tarvo::gui::DeviceInfoList listed = invites.GetInfos();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [](const DeviceInfoPtr& info) { return info->GetId() == u"new@velmora.test"; }));
  ASSERT_NE(invites.EntryRow(), nullptr);
  invites.EntryRow()->Edit().SetText(u"more@velmora.test");
  EXPECT_TRUE(invites.EntryRow()->Edit().OfferKeyDown(kEscape)) << "the dialog takes Escape";
  EXPECT_FALSE(dialog.Exists());
  // The address accepted with Enter changed only the dialog's list; invitations are sent by Share
  // alone.
  EXPECT_TRUE(delegate_.calls.empty());
  EXPECT_FALSE(Model().HasModelChangedCallback(CShareDialog::kCallbackKey));
}

// Step 2 rebuilds the address list on every change of the model (another
// node's device, the picked one unplugged and back): an address the user
// is still typing stays in its box and is invited by Share.
TEST_F(ShareDialogTest, AnAddressBeingTypedOutlivesModelChanges) {
  CShareDialog dialog(delegate_);
  Open(dialog);
  PickDongle(dialog);
  tarvo::gui::CListInvites& invites = *dialog.InvitesList();
  ASSERT_NE(invites.EntryRow(), nullptr);
  invites.EntryRow()->Edit().SetText(u"new@velmora.test");
  struct Step {
    const char* what;
    bool dongle;
  } const kSteps[] = {{"a change elsewhere", true}, {"the dongle unplugged", false}, {"the dongle back", true}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    Plug(step.dongle);
    // In the first step the button is already enabled, so this returns at once; the wait at the
    // end of Plug is what lets that change arrive.
    ASSERT_TRUE(Pump([&] { return dialog.OkButton().IsEnable() == step.dongle; }));
    // The row is fetched anew in each step because the rebuild may have replaced it; the list
    // object itself stays the same.
    ASSERT_NE(invites.EntryRow(), nullptr);
    EXPECT_EQ(Utf8(invites.EntryRow()->Edit().GetText()), "new@velmora.test");
    EXPECT_EQ(invites.EntryRow()->Edit().GetSel(), (std::pair<int, int>{16, 16})) << "typing goes on at its end";
  }
  dialog.OnOK();
  // No withdrawals: old@x and keep@x are still listed, although the device was gone for a while.
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"LockDevice L|dongle unlock shared",
                                                       "AddInvite L|dongle new@velmora.test"}));
}
// Runs the TEST_P tests once for each screenshot scale; the TEST_F tests run once, at the default
// scale.
INSTANTIATE_TEST_SUITE_P(Scales, ShareDialogTestAtScale, gui_testing::ScreenshotScales());

}  // namespace
