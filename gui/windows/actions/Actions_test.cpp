/*
 * Drives the command actions through the controller's OnCmdMsg, as a menu would, with fakes in
 * place of the model, shell, settings and service. Each test builds its own rig, changes the fake
 * devices or settings, selects a device where the command needs one, and sends a command id.
 * Results are read from the item state, from the calls the fakes recorded, or from the pages
 * shown. The recorded calls are compared as whole lists, so an extra call or another order fails
 * as well.
 */
#include <gtest/gtest.h>

#include <thread>

#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "platform/ui/window/CmdUI.h"

namespace tarvo::gui::testing {
namespace {

// The ids whose enabling rules the table shows, in its column order.
const unsigned kIds[] = {32785, 32789, 32854, 32874, 32861, 32782, 32783, 32790, 32791, 32792, 32872, 32779};

// The common start: online, the devices page shown in mode 0, no row selected, and one free device
// each on the local node, on another node of the own account, and on a node of another account.
// Device ids for selection are the node id and the device id joined by a bar, as in "L1|USB/1".
struct ActionRig : ControllerRig {
  std::shared_ptr<FakeDevice> local_device, own_device, other_device;
  ActionRig() {
    model.AddLocalNode("L1", "desk");
    model.online = 1;
    local_device = model.tree->local->AddDevice("USB/1", "Key");
    own_device = model.AddRemoteNode("R2", "laptop", kOwnAccountNode)->AddDevice("USB/2", "Disk");
    other_device = model.AddRemoteNode("R7", "lab", kOtherAccountNode, "owner@x.test")->AddDevice("COM/COM3", "Port");
    other_device->kind = kSerialPort;
    main.ShowPageWithMode(kDevicesPage, 0);
  }
  std::string Enabled() {
    std::string marks;
    for (unsigned id : kIds) {
      platform::ui::CmdUI ui(id);
      // Each id must have an action, or the test fails here; a missing action would otherwise look
      // like a disabled one.
      EXPECT_TRUE(controller->OnCmdMsg(id, platform::ui::command_code::kUpdateUi, &ui));
      // An item whose state the action never set counts as disabled.
      marks += ui.Enabled().value_or(false) ? '1' : '0';
    }
    return marks;
  }
};

struct RuleCase {
  const char* scenario;
  std::function<void(ActionRig&)> set_up;
  // One mark per id of kIds: connect, disconnect, forget, accept, delete
  // invite, lock, unlock, local disconnect, disconnect any, time-out,
  // invites, description.
  const char* enabled;
};

// Each row reads from left to right in the order of kIds. For the free device of the own account,
// "100000000010" has its first and eleventh marks set: connect and invites are enabled, and
// nothing else.
TEST(Actions, EnableRulesAsATable) {
  const RuleCase cases[] = {
      {"no row selected", [](ActionRig&) {}, "000000000000"},
      {"free device of the own account", [](ActionRig& r) { r.controller->SetSelectedItemId("R2|USB/2"); },
       "100000000010"},
      {"device of the own account in use here",
       [](ActionRig& r) {
         // Use here moves the first mark to the second, disconnect, and also sets the ninth,
         // disconnect any.
         r.own_device->connected = true;
         r.controller->SetSelectedItemId("R2|USB/2");
       },
       "010000001010"},
      {"pending action blocks a second connect",
       [](ActionRig& r) {
         r.model.SetDeviceAction("R2|USB/2", kActionConnect, "Disk");
         r.controller->SetSelectedItemId("R2|USB/2");
       },
       "000000000010"},
      {"device gone offline while used here",
       [](ActionRig& r) {
         // Offline replaces disconnect with forget, while disconnect any stays enabled and invites
         // is switched off.
         r.own_device->connected = true;
         r.own_device->status = "offline";
         r.controller->SetSelectedItemId("R2|USB/2");
       },
       "001000001000"},
      {"invitation not yet accepted",
       [](ActionRig& r) {
         // An invitation in state "created" can be accepted or deleted, but gives no right to
         // connect until its state is "accepted", as the next row shows.
         r.other_device->invites["6"] = {"me@x.test", "created"};
         r.controller->SetSelectedItemId("R7|COM/COM3");
       },
       "000110000000"},
      {"accepted invitation",
       [](ActionRig& r) {
         r.other_device->invites["6"] = {"me@x.test", "accepted"};
         r.controller->SetSelectedItemId("R7|COM/COM3");
       },
       "100010000000"},
      {"accepted invitation in use here: no remote disconnect",
       [](ActionRig& r) {
         r.other_device->invites["6"] = {"me@x.test", "accepted"};
         r.other_device->connected = true;
         r.controller->SetSelectedItemId("R7|COM/COM3");
       },
       "000010000000"},
      {"free local device", [](ActionRig& r) { r.controller->SetSelectedItemId("L1|USB/1"); }, "000001000111"},
      {"locked local device",
       [](ActionRig& r) {
         r.local_device->access = false;
         r.controller->SetSelectedItemId("L1|USB/1");
       },
       "000000100001"},
      {"local device in use",
       [](ActionRig& r) {
         r.local_device->connected = true;
         r.controller->SetSelectedItemId("L1|USB/1");
       },
       "000000011011"},
      {"local device in use while offline",
       [](ActionRig& r) {
         // Compared with the row before, being offline takes away invites and description, but
         // both ways to disconnect remain.
         r.local_device->connected = true;
         r.model.online = 0;
         r.controller->SetSelectedItemId("L1|USB/1");
       },
       "000000011000"},
      {"another page shown",
       [](ActionRig& r) {
         r.main.ShowPageWithMode(kActivityPage, 0);
         r.controller->SetSelectedItemId("L1|USB/1");
       },
       "000000000000"},
      {"devices page covered by the no-service page",
       [](ActionRig& r) {
         // The marks equal those of the free local device: losing the service covers the page but
         // does not count as leaving it, unlike the activity page in the row above.
         r.impl().Pages().OnServiceConnected(false);
         r.controller->SetSelectedItemId("L1|USB/1");
       },
       "000001000111"},
  };
  for (const RuleCase& row : cases) {
    SCOPED_TRACE(row.scenario);
    // A new rig for each row, because the rows change devices, model and page.
    ActionRig rig;
    row.set_up(rig);
    EXPECT_EQ(rig.Enabled(), row.enabled);
  }
}

// A menu drawn earlier may be out of date when its command arrives, so the rule is read again at
// execution. OnCmdMsg returns true both times: it reports that the id has an action, not that the
// action did anything.
TEST(Actions, ExecuteChecksTheRuleAgain) {
  ActionRig rig;
  rig.local_device->access = false;
  rig.controller->SetSelectedItemId("L1|USB/1");
  EXPECT_TRUE(rig.controller->OnCmdMsg(32782, platform::ui::command_code::kExecute, nullptr));
  EXPECT_TRUE(rig.facade->Calls().empty()) << "a locked device is not locked again";
  EXPECT_TRUE(rig.controller->OnCmdMsg(32783, platform::ui::command_code::kExecute, nullptr));
  EXPECT_EQ(rig.facade->Calls(), (std::vector<std::string>{"LockDevice(local, USB/1, false, false)"}));
}

TEST(Actions, RoutingAnswersOnlyForItsIdsAndCodes) {
  ActionRig rig;
  platform::ui::CmdUI ui(1);
  EXPECT_FALSE(rig.controller->OnCmdMsg(32829, platform::ui::command_code::kUpdateUi, &ui)) << "no action";
  // This id has an action, as the loop below shows, but code 5 is neither update nor execute, so
  // the item must stay untouched.
  EXPECT_FALSE(rig.controller->OnCmdMsg(32839, 5, &ui)) << "another code";
  EXPECT_FALSE(ui.Handled());
  // Two ids stand for the same filter choice, and each must lead from 3 to 1. The filter is set
  // back to 3 in each round, so the second id cannot pass on the result of the first. The mark is
  // expected to be set to false, not merely left unset.
  for (unsigned id : {32839u, 36882u}) {
    rig.settings->filter = 3;
    platform::ui::CmdUI filter(id);
    ASSERT_TRUE(rig.controller->OnCmdMsg(id, platform::ui::command_code::kUpdateUi, &filter));
    EXPECT_EQ(filter.Checked(), std::optional<bool>(false));
    ASSERT_TRUE(rig.controller->OnCmdMsg(id, platform::ui::command_code::kExecute, nullptr));
    EXPECT_EQ(rig.settings->filter, 1) << id;
  }
}

TEST(Actions, ClearDeletesEveryInvitationThenLocksTheDevice) {
  ActionRig rig;
  rig.local_device->shared = true;
  rig.local_device->invites["4"] = {"ann@x.test", "created"};
  rig.local_device->invites["9"] = {"bob@x.test", "accepted"};
  // This device is not shared, so no call may name it.
  rig.model.tree->local->AddDevice("USB/8", "Not shared");
  ASSERT_TRUE(rig.controller->OnCmdMsg(32881, platform::ui::command_code::kExecute, nullptr));
  // The invitations go before the lock. The third argument is true here and false where the test
  // above unlocks the same device.
  EXPECT_EQ(rig.facade->Calls(),
            (std::vector<std::string>{"DelInvite(4)", "DelInvite(9)", "LockDevice(local, USB/1, true, false)"}));
}

// The local device has c1 and c2, and only c1 is ended. On the own-account device c3 comes from
// L1, the local node itself, and is passed over in favour of c4.
TEST(Actions, DisconnectAllEndsOneConnectionPerDevice) {
  ActionRig rig;
  rig.local_device->shared = true;
  rig.local_device->connected = true;
  rig.local_device->connections["c1"] = {"R2", ""};
  rig.local_device->connections["c2"] = {"R7", "x@y"};
  rig.own_device->connections["c3"] = {"L1", ""};
  rig.own_device->connections["c4"] = {"R9", ""};
  ASSERT_TRUE(rig.controller->OnCmdMsg(32880, platform::ui::command_code::kExecute, nullptr));
  EXPECT_EQ(rig.facade->Calls(), (std::vector<std::string>{"DisconnectConnection(c1)", "DisconnectConnection(c4)"}));
}

TEST(Actions, TimeOutMarksAndLanguageQuestion) {
  ActionRig rig;
  rig.local_device->timeout = 600;
  rig.controller->SetSelectedItemId("L1|USB/1");
  std::string marks;
  for (unsigned id : {32792u, 32793u, 32794u, 32795u}) {
    platform::ui::CmdUI ui(id);
    rig.controller->OnCmdMsg(id, platform::ui::command_code::kUpdateUi, &ui);
    marks += ui.Checked().value_or(false) ? '1' : '0';
  }
  // With a time-out of 600 only the third of the four ids, 32794, is marked, so the choices
  // exclude one another.
  EXPECT_EQ(marks, "0010");
  rig.settings->lang = 1031;
  // This command's language is the one already set, so it must neither ask nor restart. The next
  // command picks 1033, which brings up one box, stores the new value and restarts the program.
  rig.controller->OnCmdMsg(36872, platform::ui::command_code::kExecute, nullptr);
  EXPECT_TRUE(rig.shell->boxes.empty()) << "the language in use asks nothing";
  rig.controller->OnCmdMsg(32856, platform::ui::command_code::kExecute, nullptr);
  EXPECT_EQ(rig.shell->boxes.size(), 1u);
  EXPECT_EQ(rig.settings->lang, 1033);
  EXPECT_EQ(rig.shell->calls, (std::vector<std::string>{"RestartAndQuit()"}));
}

TEST(Actions, DeletingAnAcceptedInvitationAsksFirst) {
  ActionRig rig;
  rig.other_device->invites["6"] = {"me@x.test", "accepted"};
  rig.controller->SetSelectedItemId("R7|COM/COM3");
  // An answer other than kIdOk must leave the invitation in place; the question still names its
  // sender. The second round gives kIdOk and expects the one deletion.
  rig.shell->answer = 2;
  rig.controller->OnCmdMsg(32861, platform::ui::command_code::kExecute, nullptr);
  // Drained before the checks, so that work the command left in the queue is counted as well.
  rig.Drain();
  ASSERT_EQ(rig.shell->boxes.size(), 1u);
  EXPECT_NE(rig.shell->boxes[0].find(u"<owner@x.test>"), std::u16string::npos);
  EXPECT_TRUE(rig.facade->Calls().empty()) << "cancelled";
  rig.shell->answer = IControllerShell::kIdOk;
  rig.controller->OnCmdMsg(32861, platform::ui::command_code::kExecute, nullptr);
  rig.Drain();
  EXPECT_EQ(rig.facade->Calls(), (std::vector<std::string>{"DelInvite(6)"}));
}

TEST(Actions, DebugNotificationsShareOneCounterAndPagesFreezeTheChoice) {
  ActionRig rig;
  // The info command is sent twice and the error command once. The error gets #3 rather than #1,
  // which shows that both kinds draw from one counter.
  for (unsigned id : {36920u, 36920u, 36921u}) rig.controller->OnCmdMsg(id, platform::ui::command_code::kExecute, nullptr);
  EXPECT_EQ(rig.main.infos, (std::vector<std::u16string>{u"Debug info notification #1", u"Debug info notification #2"}));
  EXPECT_EQ(rig.main.errors, (std::vector<std::u16string>{u"Debug error notification #3"}));
  rig.controller->OnCmdMsg(36891, platform::ui::command_code::kExecute, nullptr);
  EXPECT_EQ(rig.main.page, kSplashPage);
  EXPECT_EQ(rig.main.Mode(), 3);
  // ChoosePage would normally be free to pick a page by the state of the program; after the debug
  // command it must leave the splash page shown.
  rig.impl().Pages().ChoosePage();
  EXPECT_EQ(rig.main.page, kSplashPage) << "a fixed page stays";
}

TEST(Actions, DebugDialogsComeFromTheWindowSide) {
  ActionRig rig;
  for (unsigned id : {36912u, 36914u, 36919u}) {
    platform::ui::CmdUI ui(id);
    ASSERT_TRUE(rig.controller->OnCmdMsg(id, platform::ui::command_code::kUpdateUi, &ui));
    EXPECT_EQ(ui.Enabled(), std::optional<bool>(true)) << id;
    ASSERT_TRUE(rig.controller->OnCmdMsg(id, platform::ui::command_code::kExecute, nullptr));
  }
  // Three commands give four calls: the first shows the missing-driver error and then also asks
  // for the main window to be restored.
  EXPECT_EQ(rig.shell->calls, (std::vector<std::string>{"ShowNoDriverError(true, true, )", "PostRestoreWindow()",
                                                        "ShowLoginBannedError()", "ShowDebugLoginDialog()"}))
      << "the missing-driver box names no device and brings the main window back";
}

#ifndef NDEBUG
// Menus, the tray and the widgets send their commands on the window thread;
// a command routed from another thread is a fault the debug build stops at
// once.
TEST(ActionsDeathTest, ACommandRoutedFromAnotherThreadAborts) {
  // In this style the test program is started again for the death check and runs this test from
  // its beginning, so the child does not inherit threads in an unknown state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ActionRig rig;
  const auto from_another_thread = [&rig] {
    // Joined within the statement, so a command that wrongly succeeds lets the lambda return, and
    // EXPECT_DEATH then fails.
    std::thread([&rig] { rig.controller->OnCmdMsg(32839, platform::ui::command_code::kExecute, nullptr); }).join();
  };
  EXPECT_DEATH(from_another_thread(), "OnCmdMsg.*runs outside the window thread");
}
#endif

}  // namespace
}  // namespace tarvo::gui::testing
