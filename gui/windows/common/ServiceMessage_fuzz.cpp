// What the service sends the desktop client over the control link: events
// about the link, the sign-in, nodes, devices, invitations and chat, and
// answers to the client's requests, whose texts the client's command manager
// reads and dispatches into the model. The input is the text of one message
// as the link hands it over. The link itself has no service to reach: every
// message goes to the command manager as if it had come on a link that went
// away meanwhile, which the manager must bear as well.
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "common/Core/Config/Config.h"
#include "common/Net/testing/LoopbackPair.h"
#include "gui/windows/common/CommandManager.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllModel.h"
#include "testing/ScopedMachineRoot.h"

namespace {

using namespace tarvo;
using namespace tarvo::control;

struct Client {
  Client() {
    // Nothing listens there: the link keeps trying, never connected.
    Core::Config::SetUtf8("gui_port", std::to_string(Net::Testing::FreeLoopbackPort()));
    controller->SetModel(model);
    controller->Start();
    if (!controller->GetManager() || !controller->GetWorkLoop()) __builtin_trap();
  }
  velmora::test::ScopedMachineRoot machine;
  std::shared_ptr<CDllModel> model = std::make_shared<CDllModel>();
  std::shared_ptr<CDllController> controller = std::make_shared<CDllController>();
};

// Waits until the controller's loop has run what was posted before.
void Settle(const std::shared_ptr<Core::WorkLoop>& loop) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  loop->Post([ran] { ran->set_value(); });
  done.wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Client client;
  client.controller->GetManager()->Parse(nullptr, std::string(reinterpret_cast<const char*>(data), size));
  Settle(client.controller->GetWorkLoop());
  return 0;
}
