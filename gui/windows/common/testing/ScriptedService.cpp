#include "gui/windows/common/testing/ScriptedService.h"

#include <unistd.h>

#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"

namespace tarvo::control::Testing {

ScriptedService::~ScriptedService() {
  if (acceptor_.joinable()) acceptor_.join();
  Drop();
}

void ScriptedService::AcceptInBackground() {
  if (acceptor_.joinable()) acceptor_.join();
  Drop();
  received_ = std::make_unique<JSON::Testing::EventQueue>();
  acceptor_ = std::thread([this] {
    const int socket = listener_.Accept();
    if (socket < 0) return;
    transport_ = Net::CreateSSLTransportWithSharedContext("Control", socket, SSL::CreateContextDH(), true);
    if (!transport_) {
      close(socket);
      return;
    }
    connection_ = JSON::Connection::Create(transport_, "Control", "ctl-");
    connection_->Launch(received_->Requests(), received_->Failures(), nullptr);
  });
}

bool ScriptedService::Accepted() {
  if (acceptor_.joinable()) acceptor_.join();
  return connection_ != nullptr;
}

Json::Value ScriptedService::Expect(const std::string& cmd) {
  while (true) {
    const JSON::Testing::Event event = received_->Next();
    if (event.kind == JSON::Testing::Event::kNone || event.kind == JSON::Testing::Event::kFailure) return {};
    if (JSON::MemberText(event.packet, "cmd") == cmd) return event.packet;
  }
}

void ScriptedService::Send(const Json::Value& message) {
  if (connection_) connection_->Send(message);
}

void ScriptedService::SendRaw(const std::string& bytes) {
  if (transport_) transport_->Send(bytes.data(), bytes.size());
}

void ScriptedService::Drop() {
  if (connection_) connection_->Close();
  connection_.reset();
  transport_.reset();
}

}  // namespace tarvo::control::Testing
