// The question before every remote device in use is disconnected: asked
// with their number, answered by the user, and acted on with the list as
// it is when the answer comes.
#include <gtest/gtest.h>

#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui::testing {
namespace {

// A local node, an own node with one device in use and one free, and a node
// of another account with one device in use.
struct InUseRig : ControllerRig {
  InUseRig() {
    model.AddLocalNode("L1", "desk");
    auto own = model.AddRemoteNode("R2", "laptop", kOwnAccountNode);
    own->AddDevice("USB/1", "Key")->connected = true;
    own->AddDevice("USB/2", "Disk");
    model.AddRemoteNode("R7", "lab", kOtherAccountNode, "o@x.test")->AddDevice("USB/3", "Dongle")->connected = true;
  }
  // The question as the user sees it, then its answer.
  void AskAndAnswer(int answer) {
    shell->answer = answer;
    impl().Commands().DisconnectAllRemoteDevices();
    EXPECT_TRUE(shell->boxes.empty()) << "asked from the modal queue, not at once";
    Drain();
  }
};

TEST(DisconnectAllRemoteDevices, AsksWithTheNumberInUseAndActsOnlyOnOk) {
  const struct {
    int answer;
    std::vector<std::string> calls;
  } kCases[] = {
      {IControllerShell::kIdOk, {"DisconnectDevice(R2, USB/1)", "DisconnectDevice(R7, USB/3)"}},
      {platform::ui::id::kCancel, {}},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.answer);
    InUseRig rig;
    rig.AskAndAnswer(test.answer);
    EXPECT_EQ(rig.shell->boxes,
              (std::vector<std::u16string>{u"Are you sure you want to disconnect all remote devices (2) from this computer?"}));
    EXPECT_EQ(rig.facade->Calls(), test.calls);
    for (const char* id : {"R2|USB/1", "R7|USB/3"}) {
      EXPECT_EQ(rig.model.GetDeviceAction(id) != 0, !test.calls.empty()) << id << ": a request in flight is marked";
    }
  }
}

TEST(DisconnectAllRemoteDevices, NothingInUseAsksNothing) {
  ControllerRig rig;
  rig.model.AddLocalNode("L1", "desk");
  rig.model.AddRemoteNode("R2", "laptop", kOwnAccountNode)->AddDevice("USB/2", "Disk");
  rig.impl().Commands().DisconnectAllRemoteDevices();
  rig.Drain();
  EXPECT_TRUE(rig.shell->boxes.empty());
  EXPECT_TRUE(rig.facade->Calls().empty());
}

// The user answers after the service reported a change: a device let go
// meanwhile is not disconnected again, one taken meanwhile is.
TEST(DisconnectAllRemoteDevices, TheListAtTheAnswerIsTheOneActedOn) {
  InUseRig rig;
  rig.shell->while_open = [&] {
    rig.model.tree->Device("R2|USB/1")->connected = false;
    rig.model.tree->Device("R2|USB/2")->connected = true;
  };
  rig.AskAndAnswer(IControllerShell::kIdOk);
  EXPECT_EQ(rig.facade->Calls(), (std::vector<std::string>{"DisconnectDevice(R2, USB/2)", "DisconnectDevice(R7, USB/3)"}));
}

}  // namespace
}  // namespace tarvo::gui::testing
