// velmora-enrol: enrols this machine's node through the running service, as
// the desktop client's sign-in does, for a machine without the desktop
// client. The service's "request_login" brings the node's certificate
// request; the account server adds the node to the account ("/nodes/add")
// and issues its certificate, which goes back to the service in
// "set_certificate". The service then starts the node's session, which
// signs in.
//
//   VELMORA_ENROL_PASSWORD=... velmora-enrol EMAIL
//
// The password comes from the environment so that it never shows in the
// process list. Exit code 0 when the node is enrolled (or was already).
#include <json/value.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "common/Control/ServiceLink.h"
#include "common/Core/Semaphore.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"
#include "common/Net/https/AddNode.h"

namespace {

using namespace tarvo;

constexpr uint64_t kAnswerWaitMs = 30000;

// The first word of the service: the enrolment's request, or the status of
// a node that has its identity already.
struct Greeting {
  Core::Semaphore came;
  std::mutex lock;
  Json::Value login;
  std::string enrolled_as;
};

// What the service answered to "set_certificate".
struct Answer {
  Core::Semaphore came;
  std::mutex lock;
  std::string error = "no answer";
};

int Fail(const char* text) {
  std::fprintf(stderr, "velmora-enrol: %s\n", text);
  return 1;
}

int Enrol(const std::string& email, const std::string& password) {
  std::shared_ptr<JSON::Connection> connection =
      Control::ConnectToService(
          "enrol", [](Control::LinkStep, const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (!connection) return Fail("the service does not answer (is it running?)");
  auto greeting = std::make_shared<Greeting>();
  connection->Launch(
      [greeting](const std::string& cmd, const std::string&, const Json::Value& packet) {
        std::lock_guard guard(greeting->lock);
        if (cmd == "request_login") {
          greeting->login = packet;
        } else if (cmd == "node_info") {
          greeting->enrolled_as = JSON::MemberText(packet, "email");
        } else {
          return;
        }
        greeting->came.Post();
      },
      [greeting](const boost::system::error_code&) { greeting->came.Post(); }, nullptr);
  const bool greeted = greeting->came.TimedWait(kAnswerWaitMs);
  // The connection's thread takes the greeting's lock for every message the
  // service sends, and closing waits for that thread: the lock is let go
  // before any close.
  std::string enrolled_as;
  Json::Value login;
  {
    std::lock_guard guard(greeting->lock);
    enrolled_as = greeting->enrolled_as;
    login = greeting->login;
  }
  if (!enrolled_as.empty()) {
    std::printf("This node is enrolled already, as %s.\n", enrolled_as.c_str());
    connection->Close();
    return 0;
  }
  if (!greeted || login.isNull()) {
    connection->Close();
    return Fail("the service sent no certificate request");
  }

  const std::string certificate = Net::AddNode(
      {email, password, JSON::MemberText(login, "name"), JSON::MemberText(login, "hid"), JSON::MemberText(login, "csr")});
  if (certificate.empty()) {
    connection->Close();
    return Fail("the account server did not add the node (its log and this one's tell why)");
  }
  Json::Value request(Json::objectValue);
  request["cmd"] = "set_certificate";
  request["certificate"] = certificate;
  request["email"] = email;
  auto answer = std::make_shared<Answer>();
  const auto store = [answer](const std::string& error) {
    std::lock_guard hold(answer->lock);
    answer->error = error;
    answer->came.Post();
  };
  connection->SendRequest(
      request, [store](const Json::Value&) { store(""); },
      [store](const std::string& error, const Json::Value&) { store(error); });
  answer->came.TimedWait(kAnswerWaitMs);
  connection->Close();
  std::lock_guard hold(answer->lock);
  if (!answer->error.empty()) return Fail(("the service did not store the certificate: " + answer->error).c_str());
  std::printf("This node is enrolled as %s; its session signs in now.\n", email.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* password = std::getenv("VELMORA_ENROL_PASSWORD");
  if (argc != 2 || !password) {
    std::fputs("usage: VELMORA_ENROL_PASSWORD=... velmora-enrol EMAIL\n", stderr);
    return 2;
  }
  SSL::Initialize();
  const int code = Enrol(argv[1], password);
  SSL::Uninitialize();
  return code;
}
