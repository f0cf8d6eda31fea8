#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>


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
// key, becomes the user's identity; one without its certificate or e-mail
// text, or whose record cannot be saved, is refused, and the enrolment goes
// on. Before it, the client may set and read
// the proxy settings. No thread waits for it: the handlers run on the
// connection's receiving side, and the end is reported to the owner.
class Enrolment : public std::enable_shared_from_this<Enrolment> {
 public:
  // Called once when the enrolment ends (certificate stored, connection
  // failed or cancelled), on the thread that ended it, with this
  // enrolment's lock held: it must only pass the news on.
  using Finished = std::function<void(std::shared_ptr<Enrolment> enrolment)>;

  // Held by shared reference: the connection's handlers keep it alive while
  // they run.
  Enrolment(std::string user_name, std::shared_ptr<Settings::User> user, std::shared_ptr<JSON::Connection> connection,
            Finished on_finished);

  // Launches the connection and sends "request_login". False when the
  // connection could not be launched: the enrolment is over then, and
  // `on_finished` never runs.
  bool Start();
  // Ends the enrolment as a failed connection would: closes the connection.
  // Any thread, any time, also before Start.
  void Cancel();
  // Once finished: drops the handlers (and their hold on this object), so
  // that the connection can be handed over and launched anew.
  void Release();
  // The user record as enrolment left it: the one the certificate was
  // stored in, else the record given.
  std::shared_ptr<Settings::User> user();
  const std::shared_ptr<JSON::Connection>& connection() const { return connection_; }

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
  Finished on_finished_;
};

// Drops the cached request and key, so that the next enrolment makes a new
// pair; for tests that start over.
void ForgetCachedRequest();

}  // namespace tarvo::Control::Host
