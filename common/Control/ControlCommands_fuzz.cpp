// A desktop client's command on a session's control link, as the link
// hands it on once the frame is decoded: the JSON text of the request, the
// command its "cmd" names. The session behind is the tests' recording one;
// answers go over a real TLS link to a client that drops them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/Control/ControlCommands.h"
#include "common/Control/testing/RecordingSession.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

using namespace tarvo;

struct Link {
  std::shared_ptr<Core::WorkLoop> loop = Core::WorkLoop::Create("control-fuzz");
  std::shared_ptr<JSON::Connection> client;
  std::shared_ptr<JSON::Connection> service;
};

// Made once and kept for the process: the proxy commands' registry in a
// machine root in memory, and the link.
Link& TheLink() {
  static Link* link = [] {
    setenv("VELMORA_MACHINE", velmora::fuzz::ScratchFolder().c_str(), 1);
    auto* made = new Link;
    made->loop->Launch(1);
    auto pair = Net::Testing::MakeTransportPair(tarvo::SSL::CreateContextDH(), tarvo::SSL::CreateContextDH());
    if (!pair.server || !pair.client) std::abort();
    made->client = JSON::Connection::Create(pair.client, "Daemon", "client-");
    made->client->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                         [](const boost::system::error_code&) {}, nullptr);
    made->service = JSON::Connection::Create(pair.server, "Control", "gui-");
    made->service->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                          [](const boost::system::error_code&) {}, made->loop);
    return made;
  }();
  return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Control::Testing::RecordingSession session;
  Link& link = TheLink();
  Json::Value request;
  if (!JSON::Parse(std::string(reinterpret_cast<const char*>(data), size), request) || !request.isObject()) return 0;
  // On the loop, as the session runs them.
  session.loop = link.loop;
  link.loop->PostAndWait([&] { Control::OnCommand(session, link.service, JSON::MemberText(request, "cmd"), request); });
  session.TakeCalls();
  return 0;
}
