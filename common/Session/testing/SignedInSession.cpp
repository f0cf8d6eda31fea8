/*
 * Plays the account server against a real session. The constructor prepares the authority, the
 * listener, the user and the parts, and runs the main loop on a thread of its own. SignIn creates
 * a session when needed, accepts its connection as link_ and answers its login; Send and Settle
 * then work over that link until Drop or the destructor closes it. The link's callback queues
 * incoming requests under lock_, and NextRequest takes them out on the caller's side.
 */
#include "common/Session/testing/SignedInSession.h"

#include <chrono>

#include "common/Core/Settings/User.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"

namespace tarvo::SessionTesting {
namespace {

constexpr char kUserName[] = "signed-in";
constexpr char kEmail[] = "owner@test";
constexpr uint16_t kListenPort = 40001;
// Bounds each wait separately: one SignIn may spend it twice, 20 seconds, on the login request and
// on the activation, besides the time the accept takes.
constexpr auto kWait = std::chrono::seconds(10);

}  // namespace

std::string NodeIdentity(Net::Testing::TestCA& authority, long serial) {
  // Serial 17, for example, is issued under the name "node 17".
  const Net::Testing::TestCA::Issued issued = authority.Issue("node " + std::to_string(serial), serial);
  return Net::Testing::ReadFile(issued.certificate_path) + authority.RootPem() +
         Net::Testing::ReadFile(issued.key_path);
}

SignedInSession::SignedInSession() {
  // Leaves ok_ false with user_ and master_ null, so ok() has to be checked before SignIn, which
  // uses both.
  if (!authority_.ok()) return;
  SSL::TrustSettings trust = SSL::DefaultTrustSettings();
  const std::string root = authority_.RootPem();
  // Holds its own copy of the PEM text, so the function does not depend on authority_ staying
  // alive.
  trust.root_certificate = [root] { return root; };
  SSL::SetTrustSettings(trust);
  master_ = std::make_unique<MasterListener>(authority_, "master.test");
  identity_ = NodeIdentity(authority_, 17);
  user_ = Settings::User::Get(kUserName, kEmail);
  user_->SetEmail(kEmail);
  // The endpoints function keeps this raw pointer, so the listener must outlive the session; the
  // destructor ends the session before any member is destroyed.
  MasterListener* master = master_.get();
  parts_.control = [] { return std::make_shared<RecordingControl>(); };
  parts_.device_connections = [] { return std::make_shared<FakeDeviceConnections>(); };
  parts_.device_connector = [] { return std::make_shared<FakeDeviceConnector>(kListenPort); };
  parts_.master_endpoints = [master] { return master->Endpoints(); };
  parts_.timings.reconnect_delay_ms = 1;
  parts_.timings.renewal_delay_ms = 50;
  main_loop_ = std::thread([] { Core::WorkLoop::RunMain(); });
  ok_ = master_->ok();
}

SignedInSession::~SignedInSession() {
  if (link_) link_->Close();
  TerminateSession();
  Core::WorkLoop::QuitMain(0);
  // Not joinable when the constructor returned early, and joining a thread that never started
  // would throw.
  if (main_loop_.joinable()) main_loop_.join();
}

bool SignedInSession::SignIn(const Json::Value& hello, const Json::Value& answer) {
  // After Drop the session still runs, so this block is skipped and only its new connection is
  // accepted below. After a logout session_ is still set but spent, and is replaced.
  if (!session_ || signed_out_) {
    TerminateSession();
    // Cleared only after the old session has ended, since its logout callback could set the flag
    // until then.
    signed_out_ = false;
    // The logout callback blanked the user's identity; identity_ keeps the text to put back.
    user_->SetIdent(identity_);
    if (!user_->Save()) return false;
    // What the daemon does with a logout: the next sign-in is a new session's.
    session_ = std::dynamic_pointer_cast<SessionImpl>(Session::Create(
        user_,
        [this](std::shared_ptr<Settings::User> user, const std::string& reason) {
          user->SetLogoutReason(reason);
          user->SetIdent("");
          user->Save();
          signed_out_ = true;
        },
        parts_));
    if (!session_) return false;
  }
  size_t listener = 0;
  std::shared_ptr<IO::Transport> transport = master_->Accept(10000, &listener);
  if (!transport) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Drops what an earlier link left behind, so that an old login with an old tag is not answered
    // on this link.
    requests_.clear();
  }
  link_ = JSON::Connection::Create(transport, "Node", "as-");
  link_->Launch(
      [this](const std::string& cmd, const std::string& tag, const Json::Value&) {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back({cmd, tag});
        arrived_.notify_all();
      },
      [](const boost::system::error_code&) {}, nullptr);
  Json::Value greeting = hello.isObject() ? hello : Json::Value(Json::objectValue);
  // Set after the caller's members are copied, so `hello` cannot replace the command or the tag.
  greeting["cmd"] = "hello";
  greeting["tag"] = "as-0";
  link_->Send(greeting);
  Packet login;
  if (!NextRequest("login", &login)) return false;
  Json::Value payload = answer.isObject() ? answer : Json::Value(Json::objectValue);
  // The code travels beside the payload, not in it: {"err": "X", "a": 1} is sent as code "X" with
  // {"a": 1}.
  const std::string code = payload.isMember("err") ? JSON::StringForm(payload["err"]) : "OK";
  payload.removeMember("err");
  link_->Respond("login", login.tag, code, payload);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // A refused login may end in a logout instead of an activation, so either one stops the wait.
  while (!session_->IsActivated() && !signed_out_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return session_->IsActivated();
}

void SignedInSession::TerminateSession() {
  if (!session_) return;
  // A session ends once its connection attempt has: an attempt that reached
  // the listener waits for the server's side of the handshake, up to its
  // time-out. Whatever it connected is taken and dropped meanwhile, so that
  // the attempt fails at once, as it would against a server that went away.
  std::atomic<bool> ended{false};
  // Takes `ended` by reference, which holds because the thread is joined before this function
  // returns.
  std::thread terminating([this, &ended] {
    session_->Terminate();
    ended = true;
  });
  size_t listener = 0;
  while (!ended) {
    if (std::shared_ptr<IO::Transport> attempt = master_->Accept(20, &listener)) attempt->Terminate();
  }
  terminating.join();
  session_.reset();
}

void SignedInSession::Send(const Json::Value& command) {
  if (link_) link_->Send(command);
}

bool SignedInSession::Settle() {
  if (!link_) return false;
  // Shared with the callbacks, because an answer may still come after the wait has timed out and
  // this function has returned.
  auto answered = std::make_shared<std::atomic<int>>(0);  // 1 answered, -1 failed
  Json::Value ping;
  ping["cmd"] = "ping";
  link_->SendRequest(
      ping, [answered](const Json::Value&) { *answered = 1; },
      [answered](const std::string&, const Json::Value&) { *answered = -1; });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (*answered == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A time-out leaves 0 and a failure gives -1; both count as not settled.
  return *answered == 1;
}

void SignedInSession::Drop() {
  if (link_) link_->Close();
  // Without a link, Send does nothing and Settle returns false until the next SignIn.
  link_.reset();
}

bool SignedInSession::NextRequest(const std::string& cmd, Packet* packet) {
  std::unique_lock<std::mutex> hold(lock_);
  return arrived_.wait_for(hold, kWait, [&] {
    // Runs with the lock held and consumes as it searches: looking for "login" in [a, login, b]
    // discards a, returns login and leaves b queued.
    while (!requests_.empty()) {
      Packet next = requests_.front();
      requests_.pop_front();
      if (next.cmd == cmd) {
        *packet = next;
        return true;
      }
    }
    return false;
  });
}

}  // namespace tarvo::SessionTesting
