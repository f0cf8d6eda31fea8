/*
 * Serves JSON requests, one per line, on a Unix socket. One thread accepts and starts a thread per
 * client; Serve answers lines in order until the peer leaves, or hands the connection to Stream,
 * which forwards server events until it ends. Waits for input or events last at most kPollMs, so
 * that the loops notice stopping_. clients_lock_ guards the open descriptors and the client
 * threads, and threads are joined only without it, since Serve takes it on its way out.
 */
#include "tools/account-server/ControlSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "platform/unixsocket/UnixListener.h"

namespace tarvo::AccountServer {
namespace {

constexpr int kPollMs = 200;
// Events a slow subscriber may fall behind by before the oldest are dropped.
constexpr size_t kMaxQueuedEvents = 10000;

bool WriteAll(int client, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would by default
    // end the process.
    const ssize_t count = ::send(client, text.data() + written, text.size() - written, MSG_NOSIGNAL);
    if (count <= 0) return false;
    written += static_cast<size_t>(count);
  }
  return true;
}

// Events for one streaming client, handed over from the server's threads.
struct EventQueue {
  std::mutex lock;  // guards lines
  std::condition_variable arrived;
  std::deque<std::string> lines;
};

}  // namespace

ControlSocket::ControlSocket(std::shared_ptr<AccountServer> server) : server_(std::move(server)) {}

ControlSocket::~ControlSocket() { Stop(); }

bool ControlSocket::Start(const std::string& path, std::string& error) {
  listener_ = platform::unixsocket::Listen(path, 0600, 16, error);
  if (listener_ < 0) return false;
  path_ = path;
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// The acceptor is joined first so that no new client can appear. The shutdown then wakes threads
// blocked on their sockets, and listener_ becomes -1 so that a second call has nothing left to
// close.
void ControlSocket::Stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Client> threads;
  {
    std::lock_guard lock(clients_lock_);
    for (int client : clients_) ::shutdown(client, SHUT_RDWR);
    threads.swap(client_threads_);
  }
  for (Client& client : threads) client.thread.join();
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  listener_ = -1;
}

void ControlSocket::AcceptLoop() {
  Core::Tools::SetThreadName("control-accept");
  while (!stopping_) {
    pollfd readable{listener_, POLLIN, 0};
    if (::poll(&readable, 1, kPollMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Called before the lock below is taken, because it takes the same lock.
    JoinFinishedClients();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(clients_lock_);
    clients_.insert(client);
    client_threads_.push_back(Client{std::thread([this, client, finished] {
                                       Serve(client);
                                       *finished = true;
                                     }),
                                     finished});
  }
}

void ControlSocket::JoinFinishedClients() {
  std::vector<Client> finished;
  {
    std::lock_guard lock(clients_lock_);
    for (auto it = client_threads_.begin(); it != client_threads_.end();) {
      if (*it->finished) {
        finished.push_back(std::move(*it));
        it = client_threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Client& client : finished) client.thread.join();
}

void ControlSocket::Serve(int client) {
  Core::Tools::SetThreadName("control-client");
  std::string buffer;
  bool open = true;
  while (open && !stopping_) {
    size_t end = buffer.find('\n');
    if (end == std::string::npos) {
      // Checked only while no full line is buffered, so an unfinished line holds at most kMaxLine
      // bytes plus one 4096-byte chunk.
      if (buffer.size() > kMaxLine) break;
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, kPollMs) <= 0) continue;
      char chunk[4096];
      const ssize_t count = ::recv(client, chunk, sizeof chunk, 0);
      if (count <= 0) break;
      buffer.append(chunk, static_cast<size_t>(count));
      continue;
    }
    const std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    Json::Value request, reply;
    if (!JSON::Parse(line, request) || !request.isObject()) {
      reply["ok"] = false;
      reply["error"] = "not a JSON object";
    } else if (JSON::GetString(request, "op", "") == "subscribe") {
      open = WriteAll(client, "{\"ok\":true}\n");
      if (open) Stream(client);
      break;
    } else {
      reply = RunOperation(*server_, request);
    }
    open = WriteAll(client, JSON::ToString(reply));
  }
  // Erase and close happen under one lock, so Stop cannot shut down a descriptor number that was
  // closed and already reused.
  std::lock_guard lock(clients_lock_);
  clients_.erase(client);
  ::close(client);
}

void ControlSocket::Stream(int client) {
  auto queue = std::make_shared<EventQueue>();
  const int id = server_->Subscribe([queue](const Json::Value& event) {
    std::lock_guard lock(queue->lock);
    if (queue->lines.size() >= kMaxQueuedEvents) queue->lines.pop_front();
    queue->lines.push_back(JSON::ToString(event));
    queue->arrived.notify_one();
  });
  while (!stopping_) {
    // Swapped out under the lock and written without it, so a slow client does not hold up the
    // thread that delivers events.
    std::deque<std::string> lines;
    {
      std::unique_lock lock(queue->lock);
      queue->arrived.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return !queue->lines.empty(); });
      lines.swap(queue->lines);
    }
    bool open = true;
    for (const std::string& line : lines) open = open && WriteAll(client, line);
    // Polls without waiting: a read of zero or an error means the client has gone, while a byte it
    // sends is read and ignored.
    pollfd hangup{client, POLLIN, 0};
    char probe;
    if (!open || (::poll(&hangup, 1, 0) > 0 && ::recv(client, &probe, 1, MSG_DONTWAIT) <= 0)) break;
  }
  server_->Unsubscribe(id);
}

}  // namespace tarvo::AccountServer
