/*
 * Checks how the controller turns the outcome of a service command into pending actions, error
 * rows, messages, page changes and activity entries. A typical case builds a rig over fakes, sends
 * a command, hands back a result under the id the fake facade gave out, and then reads the model,
 * the main window and the shell. Sending comes first because the result is matched to its request
 * by that id; the sign-in cases are the exception and deliver under an id nobody requested. Drain
 * runs the work put off to the window thread, so checks on such work must follow it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "common/Core/JsonText/JsonText.h"
#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"

namespace tarvo::gui::testing {
namespace {

// Not a string id: Text turns it into an empty string, which lets a row say that one half of an
// error is blank.
constexpr int kNone = -1;

std::u16string Text(int id) { return id == kNone ? std::u16string() : TranslateId(id); }

// Builds the answer by pasting text, so `error` must need no JSON escaping and `extra` must bring
// its own leading comma. Answer("OK", R"(,"id_invite":"12")") reads
// {"error":"OK","id_invite":"12"}.
Json::Value Answer(const std::string& error, const std::string& extra = "") {
  Json::Value value;
  Core::JsonText::Read(R"({"error":")" + error + "\"" + extra + "}", value);
  return value;
}

// A rig with a local node L1 (a USB key "Key" with invite 4) and a node R1
// of another account (a serial port "Port" with invite 6 to us).
struct ResultRig : ControllerRig {
  // The tree holds the same devices; these pointers keep them alive and usable as command
  // arguments after a test has emptied the tree.
  std::shared_ptr<FakeDevice> key, port;
  ResultRig() {
    model.AddLocalNode("L1", "desk");
    key = model.tree->local->AddDevice("USB/1", "Key");
    key->invites["4"] = {"ann@x.test", "created"};
    auto other = model.AddRemoteNode("R1", "lab", kOtherAccountNode, "owner@x.test");
    port = other->AddDevice("COM/COM3", "Port");
    port->kind = kSerialPort;
    port->invites["6"] = {"me@x.test", "created"};
    main.page = kDevicesPage;
  }
};

// One command with one outcome and the state expected afterwards. The fields are filled by
// position, so a new field must be added to every row in the same order.
struct ResultCase {
  const char* name;
  // Sends the command; the device it works on.
  std::function<bool(ResultRig&)> send;
  // Node id and device id joined by a bar, as in "L1|USB/1"; the model keeps both pending actions
  // and error rows under this key.
  const char* device;
  // The name the result carries, which can differ from the method that was called: DeleteInvite is
  // answered as "DelInvite".
  const char* command;
  const char* status;
  // Left null in the rows with the status "timeout", where the service has given no answer.
  Json::Value answer;
  int action_left;  // pending action after the result
  // Whether the model has recorded a completed action. An OK answer alone does not decide it: the
  // rows "parameters ok" and "forget ok" expect false.
  bool completed;
  int error_first, error_second;  // kNone/kNone for no row; else texts of the row
  // Extra checks for this row, run after the common ones and before the second result is
  // delivered; empty when there are none.
  std::function<void(ResultRig&)> more;
};

// The empty compression leaves the choice to the command. Connect and Lock are named functions
// because the death test at the end sends them too.
bool Connect(ResultRig& r) { return r.impl().Commands().ConnectDevice(r.port, ""); }
bool Disconnect(ResultRig& r) { return r.impl().Commands().DisconnectDevice(r.port); }
bool Lock(ResultRig& r) { return r.impl().Commands().LockDevice(r.key, false, true); }

// Runs each row on a rig of its own, so rows do not influence one another and may stand in any
// order.
TEST(CommandResults, EveryResultRowAgainstAFakeFacade) {
  const std::string port = "R1|COM/COM3", key = "L1|USB/1";
  const std::u16string port_failed = FormatPlaceholder(TranslateId(IDS_ERR_FAILED_TO_CONNECT_DEV), "{dev}", u"Port");
  const ResultCase cases[] = {
      {"connect ok", Connect, "R1|COM/COM3", "ConnectDevice", "finished", Answer("OK"), 0, true, kNone, kNone, {}},
      {"connect timeout", Connect, "R1|COM/COM3", "ConnectDevice", "timeout", {}, 0, false, IDS_ERR_CONNECT_TIMEOUT,
       IDS_ERR_CONNECT_TIMEOUT, {}},
      {"connect answer timeout", Connect, "R1|COM/COM3", "ConnectDevice", "finished", Answer("answer_timeout"), 0, false,
       IDS_ERR_CONNECT_ANSWER_TIMEOUT, IDS_ERR_CONNECT_ANSWER_TIMEOUT, {}},
      {"connect device busy", Connect, "R1|COM/COM3", "ConnectDevice", "finished", Answer("device_busy"), 0, false,
       IDS_ERR_LOCAL_NAME_CONFLICT, IDS_BANNER_LOCAL_COMPORT_BUSY,
       [](ResultRig& r) {
         // The port's own name is what clashes here, so besides the error row the item must be
         // selected and ready for a new name.
         EXPECT_EQ(r.impl().GetSelectedItemId(), "R1|COM/COM3");
         EXPECT_EQ(r.main.Mode(), 5) << "the rename of the port starts";
       }},
      {"connect remote busy", Connect, "R1|COM/COM3", "ConnectDevice", "finished", Answer("remote_device_busy"), 0, false,
       IDS_ERR_REMOTE_COMPORT_BUSY, IDS_BANNER_REMOTE_COMPORT_BUSY, {}},
      {"connect offline", Connect, "R1|COM/COM3", "ConnectDevice", "finished", Answer("offline"), 0, false,
       IDS_ERR_OFFLINE_TRY_LATER, IDS_ERR_OFFLINE_TRY_LATER, {}},
      {"connect no driver", Connect, "R1|COM/COM3", "ConnectDevice", "finished", Answer("driver_error"), 0, false, kNone,
       kNone,
       [](ResultRig& r) {
         // A driver error is told through the shell, which is why the row expects no error texts.
         // Comparing the whole list also fixes the order: the message first, then the restoring of
         // the window.
         EXPECT_EQ(r.shell->calls, (std::vector<std::string>{"ShowNoDriverError(true, false, lab)", "PostRestoreWindow()"}));
       }},
      {"connect unknown", Connect, "R1|COM/COM3", "ConnectDevice", "finished", Answer("weird"), 0, false,
       IDS_OPERATION_ERROR, kNone,
       [port_failed, port](ResultRig& r) { EXPECT_EQ(r.model.errors[port].second, port_failed); }},
      {"disconnect ok", Disconnect, "R1|COM/COM3", "DisconnectDevice", "finished", Answer("OK"), 0, true, kNone, kNone,
       {}},
      {"disconnect offline", Disconnect, "R1|COM/COM3", "DisconnectDevice", "finished", Answer("offline"), 0, false,
       IDS_ERR_OFFLINE_TRY_LATER, IDS_ERR_OFFLINE_TRY_LATER, {}},
      {"disconnect timeout", Disconnect, "R1|COM/COM3", "DisconnectDevice", "timeout", {}, 0, false,
       IDS_OPERATION_ERROR, kNone,
       [port](ResultRig& r) {
         // The table can hold only a plain string id. A text with the device name filled in has to
         // be compared here, and the row's second id stays kNone.
         EXPECT_EQ(r.model.errors[port].second,
                   FormatPlaceholder(TranslateId(IDS_ERR_ON_DISCONNECT_DEV), "{dev}", u"Port"));
       }},
      {"lock ok", Lock, "L1|USB/1", "LockDevice", "finished", Answer("OK"), 0, true, kNone, kNone, {}},
      {"lock timeout", Lock, "L1|USB/1", "LockDevice", "timeout", {}, 0, false, kNone, kNone, {}},
      {"lock refused", Lock, "L1|USB/1", "LockDevice", "finished", Answer("denied"), 0, false, kNone, kNone, {}},
      {"time-out ok", [](ResultRig& r) { return r.impl().Commands().SetDisconnectTimeout(r.key, 60); }, "L1|USB/1",
       "SetDisconnectTimeout", "finished", Answer("OK"), 0, true, kNone, kNone, {}},
      {"port name ok", [](ResultRig& r) { return r.impl().Commands().SetComportName(r.port, "COM9"); }, "R1|COM/COM3",
       "SetComportName", "finished", Answer("OK"), 0, true, kNone, kNone, {}},
      {"port name refused", [](ResultRig& r) { return r.impl().Commands().SetComportName(r.port, "COM9"); }, "R1|COM/COM3",
       "SetComportName", "finished", Answer("name_conflict"), 0, false, IDS_ERR_CANT_SET_COMPORT_NAME_REASON,
       IDS_ERR_CANT_SET_COMPORT_NAME, [](ResultRig& r) { EXPECT_EQ(r.main.Mode(), 5); }},
      {"parameters ok", [](ResultRig& r) { return r.impl().Commands().ChangeConnectionParameters(r.port, Json::Value()); },
       "R1|COM/COM3", "ChangeConnectionParameters", "finished", Answer("OK"), 0, false, kNone, kNone, {}},
      {"parameters refused", [](ResultRig& r) { return r.impl().Commands().ChangeConnectionParameters(r.port, Json::Value()); },
       "R1|COM/COM3", "ChangeConnectionParameters", "finished", Answer("x"), 0, false, IDS_OPERATION_ERROR, kNone,
       [port](ResultRig& r) {
         EXPECT_EQ(r.model.errors[port].second,
                   FormatPlaceholder(TranslateId(IDS_ERR_ON_SET_COMPRESSION_DEV), "{dev}", u"Port"));
       }},
      {"forget ok", [](ResultRig& r) { return r.impl().Commands().ForgetConnection(r.port); }, "R1|COM/COM3", "ForgetConnection",
       "finished", Answer("OK"), 0, false, kNone, kNone, {}},
      {"forget refused clears the action", [](ResultRig& r) { return r.impl().Commands().ForgetConnection(r.port); }, "R1|COM/COM3",
       "ForgetConnection", "finished", Answer("x"), 0, false, IDS_OPERATION_ERROR, kNone, {}},
      {"invite ok", [](ResultRig& r) { return r.impl().Commands().AddInvite(r.key, "bob@x.test"); }, "L1|USB/1", "AddInvite",
       "finished", Answer("OK", R"(,"id_invite":"12")"), 0, true, kNone, kNone,
       [](ResultRig& r) {
         // The id 12 comes from the answer. Were the invite missing, the index operator would add
         // an empty one, whose status is not "created", so the check would still fail.
         EXPECT_EQ(r.model.tree->Device("L1|USB/1")->invites["12"].status, "created");
         // Guards the indexing below. A failed ASSERT leaves only this lambda; the loop over the
         // rows goes on.
         ASSERT_EQ(r.main.infos.size(), 1u);
         EXPECT_NE(r.main.infos[0].find(u"bob@x.test"), std::u16string::npos);
         EXPECT_EQ(r.main.infos[0].find(u"{"), std::u16string::npos) << "every placeholder filled";
       }},
      {"invitee unknown", [](ResultRig& r) { return r.impl().Commands().AddInvite(r.key, "bob@x.test"); }, "L1|USB/1", "AddInvite",
       "finished", Answer("user_not_found"), 0, false, kNone, kNone,
       [](ResultRig& r) {
         ASSERT_EQ(r.shell->boxes.size(), 1u);
         EXPECT_NE(r.shell->boxes[0].find(u"<bob@x.test>"), std::u16string::npos);
         // After the message box the mail program is opened for the unknown invitee, and the
         // window is restored last.
         EXPECT_EQ(r.shell->calls, (std::vector<std::string>{"OpenUrl(mailto:bob@x.test)", "PostRestoreWindow()"}));
       }},
      {"invite exists", [](ResultRig& r) { return r.impl().Commands().AddInvite(r.key, "bob@x.test"); }, "L1|USB/1", "AddInvite",
       "finished", Answer("already_exists"), 0, false, kNone, kNone, {}},
      {"invite refused", [](ResultRig& r) { return r.impl().Commands().AddInvite(r.key, "bob@x.test"); }, "L1|USB/1", "AddInvite",
       "timeout", {}, 0, false, kNone, IDS_OPERATION_ERROR, {}},
      {"delete invite ok", [](ResultRig& r) { return r.impl().Commands().DeleteInvite(r.key, "4"); }, "L1|USB/1", "DelInvite",
       "finished", Answer("OK"), 0, true, kNone, kNone,
       [](ResultRig& r) {
         // Uses count because the index operator would insert the very entry that must be gone.
         EXPECT_EQ(r.model.tree->Device("L1|USB/1")->invites.count("4"), 0u);
         EXPECT_EQ(r.main.infos, (std::vector<std::u16string>{
                                     FormatPlaceholder(TranslateId(IDS_INVITE_WAS_DELETED), "{email}", u"ann@x.test")}));
       }},
      {"delete invite refused", [](ResultRig& r) { return r.impl().Commands().DeleteInvite(r.key, "4"); }, "L1|USB/1", "DelInvite",
       "finished", Answer("x"), 0, false, kNone, IDS_OPERATION_ERROR, {}},
      {"accept ok", [](ResultRig& r) { return r.impl().Commands().AcceptInvite(r.port, "6"); }, "R1|COM/COM3", "AcceptInvite",
       "finished", Answer("OK"), 0, true, kNone, kNone,
       [](ResultRig& r) { EXPECT_EQ(r.model.tree->Device("R1|COM/COM3")->invites["6"].status, "accepted"); }},
      {"accept refused", [](ResultRig& r) { return r.impl().Commands().AcceptInvite(r.port, "6"); }, "R1|COM/COM3", "AcceptInvite",
       "finished", Answer("x"), 0, false, kNone, IDS_OPERATION_ERROR, {}},
      {"description whatever", [](ResultRig& r) { return r.impl().Commands().SetDeviceDescription(r.key, "new"); }, "L1|USB/1",
       "SetDeviceDescription", "timeout", {}, 0, false, kNone, kNone,
       [](ResultRig& r) {
         // The activity entry is expected even though the result is a timeout, and no error row
         // appears.
         EXPECT_EQ(r.model.ActivityTexts(), (std::vector<std::string>{"device description was changed"}));
       }},
  };
  for (const ResultCase& row : cases) {
    // Adds the row's name to each failure message; without it a failing line in the loop would not
    // tell which row it was.
    SCOPED_TRACE(row.name);
    ResultRig rig;
    ASSERT_TRUE(row.send(rig));
    // The facade counts request ids upwards and the row has just sent one command, so the last id
    // given out is next_id - 1. On a new rig that is 1.
    const int id = rig.facade->next_id - 1;
    // Repeats the arguments of the request as the service returns them. They must agree with what
    // the row's lambda sent, or the result would speak of another invite or address.
    Json::Value parameters(Json::objectValue);
    if (std::string(row.command) == "AddInvite") parameters["email"] = "bob@x.test";
    if (std::string(row.command) == "DelInvite") parameters["id_invite"] = "4";
    if (std::string(row.command) == "AcceptInvite") parameters["id_invite"] = "6";
    rig.Deliver(ControllerRig::Result(id, row.command, row.status, row.answer, parameters));
    // Page work, such as starting the rename of a port, waits for the window thread and would not
    // be visible to the checks without this.
    rig.Drain();
    // The expected value is 0 in every row: success, refusal and time-out all have to end the
    // pending action, or the device would go on looking busy.
    EXPECT_EQ(rig.model.GetDeviceAction(row.device), row.action_left);
    EXPECT_EQ(!rig.model.completed.empty(), row.completed);
    if (row.error_first == kNone && row.error_second == kNone) {
      EXPECT_EQ(rig.model.errors.count(row.device), 0u);
    } else {
      // Must stop the test when the row is missing, since the index operator below would quietly
      // create an empty one.
      ASSERT_EQ(rig.model.errors.count(row.device), 1u);
      EXPECT_EQ(rig.model.errors[row.device].first, Text(row.error_first));
      // A kNone here means that the loop does not compare the second text, not that it is blank.
      // "connect unknown" is such a row and checks the text in its own lambda. A kNone as the
      // first id, as in "invite refused", does demand an empty text.
      if (row.error_second != kNone) {
        EXPECT_EQ(rig.model.errors[row.device].second, Text(row.error_second));
      }
    }
    if (row.more) row.more(rig);
    // A second result for the same id finds nothing to act on.
    const auto errors = rig.model.errors;
    // The answer is a refusal on purpose: for a command like connect it would write an error if
    // the request were still on record.
    rig.Deliver(ControllerRig::Result(id, row.command, "finished", Answer("x"), parameters));
    EXPECT_EQ(rig.model.errors, errors);
  }
}

// The name in the message cannot come from the tree here. It is the one handed to the model
// together with the pending action when the command was sent.
TEST(CommandResults, AFailedConnectNamesADeviceThatHasLeftTheTreeByItsRecordedName) {
  ResultRig rig;
  ASSERT_TRUE(rig.impl().Commands().ConnectDevice(rig.port, ""));
  // The result will look for R1|COM/COM3 in vain, although rig.port still holds the device.
  rig.model.tree->remote.clear();
  rig.Deliver(ControllerRig::Result(1, "ConnectDevice", "finished", Answer("weird")));
  EXPECT_EQ(rig.model.errors["R1|COM/COM3"].second,
            FormatPlaceholder(TranslateId(IDS_ERR_FAILED_TO_CONNECT_DEV), "{dev}", u"Port"));
}

// Even an OK answer has no device to attach the invite to. The pending action must still end, and
// no message about the invite is shown.
TEST(CommandResults, AnInvitationWhoseRowHasGoneClearsItsAction) {
  ResultRig rig;
  ASSERT_TRUE(rig.impl().Commands().AddInvite(rig.key, "bob@x.test"));
  rig.model.tree->local->devices.clear();
  rig.Deliver(ControllerRig::Result(1, "AddInvite", "finished", Answer("OK", R"(,"id_invite":"12")")));
  EXPECT_EQ(rig.model.GetDeviceAction("L1|USB/1"), 0);
  EXPECT_TRUE(rig.main.infos.empty());
}

// Covers commands that belong to a node or to a caller's callback instead of a device. All of them
// share one rig, so the literal ids 1 to 5 follow the order of sending; inserting a command shifts
// the later ones.
TEST(CommandResults, NodeAndCallbackResults) {
  ResultRig rig;
  rig.model.AddRemoteNode("R2", "laptop", kOwnAccountNode);
  ASSERT_TRUE(rig.impl().Commands().SetComputerName("R2", "dup"));
  rig.Deliver(ControllerRig::Result(1, "SetComputerName", "finished", Answer("name_exist")));
  rig.Drain();
  // The error row is kept under the bare node id, with no device part.
  EXPECT_EQ(rig.model.errors["R2"].second, TranslateId(IDS_ERR_COMP_NAME_EXIST));
  ASSERT_TRUE(rig.impl().Commands().SetComputerName("R2", "new"));
  rig.Deliver(ControllerRig::Result(2, "SetComputerName", "finished", Answer("OK")));
  ASSERT_TRUE(rig.impl().Commands().SetComputerName("R2", "late"));
  // Of the three renames only the second succeeds, so the activity list at the end holds a single
  // entry for them.
  rig.Deliver(ControllerRig::Result(3, "SetComputerName", "timeout"));

  // Collects what the callbacks receive, in order of arrival. The "?" default would show up in the
  // list if a key were missing from the map.
  std::vector<std::string> seen;
  ASSERT_TRUE(rig.impl().Commands().LogoutComputer("R2", [&](const CVariantsMap& m) {
    seen.push_back(m.GetStdString("id_comp", "?") + ":" + m.GetStdString("error", "?"));
  }));
  // A timeout brings no answer, so the callback learns the node from these parameters; its error
  // then reads "@timeout".
  Json::Value logout(Json::objectValue);
  logout["id_comp"] = "R2";
  rig.Deliver(ControllerRig::Result(4, "LogoutComputer", "timeout", {}, logout));
  ASSERT_TRUE(rig.impl().Commands().SetProxySettings(Json::Value(), [&](const CVariantsMap& m) {
    seen.push_back("proxy:" + m.GetStdString("error", "?"));
  }));
  rig.Deliver(ControllerRig::Result(5, "SetProxySettings", "finished", Answer("bad")));
  // Only the first answer has both an OK and a version. The callback is therefore expected once,
  // and the two later answers must leave the stored 4.2 alone.
  for (const char* answer : {R"({"error":"OK","version":"4.2"})", R"({"error":"OK"})", R"({"error":"x"})"}) {
    ASSERT_TRUE(rig.controller->RequestServerVersion([&](const CVariantsMap&) { seen.push_back("version"); }));
    Json::Value parsed;
    Core::JsonText::Read(answer, parsed);
    rig.Deliver(ControllerRig::Result(rig.facade->next_id - 1, "GetServerVersion", "finished", parsed));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"R2:@timeout", "proxy:bad", "version"}));
  EXPECT_EQ(rig.model.server_version, "4.2");
  EXPECT_EQ(rig.model.ActivityTexts(), (std::vector<std::string>{"local node name was changed", "node was logged out"}));
}

// No command is sent before the result: sign-in requests are not recorded, so id 9 is arbitrary
// and the result has to be recognised by its command name.
TEST(CommandResults, SignInResultsGoToThePageFlowWhateverTheOutcome) {
  ResultRig rig;
  rig.main.page = kLoginStubPage;
  rig.Deliver(ControllerRig::Result(9, "LoginComputer", "timeout"));
  EXPECT_TRUE(rig.shell->login.errors.empty()) << "page work waits for the window thread";
  rig.Drain();
  EXPECT_TRUE(rig.model.ActivityTexts().empty()) << "a timed-out sign-in is no sign-in";
  EXPECT_EQ(rig.shell->login.errors, (std::vector<std::u16string>{TranslateId(IDS_HTTPS_CONN_TIMEOUT)}));
}

// An entry needs both the status "finished" and the answer OK. The last row pairs a timeout with
// an OK answer to show that the answer alone is not enough.
TEST(CommandResults, OnlyASignInThatTookPlaceIsNotedInTheActivity) {
  struct Case {
    const char* command;
    const char* status;
    Json::Value answer;
    // The complete list expected; empty means that nothing may be noted.
    std::vector<std::string> activity;
  };
  const Case cases[] = {
      {"LoginComputer", "finished", Answer("OK"), {"node was logged in by email"}},
      {"LoginComputerByToken", "finished", Answer("OK"), {"node was logged in by token"}},
      {"LoginComputer", "finished", Answer("wrong_password"), {}},
      {"LoginComputerByToken", "finished", Answer("bad_token"), {}},
      {"LoginComputer", "timeout", Answer("OK"), {}},
  };
  for (const Case& c : cases) {
    ResultRig rig;
    rig.main.page = kLoginStubPage;
    rig.Deliver(ControllerRig::Result(9, c.command, c.status, c.answer));
    rig.Drain();
    EXPECT_EQ(rig.model.ActivityTexts(), c.activity) << c.command << " " << c.status << " " << Core::JsonText::WriteCompact(c.answer);
  }
}

#ifndef NDEBUG
// The user's commands are sent from the window thread, where the rows they
// change are drawn: one sent from another thread is a fault the debug
// build stops at once, naming the command.
TEST(CommandResultsDeathTest, ACommandFromAnotherThreadAborts) {
  // Makes the child process start the test program anew instead of going on from a fork, which
  // matters because the statement under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    // The beginning of the pattern that the abort message must match, so it has to be spelled as
    // the message spells it.
    const char* method;
    std::function<bool(ResultRig&)> send;
  } cases[] = {
      {"ServiceCommands::ConnectDevice", Connect},
      {"ServiceCommands::LockDevice", Lock},
      {"ServiceCommands::SetComputerName", [](ResultRig& r) { return r.impl().Commands().SetComputerName("L1", "x"); }},
      {"ServiceCommands::LoginComputer", [](ResultRig& r) { return r.impl().Commands().LoginComputer("a@x", "p"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ResultRig rig;
    // Joining keeps the statement from ending before the command has run. If the command returned
    // normally, the statement would too, and EXPECT_DEATH would fail.
    const auto from_another_thread = [&] { std::thread([&] { c.send(rig); }).join(); };
    EXPECT_DEATH(from_another_thread(), std::string(c.method) + ".*runs outside the window thread");
  }
}
#endif

}  // namespace
}  // namespace tarvo::gui::testing
