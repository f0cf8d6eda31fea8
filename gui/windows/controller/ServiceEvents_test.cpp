/*
 * Checks the events part through a whole controller built on fakes. Each test delivers JSON
 * through a ControllerRig, which runs the handlers on a second thread and waits for it, so model
 * changes can be read at once. Window work stays queued until Drain, so expectations before that
 * call cover the immediate effects and those after it the queued ones. The death test does the
 * opposite and calls the handlers directly on the window thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/Core/JsonText/JsonText.h"
#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/ServiceEvents.h"
#include "gui/windows/controller/testing/Fakes.h"

namespace tarvo::gui::testing {
namespace {

// EXPECT is used because googletest's ASSERT macros work only in functions that return void; a
// failed read is reported with its text and the test goes on.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_EQ(Core::JsonText::Read(text, value), Core::JsonText::ReadResult::kRead) << text;
  return value;
}

// The words are pasted in without escaping, so they must hold no quotes or backslashes.
Json::Value Status(const std::string& pipe, const std::string& server) {
  return Parse(R"({"event":"status_changed","status":{"pipe":")" + pipe + R"(","server":")" + server +
               R"(","usb_driver":"OK","serial_driver":"OK"}})");
}

// The first event changes the pipe state and writes two texts. The second repeats the pipe word
// but writes the server text again, since server words are not compared with earlier ones. The
// third changes the pipe state to broken and returns before its server word.
TEST(ServiceEvents, ServiceStateChangesWriteOnceAndABrokenLinkIgnoresTheServer) {
  ControllerRig rig;
  rig.main.page = kDevicesPage;
  rig.Deliver(Status("connected", "connected"));
  rig.Deliver(Status("connected", "connected"));
  rig.Deliver(Status("broken", "disconnected"));
  EXPECT_EQ(rig.model.ActivityTexts(), (std::vector<std::string>{"connected to service", "connected to server",
                                                                 "connected to server", "disconnected from service"}));
  EXPECT_EQ(rig.model.online, 1) << "the server word of the broken link's event is not read";
  EXPECT_EQ(rig.impl().GetServiceState(), kPipeBroken);
  rig.Drain();
  EXPECT_EQ(rig.main.page, kNoServicePage);
}

TEST(ServiceEvents, ServerLossQueuesTheEndOfTheInvitesRowAndOfModalState) {
  ControllerRig rig;
  rig.model.invites_device = "L1|USB/1";
  // Claims the modal state, so that the second claim after Drain can succeed only if the queued
  // task has ended it.
  ASSERT_TRUE(rig.tasks->TryBeginModal());
  rig.Deliver(Status("disconnected", "disconnected"));
  EXPECT_EQ(rig.model.online, 0);
  EXPECT_TRUE(rig.model.invites_device) << "queued, not run at once";
  rig.Drain();
  EXPECT_FALSE(rig.model.invites_device);
  EXPECT_TRUE(rig.tasks->TryBeginModal()) << "the modal state was ended";
  EXPECT_EQ(rig.model.ActivityTexts(), (std::vector<std::string>{"disconnected from server"}))
      << "the first disconnected pipe word is no change";
}

// One row: the node decides whether the device is ours, and the client's address, if there is one,
// who is named.
struct ConnectionCase {
  const char* node;
  const char* status;
  const char* client;
  const char* text;  // empty: no activity
};

TEST(ServiceEvents, ConnectionStatusesWriteTheirTableOfTexts) {
  const ConnectionCase cases[] = {
      {"L1", "done", "", "Node from our account connected to <Key>"},
      {"L1", "done", "c@x", "<c@x> connected to <Key>"},
      {"R1", "done", "", "connected to our account node's <Key>"},
      {"R1", "done", "c@x", "connected to <c@x>'s <Key>"},
      {"L1", "aborted", "", "Node from our account disconnected from <Key>"},
      {"L1", "aborted", "c@x", "<c@x> disconnected from <Key>"},
      {"R1", "aborted", "", "disconnected from our account node's <Key>"},
      {"R1", "aborted", "c@x", "disconnected from <c@x>'s <Key>"},
      {"L1", "connecting", "c@x", ""},
  };
  for (const ConnectionCase& row : cases) {
    SCOPED_TRACE(std::string(row.node) + " " + row.status + " " + row.client);
    // A new rig for each row, because the stored status and the activities of one row would change
    // what the next one writes.
    ControllerRig rig;
    rig.model.AddLocalNode("L1", "desk");
    auto node = std::string(row.node) == "L1" ? rig.model.tree->local : rig.model.AddRemoteNode("R1", "lab", kOwnAccountNode);
    // The event names the same "c9", so the handler finds this connection and takes the client's
    // address from it.
    node->AddDevice("USB/1", "Key")->connections["c9"] = {"R5", row.client};
    const Json::Value event = Parse(std::string(R"({"event":"connection_status","id_comp":")") + row.node +
                                    R"(","id_device":"USB/1","id_connection":"c9","status":")" + row.status +
                                    R"(","stats":{"kbytes_in":1.5,"kbytes_out":2}})");
    rig.Deliver(event);
    // The status is stored by now, so this delivery finds it unchanged.
    rig.Deliver(event);
    const std::vector<std::string> expected = *row.text ? std::vector<std::string>{row.text} : std::vector<std::string>{};
    EXPECT_EQ(rig.model.ActivityTexts(), expected) << "the same event again writes nothing";
    EXPECT_EQ(rig.model.GetConnectionStatus(std::string(row.node) + "|USB/1"), row.status);
  }
}

// One batch mixes complete and incomplete events. The empty account values and the banner event
// without data must leave the earlier values in place, and of the five chat events only the three
// complete ones may reach the chat.
TEST(ServiceEvents, AccountBannerLoginAndChatEventsReachTheirTargets) {
  ControllerRig rig;
  rig.main.page = kDevicesPage;
  rig.Deliver(std::string(R"([
    {"event":"misc_info","email":"me@x","server_version":"3.1"},
    {"event":"misc_info","email":"","server_version":""},
    {"event":"banner","x_banners":{"partial":"true"}},
    {"event":"banner"},
    {"event":"chat_status","nid":"R1","status":"ready","msg":[]},
    {"event":"chat_status","nid":"R1","status":"offline"},
    {"event":"chat_status","nid":"","status":"offline"},
    {"event":"chat_message","nid":"R1","msg":{"id":"m1"}},
    {"event":"chat_message","nid":"R1"},
    {"event":"login_required","server_error":"x"}])"));
  EXPECT_EQ(rig.model.account_email, "me@x");
  EXPECT_EQ(rig.model.server_version, "3.1");
  EXPECT_EQ(rig.model.banners["partial"].asString(), "true");
  EXPECT_TRUE(rig.chat->calls.empty()) << "chat changes go to the window thread in order";
  rig.Drain();
  EXPECT_EQ(rig.chat->calls, (std::vector<std::string>{"StatusAndHistory(R1,ready)", "Status(R1,offline)",
                                                       "Message(R1)", "CloseAll()", "Reset()"}));
  EXPECT_EQ(rig.main.page, kLoginStubPage);
}

#ifndef NDEBUG
// The service's events come on the link's thread: one handled on the window
// thread would stall the windows while it works, a fault the debug build
// stops at once, naming the part's method.
TEST(ServiceEventsDeathTest, AnEventHandledOnTheWindowThreadAborts) {
  // This style runs the test binary anew for each death check instead of going on from a plain
  // fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* method;
    std::function<void(ControllerRig&)> call;
  } cases[] = {
      {"ServiceEvents::OnDllEventCallback", [](ControllerRig& rig) { rig.controller->OnDllEventCallback(); }},
      {"ServiceEvents::ProcessDllEvents",
       [](ControllerRig& rig) { rig.impl().Events().ProcessDllEvents(Status("connected", "connected")); }},
      {"ServiceEvents::OnDllEvent_StatusChanged",
       [](ControllerRig& rig) { rig.impl().Events().OnDllEvent_StatusChanged(Status("connected", "connected")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The rig's constructor marks the current thread as the window thread, so the direct call
    // below breaks the rule without any further setup.
    ControllerRig rig;
    // The method's name must come first in the message, so a check that fires in some other method
    // doesn't pass.
    EXPECT_DEATH(c.call(rig), std::string(c.method) + ".*runs on the window thread");
  }
}
#endif

}  // namespace
}  // namespace tarvo::gui::testing
