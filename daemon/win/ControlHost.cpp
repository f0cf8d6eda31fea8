#include "daemon/win/ControlHost.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <set>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Settings/User.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Core/Tools.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/TCPAcceptor.h"
#include "common/Net/identity/NodeIdentity.h"
#include "daemon/win/Enrolment.h"
#include "daemon/win/LocalPeer.h"

namespace tarvo::Control::Host {
namespace {

struct EnrolmentThread {
  std::thread thread;
  std::shared_ptr<Enrolment> enrolment;
  std::shared_ptr<std::atomic<bool>> done;
};

// The endpoint's state, one per process.
struct State {
  std::mutex lock;  // guards everything below
  std::shared_ptr<Net::TCPAcceptor> acceptor;
  OnConnected on_connected;
  // From a successful Setup to Terminate; a connection accepted after that
  // is closed at once.
  bool listening = false;
  // Every connection made here that still lives. Weak, so that a client
  // that went away (closed by its session) leaves the set by itself.
  std::vector<std::weak_ptr<JSON::Connection>> pending;
  // Sockets whose ClientConnected runs now; Terminate fails their
  // handshakes and waits for them, so no call outlives the endpoint.
  std::set<int> in_setup;
  std::condition_variable setup_ended;
  // The threads that wait for an enrolment to end; finished ones are joined
  // when the next one starts, the rest by Terminate.
  std::vector<EnrolmentThread> enrolments;
};

State& GetState() {
  static State* state = new State;
  return *state;
}

// Counts one ClientConnected call from its start to its end.
class SetupScope {
 public:
  explicit SetupScope(int socket) : socket_(socket) {
    State& state = GetState();
    std::lock_guard guard(state.lock);
    admitted_ = state.listening;
    if (admitted_) state.in_setup.insert(socket_);
  }
  ~SetupScope() {
    // The thread is the listener's, made for this call alone: the TLS
    // library's state of the thread goes with the call, so nothing of it is
    // left when the thread ends after the endpoint (and the process) did.
    OPENSSL_thread_stop();
    if (!admitted_) return;
    State& state = GetState();
    std::lock_guard guard(state.lock);
    state.in_setup.erase(socket_);
    state.setup_ended.notify_all();
  }
  SetupScope(const SetupScope&) = delete;
  SetupScope& operator=(const SetupScope&) = delete;
  // False once the endpoint stopped: the socket is not served.
  bool admitted() const { return admitted_; }

 private:
  int socket_;
  bool admitted_ = false;
};

OnConnected CurrentOnConnected() {
  std::lock_guard guard(GetState().lock);
  return GetState().on_connected;
}

// False when the endpoint no longer listens.
bool AddPending(const std::shared_ptr<JSON::Connection>& connection) {
  State& state = GetState();
  std::lock_guard guard(state.lock);
  if (!state.listening) return false;
  std::erase_if(state.pending, [](const std::weak_ptr<JSON::Connection>& known) { return known.expired(); });
  state.pending.push_back(connection);
  return true;
}

void RemovePending(const std::shared_ptr<JSON::Connection>& connection) {
  State& state = GetState();
  std::lock_guard guard(state.lock);
  std::erase_if(state.pending, [&connection](const std::weak_ptr<JSON::Connection>& known) {
    const std::shared_ptr<JSON::Connection> alive = known.lock();
    return !alive || alive == connection;
  });
}

std::string TagPrefix() {
  return "gui-" + Core::Tools::GetHostName() + "-" + std::to_string(Core::Tools::SystemClockNow() / 1000) + "-";
}

bool IsIdentified(const std::shared_ptr<Settings::User>& user) {
  return user && !user->GetEmail().empty() && SSL::ValidateIdentity(user->GetIdent(), true);
}

// Runs one enrolment to its end and hands the connection over.
void EnrolAndHandOver(std::shared_ptr<Enrolment> enrolment, std::shared_ptr<JSON::Connection> connection,
                      std::shared_ptr<std::atomic<bool>> done) {
  Core::Tools::SetThreadName("control:enrol");
  if (enrolment->Run()) {
    RemovePending(connection);
    if (OnConnected on_connected = CurrentOnConnected()) on_connected(enrolment->user(), connection);
  } else {
    connection->Close();  // releases the handlers that hold the enrolment
  }
  OPENSSL_thread_stop();
  *done = true;
}

// Joins the enrolment threads that have ended. The caller holds the lock.
void JoinFinishedEnrolments(State& state) {
  std::erase_if(state.enrolments, [](EnrolmentThread& enrolment) {
    if (!*enrolment.done) return false;
    enrolment.thread.join();
    return true;
  });
}

}  // namespace

bool Setup(const std::string& host, const std::string& port, OnConnected on_connected) {
  TARVO_LOGGER(logger);
  State& state = GetState();
  std::shared_ptr<Net::TCPAcceptor> old;
  {
    std::lock_guard guard(state.lock);
    old = std::move(state.acceptor);
    state.on_connected = std::move(on_connected);
  }
  if (old) old->Terminate();
  // A desktop client that signs in takes its time: no set-up deadline
  // applies to this listener, whose enrolments run on threads of their own.
  std::shared_ptr<Net::TCPAcceptor> acceptor = Net::TCPAcceptor::Create();
  if (!acceptor->Launch(ClientConnected, port, host, false)) {
    logger.Info("Failed to open port %s for control connection", port.c_str());
    std::lock_guard guard(state.lock);
    state.on_connected = nullptr;
    return false;
  }
  std::lock_guard guard(state.lock);
  state.acceptor = std::move(acceptor);
  state.listening = true;
  return true;
}

void Terminate() {
  State& state = GetState();
  std::shared_ptr<Net::TCPAcceptor> acceptor;
  {
    std::lock_guard guard(state.lock);
    acceptor = std::move(state.acceptor);
    state.listening = false;
  }
  if (acceptor) acceptor->Terminate();
  std::vector<std::shared_ptr<JSON::Connection>> alive;
  std::vector<EnrolmentThread> enrolments;
  {
    std::unique_lock guard(state.lock);
    // A handshake in progress fails at once on a shut socket; a bounded wait
    // covers a call that is past it (a hand-over to a session).
    for (const int socket : state.in_setup) ::shutdown(socket, SHUT_RDWR);
    state.setup_ended.wait_for(guard, std::chrono::seconds(30), [&state] { return state.in_setup.empty(); });
    for (const std::weak_ptr<JSON::Connection>& known : state.pending) {
      if (std::shared_ptr<JSON::Connection> connection = known.lock()) alive.push_back(connection);
    }
    enrolments.swap(state.enrolments);
  }
  // A closed connection reports no failure of its own: each waiting
  // enrolment is ended, and its thread hands its connection over once. The
  // threads are joined outside the lock they use.
  for (EnrolmentThread& enrolment : enrolments) enrolment.enrolment->Cancel();
  for (const std::shared_ptr<JSON::Connection>& connection : alive) connection->Close();
  for (EnrolmentThread& enrolment : enrolments) enrolment.thread.join();
}

void ClientConnected(int socket, const std::string& peer) {
  TARVO_LOGGER(logger);
  const SetupScope scope(socket);
  if (!scope.admitted()) {
    ::close(socket);
    return;
  }
  logger.Info("Control connection from %s, local user %s", peer.c_str(),
              DescribeUid(LocalPeerUid(socket)).c_str());
  const std::string user_name = Core::Tools::GetConsoleUser();
  logger.Info("Console user: %s", user_name.c_str());
  std::shared_ptr<Settings::User> user = Settings::User::Get(user_name, "");
  const std::string tag_prefix = TagPrefix();

  std::shared_ptr<IO::Transport> transport =
      Net::CreateSSLTransportWithSharedContext(peer, socket, SSL::CreateContextDH(), true);
  if (!transport) {
    // The handshake failed: nothing can run over this socket.
    ::close(socket);
    return;
  }
  std::shared_ptr<JSON::Connection> connection = JSON::Connection::Create(transport, "Control", tag_prefix);
  if (!AddPending(connection)) {
    connection->Close();
    return;
  }

  if (IsIdentified(user)) {
    logger.Info("Incomming Control identified as: %s", user->GetEmail().c_str());
    if (OnConnected on_connected = CurrentOnConnected()) on_connected(user, connection);
    return;
  }
  logger.Info("Failed to identify Incomming Control connection from: %s", peer.c_str());
  State& state = GetState();
  std::lock_guard guard(state.lock);
  if (!state.listening) {
    connection->Close();  // Terminate has passed: nobody would end this wait
    return;
  }
  JoinFinishedEnrolments(state);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto enrolment = std::make_shared<Enrolment>(user_name, user, connection);
  state.enrolments.push_back({std::thread(EnrolAndHandOver, enrolment, connection, done), enrolment, done});
}

}  // namespace tarvo::Control::Host
