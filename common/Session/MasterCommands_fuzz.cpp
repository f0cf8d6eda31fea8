// What the account server sends a node, as the node's session takes it in
// over a real TLS link: the input is JSON text, one message a line. The
// first line is the "hello" (its members), the second the answer to the
// login ("err" in it is the answer's code), each line after it a command
// of the server. A line that is not JSON is passed over (for the first two,
// an empty object stands in). Once the session has answered a ping sent
// after the last command, the link is dropped; the session connects again
// for the next input, or a new one signs in when this one was signed out.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/JSON/Helpers.h"
#include "common/Session/testing/SignedInSession.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

using tarvo::SessionTesting::SignedInSession;

// Bounds of one input, so that an input costs what a few commands cost.
constexpr int kMaxCommands = 32;

SignedInSession* TheSession() {
  static SignedInSession* session = [] {
    velmora::fuzz::UseScratchMachineRoot();
    auto* made = new SignedInSession;
    if (!made->ok()) std::abort();
    std::atexit([] { delete TheSession(); });
    return made;
  }();
  return session;
}

Json::Value ObjectOf(const std::string& line) {
  Json::Value value;
  if (!tarvo::JSON::Parse(line, value) || !value.isObject()) return Json::Value(Json::objectValue);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheSession();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SignedInSession* session = TheSession();
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  std::string hello;
  std::string answer;
  std::getline(lines, hello);
  std::getline(lines, answer);
  if (session->SignIn(ObjectOf(hello), ObjectOf(answer))) {
    std::string line;
    for (int sent = 0; sent < kMaxCommands && std::getline(lines, line);) {
      Json::Value command;
      if (!tarvo::JSON::Parse(line, command) || !command.isObject()) continue;
      session->Send(command);
      ++sent;
    }
    session->Settle();
  }
  session->Drop();
  return 0;
}
