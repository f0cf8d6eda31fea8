/*
 * Registers a node by posting a signed form and blocking until the reply arrives. The handlers run
 * on the connection thread and pass the outcome through a shared Reply, whose semaphore wakes the
 * caller. The caller then checks transport error, HTTP status, JSON and certificate in that order.
 * Each failure is logged and gives an empty string.
 */
#include "common/Net/https/AddNode.h"

#include <json/value.h>

#include <memory>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Net/https/HTTPS.h"
#include "common/Net/https/HTTPSForm.h"

namespace tarvo::Net {
namespace {

constexpr char kHttpsPort[] = "8063";
constexpr char kRegisterPath[] = "/nodes/add";

struct Reply {
  Core::Semaphore done;
  unsigned status = 0;
  std::string body;
  std::string error;
};

}  // namespace

std::string AddNode(const NodeForm& node) {
  TARVO_LOGGER(logger);
  const char* name = node.name.c_str();
  HTTPS::Fields fields{{"ver", "1"},         {"email", node.email},   {"password", node.password},
                       {"platform", Core::Tools::GetOSName()},         {"name", node.name},
                       {"hid", node.hardware_id}, {"csr", node.csr}, {"timestamp", GetTimestampString()}};
  // Signing comes after the last field is added, because the token covers the values present at
  // this moment.
  SignRequestParams(fields);
  const std::string host = Core::Config::GetUtf8CStr("master_host", "localhost");
  auto reply = std::make_shared<Reply>();
  const bool launched = HTTPS::Create(host, kHttpsPort, kRegisterPath, fields)
                            ->Launch(
                                [reply](unsigned status, const std::string& body) {
                                  reply->status = status;
                                  reply->body = body;
                                  // Posted last, so the waiting thread finds status and body
                                  // already written.
                                  reply->done.Post();
                                },
                                [reply](const std::string& error) {
                                  // An empty error means success to the checks below, so a failure
                                  // without a reason is given a text.
                                  reply->error = error.empty() ? "error" : error;
                                  reply->done.Post();
                                });
  if (!launched) {
    logger.Error("failed to send HTTPS POST request while registering %s", name);
    return "";
  }
  // There is no time limit here: the wait relies on Launch's promise of exactly one handler call
  // after it returned true.
  reply->done.Wait();
  Json::Value answer;
  if (!reply->error.empty()) {
    logger.Error("error while registering %s: %s", name, reply->error.c_str());
  } else if (reply->status != 200) {
    logger.Error("failed to register %s: %d", name, static_cast<int>(reply->status));
  } else if (Core::JsonText::Read(reply->body, answer) != Core::JsonText::ReadResult::kRead || !answer.isObject()) {
    logger.Error("failed to parse response on registration request of %s: %s", name, reply->body.c_str());
  } else {
    logger.Debug("%s response: %s", name, Core::JsonText::WriteStyled(answer).c_str());
    // Indexing by name needs an object, which the branch above has made sure of. An absent member
    // reads as null, which is not a string, and so ends in the log line below.
    const Json::Value& certificate = answer["certificate"];
    if (certificate.isString() && !certificate.asString().empty()) return certificate.asString();
    logger.Error("no certificate in response to request of %s", name);
  }
  return "";
}

}  // namespace tarvo::Net
