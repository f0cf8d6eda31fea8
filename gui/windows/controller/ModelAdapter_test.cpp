/*
 * Runs the controller against a real CModel through the adapter, with service events as input. The
 * tests deliver computer_changed events built from service JSON, then look at both sides: the
 * controller's device entries and the model's own activities, errors and actions.
 */
#include <gtest/gtest.h>

#include "common/Core/JsonText/JsonText.h"
#include "gui/windows/common/NodeTree.h"
#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/ModelAdapter.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/usb_tree/DeviceInfo.h"
#include "platform/text/Unicode.h"

namespace tarvo::gui::testing {
namespace {

// Builds the event that the controller receives, from a node in the service's own JSON form. The
// "local" flag is set after the conversion, because assigning comp_info replaces the whole object.
Json::Value Event(const std::string& service_node, bool local) {
  Json::Value node;
  Core::JsonText::Read(service_node, node);
  Json::Value event(Json::objectValue);
  event["event"] = "computer_changed";
  event["comp_info"] = control::ConvertNodeTree(node);
  event["comp_info"]["local"] = local;
  return event;
}

// The controller on the client's real model, through the adapter.
struct RealModelRig : ControllerRig {
  // Must be declared before `adapter`: members are built in order, and the adapter keeps a
  // reference to this model.
  CModel real;
  std::unique_ptr<IModel> adapter = CreateModelAdapter(real);
  RealModelRig() { controller->SetModel(adapter.get()); }
  std::vector<std::string> Activities() {
    std::vector<std::string> texts;
    const auto activities = real.GetActivities();
    for (const DeviceInfoPtr& entry : *activities) {
      // The cast is unchecked and relies on the list holding only activity rows.
      texts.push_back(platform::text::Utf16ToUtf8(std::static_pointer_cast<CSpecialInfoActivity>(entry)->text));
    }
    return texts;
  }
};

TEST(ModelAdapter, ComputerChangesReachTheRealModel) {
  RealModelRig rig;
  rig.Deliver(Event(R"({"nid":"L1","name":"desk","st":"onl","devs":{"USB/1":{"st":"shr","info":{"name":"Key","kind":"usb"}}}})",
                    true));
  // The same device again, now with an invite. The difference between the two events is what
  // produces the single activity expected below.
  rig.Deliver(Event(R"({"nid":"L1","name":"desk","st":"onl","devs":{"USB/1":{"st":"shr","info":{"name":"Key","kind":"usb"},
                     "invites":[{"invid":"4","to":"ann@x.test","st":"created"}]}}})",
                    true));
  EXPECT_EQ(rig.real.GetLocalNodeId(), u"L1");
  EXPECT_EQ(rig.Activities(), (std::vector<std::string>{"local device <Key> was shared to <ann@x.test>"}));
  const DevicePtr key = rig.impl().FindItemInfo("L1|USB/1");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->IsLocal());
  EXPECT_EQ(key->GetInvites().at("4").email, "ann@x.test");

  // An invitation deleted by the service's answer leaves the real tree.
  ASSERT_TRUE(rig.impl().Commands().DeleteInvite(key, "4"));
  Json::Value parameters;
  parameters["id_invite"] = "4";
  Json::Value ok;
  ok["error"] = "OK";
  rig.Deliver(ControllerRig::Result(1, "DelInvite", "finished", ok, parameters));
  // The device is looked up again because `key` still shows the record it was made from.
  EXPECT_TRUE(rig.impl().FindItemInfo("L1|USB/1")->GetInvites().empty());
  EXPECT_EQ(rig.real.GetDeviceAction(u"L1|USB/1"), 0);
}

TEST(ModelAdapter, PruningKeepsOtherNodesRows) {
  RealModelRig rig;
  rig.Deliver(Event(R"({"nid":"L1","name":"desk","st":"onl"})", true));
  rig.runner->RunAll();
  rig.real.AddError(u"R2|USB/gone", u"", u"x");
  rig.real.AddError(u"L1|USB/1", u"", u"x");
  // R2 arrives with USB/2 only, so its error for USB/gone goes while the L1 error stays.
  rig.Deliver(Event(R"({"nid":"R2","name":"laptop","st":"onl","devs":{"USB/2":{"st":"shr","info":{"name":"Disk","kind":"usb"}}}})",
                    false));
  rig.runner->RunAll();
  EXPECT_FALSE(rig.real.FindError(u"R2|USB/gone"));
  EXPECT_TRUE(rig.real.FindError(u"L1|USB/1"));
}

}  // namespace
}  // namespace tarvo::gui::testing
