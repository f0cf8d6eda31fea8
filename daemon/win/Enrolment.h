#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/Core/Semaphore.h"

namespace tarvo {
namespace JSON {
class Connection;
}
namespace Settings {
class User;
}
}  // namespace tarvo

namespace tarvo::Control::Host {

// The enrolment of a node that has no identity yet, over one desktop-client
// connection: "request_login" goes out with a certificate request, and the
// client's "set_certificate" brings the certificate that, with the request's
// key, becomes the user's identity. Before it, the client may set and read
// the proxy settings. Runs on the endpoint's enrolment thread; the handlers
// run on the connection's receiving side.
class Enrolment : public std::enable_shared_from_this<Enrolment> {
 public:
  // Held by shared reference: the connection's handlers keep it alive while
  // they run.
  Enrolment(std::string user_name, std::shared_ptr<Settings::User> user, std::shared_ptr<JSON::Connection> connection);

  // Launches the connection, sends "request_login" and waits until the
  // certificate is stored or the connection fails. False when the
  // connection could not be launched (nothing to hand over).
  bool Run();
  // Ends the wait as a failed connection would: closes the connection. Any
  // thread, any time, also before Run.
  void Cancel();
  // The user record as enrolment left it: the one the certificate was
  // stored in, else the record given.
  std::shared_ptr<Settings::User> user();

 private:
  void OnRequest(const std::string& cmd, const Json::Value& request);
  void OnCertificate(const Json::Value& request);
  void OnFailure(int code, const std::string& text);
  void Finish();

  const std::string user_name_;
  const std::shared_ptr<JSON::Connection> connection_;
  std::mutex lock_;  // guards the members below
  std::shared_ptr<Settings::User> user_;
  // This enrolment's own copy of the key of the request it sent, so that
  // two clients enrolling at once each store the key of their request.
  std::string key_;
  bool finished_ = false;
  Core::Semaphore finished_signal_;
};

// Drops the cached request and key, so that the next enrolment makes a new
// pair; for tests that start over.
void ForgetCachedRequest();

}  // namespace tarvo::Control::Host
