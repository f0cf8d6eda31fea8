/*
 * Accepts TCP connections on one thread and sets each up on a detached thread of its own, within
 * limits on time and number. The accept thread gives a connection an arrival number and a
 * SetupWatch and asks TakeSetupPlace for a place, which may cost an older connection its own.
 * Complete then arms the deadline, waits for first bytes if asked, runs the callback and gives the
 * place back. The places live under setup_lock_, the listener's handle and thread under
 * socket_lock_. Where setup_lock_ and a watch's lock are both held, setup_lock_ is taken first.
 */
#include "common/Net/TCPAcceptorImpl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Tools.h"
#include "common/Net/Tools.h"
#include "platform/crt/Errno.h"

namespace tarvo::Net {
namespace {

constexpr int kBacklog = 10;
constexpr int kKeepAliveIdleMs = 10000;
constexpr int kKeepAliveIntervalMs = 1000;
// The pause after an accept failure such as running out of descriptors; without it the loop would
// spin while the shortage lasts.
constexpr uint64_t kAcceptPauseMs = 1000;

}  // namespace

// Lets other threads cut off a connection whose handle belongs to the callback. It works on a
// duplicate: the callback may close its own handle at any moment and the system may give that
// number to another connection, but the duplicate still names the right one. Shutting it down acts
// on the connection itself, so a read blocked on the callback's handle ends too.
class TCPAcceptorImpl::SetupWatch {
 public:
  SetupWatch(int socket, std::string peer, int deadline_ms)
      : handle_(::dup(socket)), peer_(std::move(peer)), deadline_ms_(deadline_ms) {}
  ~SetupWatch() {
    if (handle_ >= 0) ::close(handle_);
  }

  void Expire() {
    std::lock_guard guard(lock_);
    // Once finished, the connection may be in normal use by its new owner, so a late deadline must
    // not touch it. A failed dup leaves -1, and then there is nothing to shut down.
    if (finished_ || handle_ < 0) return;
    TARVO_LOGGER(logger);
    logger.Warning("Connection from '%s' not set up within %d ms; dropping it", peer_.c_str(), deadline_ms_);
    ::shutdown(handle_, SHUT_RDWR);
  }
  // Makes room for a newer connection: the set-up ends as at its deadline.
  // `silent`: it has sent nothing, else it has taken `held_ms` so far.
  void Evict(bool silent, int64_t held_ms) {
    std::lock_guard guard(lock_);
    if (finished_ || handle_ < 0) return;
    TARVO_LOGGER(logger);
    if (silent) {
      logger.Warning("Connection from '%s' sent nothing yet; closing it to make room", peer_.c_str());
    } else {
      logger.Warning("Connection from '%s' still not set up after %lld ms; closing it to make room", peer_.c_str(),
                     static_cast<long long>(held_ms));
    }
    ::shutdown(handle_, SHUT_RDWR);
  }
  // Whether bytes wait unread on the connection: it is not silent, though
  // its set-up has not looked yet.
  bool HasBytes() {
    std::lock_guard guard(lock_);
    uint8_t byte;
    // Peeking leaves the byte for the callback, and the call does not block, since it runs while
    // setup_lock_ is held. A peer that has closed gives 0 and counts as having sent nothing.
    return handle_ >= 0 && ::recv(handle_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // Takes the lock so that an Expire or Evict already under way ends first; after this returns,
  // neither shuts the connection down.
  void Finish() {
    std::lock_guard guard(lock_);
    finished_ = true;
  }

 private:
  std::mutex lock_;
  bool finished_ = false;
  int handle_;
  std::string peer_;
  int deadline_ms_;
};

std::shared_ptr<TCPAcceptor> TCPAcceptor::Create() { return Create(SetupLimits()); }

std::shared_ptr<TCPAcceptor> TCPAcceptor::Create(SetupLimits limits) {
  return std::make_shared<TCPAcceptorImpl>(limits);
}

TCPAcceptorImpl::TCPAcceptorImpl(SetupLimits limits) : limits_(limits), watchdog_(Core::WorkLoop::Create("accept-watchdog")) {}

TCPAcceptorImpl::~TCPAcceptorImpl() {
  Terminate();
  // The accept thread holds a reference and may drop the last one, and a thread cannot join
  // itself. Destroying a joinable std::thread would end the process.
  if (worker_.joinable()) worker_.detach();  // Terminate ran on the worker itself
  watchdog_->Terminate(true);
}

bool TCPAcceptorImpl::Launch(Callback callback, const std::string& port, const std::string& host,
                             bool reuse_address) {
  TARVO_LOGGER(logger);
  Terminate();
  while (wake_.TimedWait(0)) {
  }  // a stop of the old listener must not cut the new one's pauses short
  callback_ = std::move(callback);
  // Terminate above has set it; the new worker would otherwise leave its loop at once.
  stopping_ = false;

  const std::shared_ptr<addrinfo> address = Tools::GetAddrInfoPtr(host, port);
  if (!address) {
    // Puts the acceptor back in its stopped state. On the later failures the same call also closes
    // the socket, which is stored by then.
    Terminate();
    return false;
  }
  const std::string thread_name = "accept:" + host + ":" + port;

  const int socket = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket < 0) {
    logger.Error("socket() error: %d", platform::crt::FromLinuxErrno(errno));
    Terminate();
    return false;
  }
  {
    std::lock_guard guard(socket_lock_);
    listening_socket_ = socket;
  }
  const int on = 1;
  // An IPv6 socket takes IPv6 alone, as every socket does on Windows: the
  // service listens for its peers on both families on one port, each with
  // a socket of its own, and a wildcard IPv6 socket of Linux takes IPv4 as
  // well unless told so, whose bind then collides with the IPv4 one's.
  if (address->ai_family == AF_INET6 && setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
    logger.Error("setsockopt(IPV6_V6ONLY): %d", platform::crt::FromLinuxErrno(errno));
  }
  if (reuse_address && setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    logger.Error("setsockopt(SO_REUSEADDR): %d", platform::crt::FromLinuxErrno(errno));
  }
  if (::bind(socket, address->ai_addr, address->ai_addrlen) != 0) {
    logger.Error("bind(): %d", platform::crt::FromLinuxErrno(errno));
    Terminate();
    return false;
  }
  if (::listen(socket, kBacklog) != 0) {
    logger.Error("listen(): %d", platform::crt::FromLinuxErrno(errno));
    Terminate();
    return false;
  }
  // Asked of the system rather than taken from `port`, because port "0" leaves the choice to it.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof(bound);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
    std::string bound_host, bound_port;
    if (Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&bound), bound_length, bound_host, bound_port)) {
      local_port_ = std::atoi(bound_port.c_str());
    }
  }
  watchdog_->Launch(1);

  Core::Semaphore started;
  // Held until worker_ is assigned: a connection accepted at once may have its callback call
  // Terminate, which must find the thread in place. The worker posts `started` without taking this
  // lock, so the wait below cannot block on it.
  std::lock_guard guard(socket_lock_);
  worker_ = std::thread([self = shared_from_this(), &started, thread_name, family = address->ai_family,
                         length = address->ai_addrlen, socket]() mutable {
    std::shared_ptr<TCPAcceptorImpl> holder = std::move(self);
    started.Post();
    holder->Worker(thread_name, family, length, socket);
  });
  // `started` lives on this stack and the worker uses it by reference, so this function may not
  // return before the post.
  started.Wait();
  return true;
}

// The loop ends when stopping_ is set or when ShouldRetryAccept calls the failure final. The
// thread does not close the listening socket; Terminate does.
void TCPAcceptorImpl::Worker(const std::string& thread_name, int family, socklen_t address_length, int socket) {
  TARVO_LOGGER(logger);
  Core::Tools::SetThreadName(thread_name);
  logger.Debug("Thread started");
  std::vector<uint8_t> buffer(address_length);
  while (!stopping_) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* address = reinterpret_cast<sockaddr*>(buffer.data());
    address->sa_family = static_cast<sa_family_t>(family);
    // accept4 overwrites the length with the size of the peer's address, so it is set afresh each
    // round.
    socklen_t length = address_length;
    const int connection = ::accept4(socket, address, &length, SOCK_CLOEXEC);
    if (connection < 0) {
      if (!ShouldRetryAccept(errno)) break;
      continue;
    }
    std::string host, port, peer = "[0.0.0.0]:0";
    if (Tools::SockAddrToString(address, length, host, port)) peer = "[" + host + "]:" + port;
    // Numbers only rise, and they are the keys of in_setup_, so walking that map goes from the
    // oldest connection to the newest.
    const uint64_t order = next_order_++;
    auto watch = std::make_shared<SetupWatch>(connection, peer, limits_.deadline_ms);
    // When refused, the watch's duplicate goes with `watch` at the end of this round, so the
    // connection does not stay open through it.
    if (!TakeSetupPlace(order, host, watch)) {
      ::close(connection);
      continue;
    }
    // The thread has its own copy of the callback and a reference to the acceptor, so neither a
    // Terminate nor a new Launch takes them away while it runs.
    std::thread([self = shared_from_this(), callback = callback_, connection, order, watch, peer] {
      self->Complete(callback, connection, order, watch, peer);
    }).detach();
    ERR_clear_error();
  }
  logger.Debug("Thread stopped");
}

// Books a place for a connection, if need be by taking one from another. With the default limits,
// a fifth connection from an address that holds four can only replace one of those four, even if
// the listener has room; a 33rd from an address below its limit may replace one of any address.
// False when nobody gives way.
bool TCPAcceptorImpl::TakeSetupPlace(uint64_t order, const std::string& host,
                                     const std::shared_ptr<SetupWatch>& watch) {
  TARVO_LOGGER(logger);
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<SetupWatch> evicted;
  bool evicted_silent = false;
  int64_t evicted_held_ms = 0;
  {
    std::lock_guard guard(setup_lock_);
    const auto from_host = in_setup_by_address_.find(host);
    const bool host_full = from_host != in_setup_by_address_.end() &&
                           from_host->second >= limits_.max_in_setup_per_address;
    if (host_full || connections_in_setup_ >= limits_.max_in_setup) {
      const auto giving_way = GivingWayLocked(host_full ? host : std::string(), host, now);
      if (giving_way == in_setup_.end()) {
        if (host_full) {
          logger.Warning("%d connections from '%s' are being set up already; refusing another",
                         limits_.max_in_setup_per_address, host.c_str());
        } else {
          logger.Warning("%d connections are being set up already; refusing another", limits_.max_in_setup);
        }
        return false;
      }
      evicted = giving_way->second.watch;
      // Without a first-bytes deadline nobody looks whether a set-up spoke.
      evicted_silent = limits_.first_bytes_ms > 0 && giving_way->second.silent;
      evicted_held_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - giving_way->second.started).count();
      // Released here rather than when the evicted thread ends, so the counts stay within their
      // limits as the newcomer is added.
      ReleaseSetupPlaceLocked(giving_way);
    }
    in_setup_[order] = Setup{host, watch, now, true};
    ++in_setup_by_address_[host];
    ++connections_in_setup_;
  }
  // Done after setup_lock_ is released, so the logging and shutdown do not hold up other set-ups;
  // the shared pointer keeps the watch alive. If that set-up has just finished, this does nothing.
  if (evicted) evicted->Evict(evicted_silent, evicted_held_ms);
  return true;
}

// Picks who gives way: a silent connection first, then the oldest one of the busiest address, then
// the oldest that has had its time. A non-empty `host` limits the search to that address and skips
// the busiest step, which compares addresses. end() means the newcomer is refused.
std::map<uint64_t, TCPAcceptorImpl::Setup>::iterator TCPAcceptorImpl::GivingWayLocked(
    const std::string& host, const std::string& newcomer, std::chrono::steady_clock::time_point now) {
  if (limits_.first_bytes_ms > 0) {
    const auto silent = OldestSilentLocked(host);
    if (silent != in_setup_.end()) return silent;
  }
  if (limits_.give_way_after_ms < 0) return in_setup_.end();
  if (host.empty()) {
    const auto busiest = OldestOfBusiestLocked(newcomer);
    if (busiest != in_setup_.end()) return busiest;
  }
  return OldestSinceLocked(host, now - std::chrono::milliseconds(limits_.give_way_after_ms));
}

std::map<uint64_t, TCPAcceptorImpl::Setup>::iterator TCPAcceptorImpl::OldestOfBusiestLocked(
    const std::string& newcomer) {
  const auto from_newcomer = in_setup_by_address_.find(newcomer);
  const int newcomer_count = from_newcomer == in_setup_by_address_.end() ? 0 : from_newcomer->second;
  int busiest = 0;
  for (const auto& [address, count] : in_setup_by_address_) busiest = std::max(busiest, count);
  // Only an address that would still hold more than the newcomer's once
  // one of its places went.
  if (busiest < newcomer_count + 2) return in_setup_.end();
  for (auto it = in_setup_.begin(); it != in_setup_.end(); ++it) {
    // The first match in arrival order is the oldest connection among all addresses that share the
    // highest count.
    if (in_setup_by_address_.at(it->second.host) == busiest) return it;
  }
  return in_setup_.end();
}

std::map<uint64_t, TCPAcceptorImpl::Setup>::iterator TCPAcceptorImpl::OldestSilentLocked(const std::string& host) {
  for (auto it = in_setup_.begin(); it != in_setup_.end(); ++it) {
    if (!it->second.silent || (!host.empty() && it->second.host != host)) continue;
    if (!it->second.watch->HasBytes()) return it;
    // Its bytes have arrived, though its own thread has not marked it yet; clearing the flag
    // spares later searches the system call.
    it->second.silent = false;
  }
  return in_setup_.end();
}

std::map<uint64_t, TCPAcceptorImpl::Setup>::iterator TCPAcceptorImpl::OldestSinceLocked(
    const std::string& host, std::chrono::steady_clock::time_point before) {
  // In order of arrival, so the first that matches is the oldest.
  for (auto it = in_setup_.begin(); it != in_setup_.end(); ++it) {
    if (!host.empty() && it->second.host != host) continue;
    // Those after it arrived later, so if this one is too young, none of them can qualify either.
    return it->second.started <= before ? it : in_setup_.end();
  }
  return in_setup_.end();
}

void TCPAcceptorImpl::ReleaseSetupPlaceLocked(std::map<uint64_t, Setup>::iterator setup) {
  --connections_in_setup_;
  const auto found = in_setup_by_address_.find(setup->second.host);
  // An address with no places left is removed, so the map does not grow with every address that
  // ever connected.
  if (found != in_setup_by_address_.end() && --found->second <= 0) in_setup_by_address_.erase(found);
  in_setup_.erase(setup);
}

void TCPAcceptorImpl::ReleaseSetupPlace(uint64_t order) {
  std::lock_guard guard(setup_lock_);
  // A connection closed to make room gave its place up already.
  const auto found = in_setup_.find(order);
  if (found != in_setup_.end()) ReleaseSetupPlaceLocked(found);
}

bool TCPAcceptorImpl::AwaitFirstBytes(int socket, uint64_t order, const std::string& peer) {
  TARVO_LOGGER(logger);
  if (limits_.first_bytes_ms <= 0) return true;
  pollfd wait{socket, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&wait, 1, limits_.first_bytes_ms);
  } while (ready < 0 && errno == EINTR);
  uint8_t byte;
  // Readiness alone is not enough: a peer that closes also makes the socket readable, and then the
  // peek returns 0. The byte stays in place for the callback.
  if (ready <= 0 || ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
    if (ready == 0) logger.Warning("Connection from '%s' sent nothing within %d ms; closing it", peer.c_str(), limits_.first_bytes_ms);
    return false;
  }
  std::lock_guard guard(setup_lock_);
  const auto found = in_setup_.find(order);
  if (found == in_setup_.end()) return false;  // closed to make room meanwhile
  // From now on it is no longer among the first to give way; only the rules for slow set-ups and
  // busy addresses can still take its place.
  found->second.silent = false;
  return true;
}

bool TCPAcceptorImpl::ShouldRetryAccept(int linux_errno) {
  TARVO_LOGGER(logger);
  const int error = platform::crt::FromLinuxErrno(linux_errno);
  // Tested first, because the shutdown in Terminate makes accept fail with an error that would
  // otherwise be logged as a broken listener.
  if (stopping_) {
    logger.Debug("accept() failed: %d; we're terminating", error);
    return false;
  }
  switch (linux_errno) {
    // The connection, not the listener, failed before it was taken.
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      logger.Debug("accept() failed: %d; retrying", error);
      return true;
    // The listener itself is unusable; retrying cannot help.
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
      logger.Error("accept() failed: %d; we'll break loop", error);
      return false;
    // Out of descriptors or memory: others may free some.
    default:
      logger.Warning("accept() failed: %d; retry in a second", error);
      // Terminate posts wake_, so a stop does not have to sit out the pause.
      wake_.TimedWait(kAcceptPauseMs);
      return true;
  }
}

// Runs one set-up from start to end on the connection's own thread. The place stays taken until
// the callback returns, so a callback that goes on to serve the connection would count as still in
// set-up.
void TCPAcceptorImpl::Complete(const Callback& callback, int socket, uint64_t order,
                               const std::shared_ptr<SetupWatch>& watch, const std::string& peer) {
  TARVO_LOGGER(logger);
  logger.Info("Connection from '%s'", peer.c_str());
  const int on = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    logger.Error("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: %d", platform::crt::FromLinuxErrno(errno));
  }
  Tools::SetSocketKeepAlive(socket, kKeepAliveIdleMs, kKeepAliveIntervalMs);

  // The deadline covers both the wait for first bytes and the callback. The task holds the
  // acceptor weakly, so a pending deadline does not keep it alive.
  Core::WorkLoop::Handle expiry =
      watchdog_->PostDelayed(static_cast<uint64_t>(limits_.deadline_ms), [weak = weak_from_this(), watch] {
        if (auto self = weak.lock()) self->OnSetupDeadline(watch);
      });
  if (callback && AwaitFirstBytes(socket, order, peer)) {
    callback(socket, peer);
  } else {
    ::close(socket);  // nobody took it, or it had nothing to say
  }
  // Before the cancel, so that a deadline task already running finds the set-up finished and
  // leaves the connection alone.
  watch->Finish();
  watchdog_->Cancel(expiry);
  ReleaseSetupPlace(order);
}

void TCPAcceptorImpl::OnSetupDeadline(const std::shared_ptr<SetupWatch>& watch) {
  TARVO_CHECK_ON_LOOP(watchdog_);
  watch->Expire();
}

int TCPAcceptorImpl::GetLocalPort() { return local_port_; }

void TCPAcceptorImpl::Terminate() {
  TARVO_LOGGER(logger);
  logger.Debug("Terminating...");
  // Set before the shutdown, so that the accept thread, once woken, sees a stop and not a failure.
  stopping_ = true;
  local_port_ = 0;
  int socket;
  {
    std::lock_guard guard(socket_lock_);
    // Taken and cleared under the lock, so that of several calls at once only one gets the handle
    // and closes it.
    socket = listening_socket_;
    listening_socket_ = -1;
  }
  // close() alone does not wake an accept blocked on Linux; shutdown does.
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
  wake_.Post();
  // The owner and a connection's callback may stop the acceptor at once;
  // only one of them joins.
  std::thread worker;
  {
    std::lock_guard guard(socket_lock_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker = std::move(worker_);
  }
  if (worker.joinable()) {
    logger.Debug("Waiting for thread...");
    // Joined without socket_lock_, so other callers of Terminate are not blocked behind the wait.
    worker.join();
  }
  // Closed only after the join: a number freed earlier could be given to another socket while the
  // accept thread might still call accept on it.
  if (socket >= 0) ::close(socket);
  logger.Debug("Terminated.");
}

}  // namespace tarvo::Net
