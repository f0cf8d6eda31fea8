#include "daemon/win/ControlHost.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <set>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/identity/NodeIdentity.h"
#include "daemon/win/Enrolment.h"
#include "daemon/win/LocalPeer.h"

namespace tarvo::Control::Host {
namespace {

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
  // Clients admitted by ClientConnected and not yet in `pending`: with it,
  // what counts against kMaxClients.
  int admitting = 0;
  // Sockets whose ClientConnected runs now; Terminate fails their
  // handshakes and waits for them, so no call outlives the endpoint.
  std::set<int> in_setup;
  std::condition_variable setup_ended;
  // The enrolments that wait for their client.
  std::vector<std::shared_ptr<Enrolment>> enrolments;
  // Hands ended enrolments over, one after the other: one thread for all of
  // them rather than one waiting per client.
  std::shared_ptr<Core::WorkLoop> handovers;
};

State& GetState() {
  static State* state = new State;
  return *state;
}

// The live connections; the caller holds the lock.
int ClientCount(State& state) {
  std::erase_if(state.pending, [](const std::weak_ptr<JSON::Connection>& known) { return known.expired(); });
  return static_cast<int>(state.pending.size()) + state.admitting;
}

// Counts one ClientConnected call from its start to its end, and holds its
// client's place until the connection is listed.
class SetupScope {
 public:
  SetupScope(int socket, const std::string& peer) : socket_(socket) {
    State& state = GetState();
    std::lock_guard guard(state.lock);
    if (!state.listening) return;
    if (ClientCount(state) >= kMaxClients) {
      TARVO_LOGGER(logger);
      logger.Warning("%d control clients are connected already; refusing the one from %s", kMaxClients,
                     peer.c_str());
      return;
    }
    admitted_ = true;
    ++state.admitting;
    state.in_setup.insert(socket_);
  }
  ~SetupScope() {
    // The thread is the listener's, made for this call alone: the TLS
    // library's state of the thread goes with the call, so nothing of it is
    // left when the thread ends after the endpoint (and the process) did.
    OPENSSL_thread_stop();
    if (!admitted_) return;
    State& state = GetState();
    std::lock_guard guard(state.lock);
    if (!listed_) --state.admitting;
    state.in_setup.erase(socket_);
    state.setup_ended.notify_all();
  }
  SetupScope(const SetupScope&) = delete;
  SetupScope& operator=(const SetupScope&) = delete;
  // False once the endpoint stopped or is full: the socket is not served.
  bool admitted() const { return admitted_; }

  // Lists the connection as one that lives; false when the endpoint no
  // longer listens.
  bool List(const std::shared_ptr<JSON::Connection>& connection) {
    State& state = GetState();
    std::lock_guard guard(state.lock);
    if (!state.listening) return false;
    state.pending.push_back(connection);
    --state.admitting;
    listed_ = true;
    return true;
  }

 private:
  int socket_;
  bool admitted_ = false;
  bool listed_ = false;
};

OnConnected CurrentOnConnected() {
  std::lock_guard guard(GetState().lock);
  return GetState().on_connected;
}

std::string TagPrefix() {
  return "gui-" + Core::Tools::GetHostName() + "-" + std::to_string(Core::Tools::SystemClockNow() / 1000) + "-";
}

bool IsIdentified(const std::shared_ptr<Settings::User>& user) {
  return user && !user->GetEmail().empty() && SSL::ValidateIdentity(user->GetIdent(), true);
}

// On the hand-over loop: an ended enrolment's connection goes to the owner,
// with the user record as the enrolment left it.
void HandOver([[maybe_unused]] const std::shared_ptr<Core::WorkLoop>& handovers,
              const std::shared_ptr<Enrolment>& enrolment) {
  TARVO_CHECK_ON_LOOP(handovers);
  enrolment->Release();
  const std::shared_ptr<JSON::Connection>& connection = enrolment->connection();
  State& state = GetState();
  {
    std::lock_guard guard(state.lock);
    std::erase(state.enrolments, enrolment);
    std::erase_if(state.pending, [&connection](const std::weak_ptr<JSON::Connection>& known) {
      const std::shared_ptr<JSON::Connection> alive = known.lock();
      return !alive || alive == connection;
    });
  }
  if (OnConnected on_connected = CurrentOnConnected()) on_connected(enrolment->user(), connection);
}

// Where an enrolment's end is posted: the hand-over loop of the endpoint
// that started it. A stopped endpoint drops it (its connection is closed).
Enrolment::Finished PostHandOver(const std::shared_ptr<Core::WorkLoop>& handovers) {
  return [weak = std::weak_ptr<Core::WorkLoop>(handovers)](std::shared_ptr<Enrolment> enrolment) {
    std::shared_ptr<Core::WorkLoop> loop = weak.lock();
    if (!loop) return;
    loop->Post([weak, enrolment] {
      if (std::shared_ptr<Core::WorkLoop> running = weak.lock()) HandOver(running, enrolment);
    });
  };
}

// Starts the enrolment of an unidentified client unless too many wait.
void Enrol(const std::string& user_name, const std::shared_ptr<Settings::User>& user,
           const std::shared_ptr<JSON::Connection>& connection, const std::string& peer) {
  TARVO_LOGGER(logger);
  State& state = GetState();
  std::shared_ptr<Enrolment> enrolment;
  {
    std::lock_guard guard(state.lock);
    if (!state.listening) {
      connection->Close();  // Terminate has passed: nobody would end this enrolment
      return;
    }
    if (static_cast<int>(state.enrolments.size()) >= kMaxWaitingEnrolments) {
      logger.Warning("%d enrolments are waiting already; refusing the control connection from %s",
                     kMaxWaitingEnrolments, peer.c_str());
      connection->Close();
      return;
    }
    enrolment = std::make_shared<Enrolment>(user_name, user, connection, PostHandOver(state.handovers));
    state.enrolments.push_back(enrolment);
  }
  if (enrolment->Start()) return;
  connection->Close();
  std::lock_guard guard(state.lock);
  std::erase(state.enrolments, enrolment);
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
    if (!state.handovers) {
      state.handovers = Core::WorkLoop::Create("control:enrol");
      state.handovers->Launch(1);
    }
  }
  if (old) old->Terminate();
  // A desktop client that signs in takes its time: the set-up deadline only
  // covers the handshake and the hand-over, enrolments end without it.
  std::shared_ptr<Net::TCPAcceptor> acceptor = Net::TCPAcceptor::Create(kSetupLimits);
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
  std::vector<std::shared_ptr<Enrolment>> enrolments;
  std::shared_ptr<Core::WorkLoop> handovers;
  {
    std::unique_lock guard(state.lock);
    // A handshake in progress fails at once on a shut socket; a bounded wait
    // covers a call that is past it (a hand-over to a session).
    for (const int socket : state.in_setup) ::shutdown(socket, SHUT_RDWR);
    state.setup_ended.wait_for(guard, std::chrono::seconds(30), [&state] { return state.in_setup.empty(); });
    for (const std::weak_ptr<JSON::Connection>& known : state.pending) {
      if (std::shared_ptr<JSON::Connection> connection = known.lock()) alive.push_back(connection);
    }
    enrolments = state.enrolments;
    handovers = std::move(state.handovers);
  }
  // A closed connection reports no failure of its own: each waiting
  // enrolment is ended, which has posted its hand-over when Cancel returns;
  // the loop runs them all before it stops, so each is handed over once,
  // before this returns.
  for (const std::shared_ptr<Enrolment>& enrolment : enrolments) enrolment->Cancel();
  for (const std::shared_ptr<JSON::Connection>& connection : alive) connection->Close();
  if (!handovers) return;
  handovers->Terminate(false);
}

void ClientConnected(int socket, const std::string& peer) {
  TARVO_LOGGER(logger);
  SetupScope scope(socket, peer);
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
  connection->Bound({kMaxUnanswered, kMaxUnreadBytes, kReadAheadBytes});
  if (!scope.List(connection)) {
    connection->Close();
    return;
  }

  if (IsIdentified(user)) {
    logger.Info("Incomming Control identified as: %s", user->GetEmail().c_str());
    if (OnConnected on_connected = CurrentOnConnected()) on_connected(user, connection);
    return;
  }
  logger.Info("Failed to identify Incomming Control connection from: %s", peer.c_str());
  Enrol(user_name, user, connection, peer);
}

}  // namespace tarvo::Control::Host
