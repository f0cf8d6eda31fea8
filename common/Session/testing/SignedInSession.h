#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/JSON/Connection.h"
#include "common/Net/testing/TestCA.h"
#include "common/Session/SessionImpl.h"
#include "common/Session/testing/FakeParts.h"
#include "common/Session/testing/MasterListener.h"

// A session of a user of its own, signed in to an account server that the
// caller plays message by message, without a test framework: for fuzz
// targets. The device connector and the device connections are recording
// fakes (nothing connects anywhere); the rest of the session is real. The
// caller sets the machine root up first.
namespace tarvo::SessionTesting {

// The identity text (certificate, the authority's root, key) of a node
// certificate of `authority` with `serial`, valid for a day.
std::string NodeIdentity(Net::Testing::TestCA& authority, long serial);

class SignedInSession {
 public:
  SignedInSession();
  // Terminates the session and stops the main loop.
  ~SignedInSession();
  SignedInSession(const SignedInSession&) = delete;
  SignedInSession& operator=(const SignedInSession&) = delete;

  bool ok() const { return ok_; }
  // Starts a session when none runs (the last one was signed out, as the
  // daemon does: a new one with the identity restored), accepts its link,
  // greets it with `hello` and answers its login with `answer` ("err" in
  // it is the answer's code, "OK" without). True once the session is
  // signed in.
  bool SignIn(const Json::Value& hello, const Json::Value& answer);
  // A command of the account server over the link.
  void Send(const Json::Value& command);
  // Until the session has acted on everything sent so far (it answered a
  // ping sent after it); false when the link went first.
  bool Settle();
  // Closes the link; the session connects again.
  void Drop();

 private:
  struct Packet {
    std::string cmd;
    std::string tag;
  };
  // Terminates the session, if any, and forgets it.
  void TerminateSession();
  // The node's next request named `cmd`, others passed over; false when
  // none came in time.
  bool NextRequest(const std::string& cmd, Packet* packet);

  bool ok_ = false;
  std::string identity_;
  Net::Testing::TestCA authority_;
  std::unique_ptr<MasterListener> master_;
  std::shared_ptr<Settings::User> user_;
  Session::Parts parts_;
  std::shared_ptr<SessionImpl> session_;
  std::atomic<bool> signed_out_{false};
  std::thread main_loop_;
  std::shared_ptr<JSON::Connection> link_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Packet> requests_;  // under lock_
};

}  // namespace tarvo::SessionTesting
