/*
 * Drives the controller through ControllerRig, whose fakes stand in for the service facade, model,
 * shell, chat, fold state, settings and task queue. A test puts nodes and devices into the fake
 * model, issues a command and then compares the facade's recorded calls, as exact strings in
 * order, with what should have been sent. Refused commands are checked from both ends: the false
 * result and the absence of a recorded call. Work queued for the window thread shows its effect
 * after rig.Drain(). The last test leaves the rig aside and exercises the real settings over a
 * scoped machine root.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui/windows/controller/AppSettings.h"
#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/UserPreferences.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::gui::testing {
namespace {

void EventsReady() {}

TEST(ControllerLifecycle, AFailedLinkRefusesEveryCommandButStopStillFinalises) {
  ControllerRig rig;
  auto local = rig.model.AddLocalNode("L1", "desk");
  local->AddDevice("USB/1", "Key");
  // The zero result makes initialisation fail. The call list below then holds nothing between
  // Initialize() and Finalize(), so both commands were refused before they reached the facade,
  // while the fold state and the chat windows still got their normal shutdown.
  rig.facade->callback_result = 0;
  rig.controller->Start(EventsReady);
  EXPECT_FALSE(rig.controller->LockDevice("L1|USB/1", false, true));
  EXPECT_FALSE(rig.controller->RequestServerVersion([](const CVariantsMap&) {}));
  rig.controller->Stop();
  EXPECT_EQ(rig.facade->Calls(), (std::vector<std::string>{"Initialize()", "Finalize()"}));
  EXPECT_EQ(rig.fold->calls, (std::vector<std::string>{"Load()", "Save()"}));
  EXPECT_EQ(rig.chat->calls, (std::vector<std::string>{"CloseAll()"}));
}

TEST(ControllerLifecycle, RowCommandsNeedADeviceOfTheRightKind) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk")->AddDevice("USB/1", "Key");
  rig.model.AddRemoteNode("R2", "laptop", kOwnAccountNode)->AddDevice("USB/2", "Disk");
  EXPECT_FALSE(rig.controller->ConnectDevice("L1|USB/1")) << "a local device is not connected to";
  EXPECT_FALSE(rig.controller->LockDevice("R2|USB/2", false, false)) << "a remote device is not locked";
  EXPECT_FALSE(rig.controller->SetDeviceDescription("R2|USB/2", "x"));
  // Row ids have the form node|device. "R2" has no device part, so it names a header row and no
  // device command applies to it.
  EXPECT_FALSE(rig.controller->AddInvite("R2", "a@x.test")) << "a node header is no device";
  EXPECT_TRUE(rig.facade->Calls().empty());
  EXPECT_TRUE(rig.controller->ConnectDevice("R2|USB/2"));
  // The comparison is textual, so key order and value types count: keepdev is a JSON boolean,
  // while reconnect is the string "true".
  EXPECT_EQ(rig.facade->Calls(),
            (std::vector<std::string>{R"(ConnectDevice(R2, USB/2, {"compress":"lz4","keepdev":true,"reconnect":"true"}))"}));
}

TEST(ControllerLifecycle, ASerialPortConnectsWithoutCompression) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk");
  rig.model.AddRemoteNode("R2", "laptop", kOwnAccountNode)->AddDevice("COM/COM3", "Port")->kind = kSerialPort;
  rig.model.auto_reconnect = false;
  ASSERT_TRUE(rig.controller->ConnectDevice("R2|COM/COM3"));
  EXPECT_EQ(rig.facade->Calls().back(),
            R"(ConnectDevice(R2, COM/COM3, {"compress":"no","keepdev":true,"reconnect":"false"}))");
}

TEST(ControllerLifecycle, InviteChecksBeforeSending) {
  ControllerRig rig;
  auto key = rig.model.AddLocalNode("L1", "desk")->AddDevice("USB/1", "Key");
  // This address and the one tried below differ in letter case alone, so the refusal shows that
  // duplicates are matched without regard to case.
  key->invites["4"] = {"Ann@X.test", "created"};
  key->invites["5"] = {"bob@x.test", "deleted"};
  EXPECT_FALSE(rig.controller->AddInvite("L1|USB/1", "not an address"));
  EXPECT_FALSE(rig.controller->AddInvite("L1|USB/1", "ann@x.TEST"));
  // The box is queued, so it can be counted after the drain. One box for two refusals means that
  // the malformed address produced none.
  rig.Drain();
  ASSERT_EQ(rig.shell->boxes.size(), 1u) << "the duplicate is shown, not sent";
  EXPECT_TRUE(rig.controller->AddInvite("L1|USB/1", "bob@x.test")) << "a deleted invitation may be sent again";
  EXPECT_FALSE(rig.impl().Commands().AcceptInvite(key, "77"));
  EXPECT_EQ(rig.model.errors["L1|USB/1"].second, TranslateId(IDS_ERR_INVITE_NOT_FOUND));
  EXPECT_EQ(rig.facade->Calls(), (std::vector<std::string>{"MakeInvite(L1, USB/1, bob@x.test)"}));
}

TEST(ControllerLifecycle, ARefusedCommandRecordsNothing) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk")->AddDevice("USB/1", "Key");
  rig.facade->refuse = true;
  EXPECT_FALSE(rig.controller->LockDevice("L1|USB/1", false, true));
  EXPECT_EQ(rig.model.GetDeviceAction("L1|USB/1"), 0);
  rig.model.online = 1;
  // The facade accepts again, so the false below comes from the online check and not from a
  // refused call.
  rig.facade->refuse = false;
  EXPECT_FALSE(rig.controller->DisconnectAll()) << "only while offline";
}

TEST(ControllerLifecycle, CallbacksByEventId) {
  ControllerRig rig;
  EXPECT_THROW(rig.controller->AddCallback("ModelChanged", "k", [] {}), std::logic_error);
  EXPECT_THROW(rig.controller->RemoveCallback("ModelChanged", "k"), std::logic_error);
  rig.controller->AddCallback("BannersChanged", "CDevicePage", [] {});
  EXPECT_EQ(rig.model.banners_changed.count("CDevicePage"), 1u);

  // This controller was given no task manager, and an event id that would throw on the rig's
  // controller is ignored here.
  CController bare(rig.Deps());
  EXPECT_NO_THROW(bare.AddCallback("Anything", "k", [] {})) << "nothing before the task manager, not even a complaint";
}

TEST(ControllerLifecycle, TheLoginAddressIsReadUntilKnown) {
  ControllerRig rig;
  EXPECT_EQ(rig.controller->GetLoginEmail(), "");
  EXPECT_EQ(rig.controller->GetLoginEmail(), "");
  const int reads = rig.settings->email_reads;
  rig.impl().SetLoginEmail("me@x.test");
  EXPECT_EQ(rig.controller->GetLoginEmail(), "me@x.test");
  EXPECT_EQ(rig.settings->email_reads, reads) << "a known address is not read again";
}

TEST(ControllerLifecycle, RenamesOnlyOfTheOwnAccountsNodes) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk");
  rig.model.AddRemoteNode("R7", "lab", kOtherAccountNode, "o@x.test");
  // An edit starts in place when the devices page is current; on another page it would be
  // cancelled at once and mode 5 would not appear.
  rig.main.ShowPageWithMode(kDevicesPage, 0);
  rig.impl().BeginNodeRename("R7");
  rig.impl().BeginNodeRename("nowhere");
  EXPECT_TRUE(rig.tasks->TryBeginModal()) << "the modal state stayed free";
  // Gives back the modal state taken by the probe above, so that the rename of L1 can take it.
  rig.tasks->EndModal();
  rig.impl().BeginNodeRename("L1");
  EXPECT_EQ(rig.main.Mode(), 5);
  rig.controller->ApplyEditedName(true, "L1", kEditComputerName, "");
  EXPECT_TRUE(rig.facade->Calls().empty()) << "an empty name is not sent";
  // The empty name was dropped, yet the edit still released the modal state, or this second probe
  // would fail.
  EXPECT_TRUE(rig.tasks->TryBeginModal());
}

TEST(ControllerLifecycle, TheSignInAddressLivesInTheUsersKey) {
  velmora::test::ScopedMachineRoot machine;
  UserPreferences preferences;
  const auto settings = CreateAppSettings(preferences);
  EXPECT_EQ(settings->ReadLoginEmail(), "");
  settings->WriteLoginEmail("me@x.test");
  // A second settings object reads the address back, so it lives in the preferences and not in the
  // object that wrote it.
  EXPECT_EQ(CreateAppSettings(preferences)->ReadLoginEmail(), "me@x.test");
}

}  // namespace
}  // namespace tarvo::gui::testing
