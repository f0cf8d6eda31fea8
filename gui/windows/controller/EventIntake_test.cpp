/*
 * Feeds JSON batches through a controller built on fakes and checks what they leave in the model
 * and the log. A ControllerRig supplies the controller, model and link, and Deliver hands it a
 * batch as the service would. LogCapture is shared by the whole process, so tests that read it
 * clear it before delivering. The cases cover malformed input, the order of events, timed-out
 * commands and the masking of secrets.
 */
#include <gtest/gtest.h>

#include <thread>

#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "testing/LogCapture.h"

namespace tarvo::gui::testing {
namespace {

using velmora::test::LogCapture;

// The intake's lines, in the order written.
const std::vector<std::string> kIntakeLines = {
    "no events available",           "Error parsing json event from dll", "No handler for dll event",
    "Malformed event object",        "Command has finished but has no result", "No handler for result of command"};

// One batch with its expected outcome. The entries of lines are fragments, compared by position
// with the captured lines that match kIntakeLines, so a row with no entries demands that none of
// those messages appears.
struct BatchCase {
  const char* name;
  const char* batch;  // null: the link has nothing waiting
  std::vector<std::string> lines;
  std::string account_email;  // what misc_info events left in the model
};

// The rows show that a bad event does not stop its batch: in "bad event among good" the unknown x
// is logged and the loop goes on. The last misc_info there has no email and leaves a@x in place,
// whereas in "events in order" the second address replaces the first.
TEST(EventIntake, BatchesBecomeHandlerCallsAndLogLines) {
  const BatchCase cases[] = {
      {"nothing waiting", nullptr, {"no events available"}, ""},
      {"not JSON", "not json", {"Error parsing json event from dll: not json"}, ""},
      {"JSON but no array", R"({"event":"misc_info","email":"a@x"})", {}, ""},
      {"empty array", "[]", {}, ""},
      {"unknown event", R"([{"event":"weather"}])", {"No handler for dll event weather"}, ""},
      {"events in order", R"([{"event":"misc_info","email":"a@x"},{"event":"misc_info","email":"b@x"}])", {}, "b@x"},
      {"bad event among good", R"([{"event":"misc_info","email":"a@x"},{"event":"x"},{"event":"misc_info"}])",
       {"No handler for dll event x"}, "a@x"},
      {"parameters as text", R"([{"event":"command_result","id_cmd":1,"status":"finished","parameters":"x"}])",
       {R"(Malformed event object: command_result: {"event":"command_result","id_cmd":1,"parameters":"x","status":"finished"})"},
       ""},
      {"no id", R"([{"event":"command_result","status":"finished","parameters":{}}])",
       {"Malformed event object: command_result"}, ""},
      // Members of other kinds are logged and turned away, not thrown at.
      {"members of other kinds",
       R"([{"event":"command_result","id_cmd":"x","status":{},"parameters":{"command":[]}},{"event":{"a":1}}])",
       {"Malformed event object: command_result", R"(No handler for dll event {"a":1})"}, ""},
      {"finished without result",
       R"([{"event":"command_result","id_cmd":1,"status":"finished","parameters":{"command":"LockDevice"}}])",
       {"Command has finished but has no result"}, ""},
      {"command without handler",
       R"([{"event":"command_result","id_cmd":1,"status":"finished","parameters":{"command":"DisconnectAll"},"result":{"error":"OK"}}])",
       {"No handler for result of command DisconnectAll"}, ""},
  };
  // A new rig and a cleared log per row keep an address or a line of one row from satisfying the
  // next.
  for (const BatchCase& row : cases) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    LogCapture::Get().Clear();
    if (row.batch) {
      rig.Deliver(std::string(row.batch));
    } else {
      // Nothing waits; the link calls on its own thread all the same.
      std::thread([&rig] { rig.controller->OnDllEventCallback(); }).join();
    }
    std::vector<std::string> lines = LogCapture::Get().Matching(kIntakeLines);
    EXPECT_EQ(lines.size(), row.lines.size());
    // The size check above does not stop the test, so the loop is bounded by the shorter list and
    // still shows the lines that do exist.
    for (size_t i = 0; i < std::min(lines.size(), row.lines.size()); ++i) {
      EXPECT_NE(lines[i].find(row.lines[i]), std::string::npos) << lines[i];
    }
    EXPECT_EQ(rig.model.account_email, row.account_email);
  }
}

// The last event carries ids alone. Its text "<c@x> connected to <Dongle>" can be formed just when
// the computer_changed before it has already put device USB/1 and connection c1 into the model.
TEST(EventIntake, EachEventSeesTheModelChangesOfTheOneBefore) {
  ControllerRig rig;
  rig.Deliver(std::string(R"([
    {"event":"status_changed","status":{"pipe":"connected","server":"connected","usb_driver":"OK"}},
    {"event":"computer_changed","comp_info":{"local":true,"id_comp":"L1","comp_name":"desk","devices":[
      {"id_device":"USB/1","name":"Dongle","kind":"usbdevice","status":"online","shared":"true",
       "connect_info":[{"id_connection":"c1","id_comp_client":"R1","email_client":"c@x"}]}]}},
    {"event":"connection_status","id_comp":"L1","id_device":"USB/1","id_connection":"c1","status":"done"}])"));
  EXPECT_EQ(rig.model.ActivityTexts(),
            (std::vector<std::string>{"connected to service", "connected to server", "<c@x> connected to <Dongle>"}));
  // The status event names usb_driver and says nothing of a serial driver, which must then read as
  // false.
  EXPECT_FALSE(rig.model.serial_driver);
}

TEST(EventIntake, ATimedOutResultReachesItsHandlerWithoutAnAnswer) {
  ControllerRig rig;
  auto local = rig.model.AddLocalNode("L1", "desk");
  local->AddDevice("USB/1", "Dongle");
  // Locking marks the device as busy at once, before any result arrives; the delivered timeout has
  // to clear that mark.
  ASSERT_TRUE(rig.controller->LockDevice("L1|USB/1", false, true));
  EXPECT_EQ(rig.model.GetDeviceAction("L1|USB/1"), kActionLock);
  rig.Deliver(ControllerRig::Result(1, "LockDevice", "timeout"));
  EXPECT_EQ(rig.model.GetDeviceAction("L1|USB/1"), 0);
  EXPECT_TRUE(rig.model.errors.empty()) << "a lock that timed out leaves no error row";
}

TEST(EventIntake, SecretsAndTheSignInTokenAreMaskedInTheEventLog) {
  ControllerRig rig;
  LogCapture::Get().Clear();
  rig.Deliver(std::string(R"([
    {"event":"command_result","id_cmd":7,"status":"timeout","parameters":{"command":"LoginComputer","email":"a@x","password":"hunter2"}},
    {"event":"command_result","id_cmd":8,"status":"timeout","parameters":{"command":"LoginComputerByToken","key":"tok-123456"}},
    {"event":"connection_status","id_comp":"L1","id_device":"USB/1","password":"not logged at all"}])"));
  // The second pattern would catch a connection_status line if one were written. Two lines from
  // three events therefore prove that this event is left out of the log.
  const std::vector<std::string> lines = LogCapture::Get().Matching({"event: command_result", "event: connection"});
  // Stops the test on a wrong count, since lines[0] and lines[1] are read below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("event: command_result: LoginComputer {7}: timeout: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("password":"*****")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("key":"*****")"), std::string::npos) << lines[1];
  // Counts over the whole captured log, so a secret written by some other logger would be found as
  // well.
  EXPECT_EQ(LogCapture::Get().Count("hunter2"), 0u);
  EXPECT_EQ(LogCapture::Get().Count("tok-123456"), 0u);
}

}  // namespace
}  // namespace tarvo::gui::testing
