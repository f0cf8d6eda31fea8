/*
 * Joins pairs of TCP connections: two nodes of an announced link connect, name the link, show a
 * secret where one is set, and then have their bytes carried both ways. Expect announces a link.
 * One thread runs an epoll loop that takes a socket from request to secret to waiting to relaying,
 * and sweeps out what is late. Public calls and that thread share the tables under one lock. Start
 * comes before any connection, and Stop joins the thread before it clears the tables.
 */
#include "tools/account-server/Relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/PeerLink/PeerLinkWire.h"

namespace tarvo::AccountServer {
namespace {

using PeerLink::kRelayRecordSize;

// Epoll events carry an id instead of a descriptor. 1 and 2 are reserved here, connections count
// from 3, and 0 stands for no socket in Announced.
constexpr uint64_t kListenerId = 1;
constexpr uint64_t kWakeId = 2;
// Serves both as the longest sleep of the event loop and as the least time between two sweeps, so
// deadlines are noticed even when no socket stirs.
constexpr uint64_t kSweepMs = 250;
constexpr uint16_t kRefused = 1;

// One way of a relayed link: bytes read from one side, not yet written to
// the other.
struct Way {
  // The bytes from begin up to end wait to be written; reading appends at end. Allocated when the
  // link is paired, so links that still wait need no buffers.
  std::unique_ptr<uint8_t[]> bytes;
  size_t begin = 0;
  size_t end = 0;
  bool eof = false;       // the reading side sent its last byte
  bool shut = false;      // and the writing side was told so
  // Bytes written to the other side, not those merely read; reported when the link ends.
  uint64_t carried = 0;
};

// One accepted connection. It moves from reading its request, through awaiting_secret if its side
// needs one, to waiting for its partner and then relaying. Run picks the handler from these
// fields.
struct Socket {
  int fd = -1;
  std::string address;  // the source address, for its share of the places
  // Set once on accept and not renewed, so request and secret together have to arrive before it.
  // It no longer counts once a side is taken.
  uint64_t request_deadline = 0;
  uint8_t request[kRelayRecordSize] = {};
  size_t received = 0;
  int64_t link = 0;     // set once its request named an announced link
  int64_t own = 0;
  int side = -1;
  // Set with the link when its side needs a secret, until it showed it.
  bool awaiting_secret = false;
  uint8_t secret[kRelayRecordSize] = {};
  size_t secret_received = 0;
  bool relaying = false;
  // Whether it holds its side of an announced link (or relays it).
  bool taken() const { return link != 0 && !awaiting_secret; }
};

// A link that Expect accepted, kept until Withdraw. nodes, secrets and waiting are indexed by
// side, the order given to Expect; ends and ways are indexed by order of arrival.
struct Announced {
  int64_t nodes[2] = {0, 0};
  Relay::Secrets secrets;
  uint64_t deadline = 0;
  uint64_t waiting[2] = {0, 0};  // socket ids by the node they speak for
  int first_side = -1;           // the side that arrived first: TLS server
  bool paired = false;
  uint64_t ends[2] = {0, 0};     // once paired: the first, then the second end
  Way ways[2];                   // ways[i] carries ends[i] to ends[1 - i]
};

// The relay itself. Its thread handles sockets, while Expect, Forget and Stop come from callers;
// port_ and relaying_ are atomic so that their getters need no lock.
class RelayImpl : public Relay {
 public:
  RelayImpl(const Limits& limits, EventHandler on_event) : limits_(limits), on_event_(std::move(on_event)) {}
  ~RelayImpl() override { Stop(); }

  bool Start(const std::string& bind, int port, std::string& error) override;
  void Stop() override;
  int port() const override { return port_; }
  bool Expect(int64_t link_id, int64_t first, int64_t second, const Secrets& secrets) override;
  void Forget(int64_t link_id) override;
  size_t Relaying() const override { return relaying_; }

 private:
  void Run();
  void Watch(uint64_t id, int fd, uint32_t events, int operation);
  void AcceptAll();
  // Reads what the connections that have not taken a side (from `address`
  // when it is not empty) sent already: the accept loop may have taken many
  // whose requests wait unread, and those must not count as idle.
  void ReadUntaken(const std::string& address);
  // Closes the oldest connection that has not taken a side, from `address`
  // when it is not empty; false when there is none.
  bool CloseOldestUntaken(const std::string& address);
  void OnRequestBytes(uint64_t id);
  void OnSecretBytes(uint64_t id);
  void Identify(uint64_t id);
  void TakeSide(uint64_t id, Announced& announced);
  void Pair(int64_t link, Announced& announced);
  void Pump(int64_t link);
  void Refuse(uint64_t id, const char* why);
  void CloseSocket(uint64_t id);
  // Ends the announcement: refuses ends still waiting, closes a relayed link.
  void Withdraw(int64_t link, const char* st);
  void Sweep();
  void Emit(const char* st, int64_t link, int64_t nid, Json::Value extra = Json::Value(Json::objectValue));

  const Limits limits_;
  // Runs with lock_ held, on the relay's thread or on that of a Forget caller. It must not call
  // Expect, Forget or Stop, which take the same non-recursive lock.
  const EventHandler on_event_;
  int listener_ = -1;
  int wake_ = -1;
  int epoll_ = -1;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> relaying_{0};
  std::thread thread_;
  uint64_t last_sweep_ = 0;  // on the thread

  std::mutex lock_;  // guards everything below; the thread holds it while it handles events
  uint64_t next_id_ = 3;
  std::map<uint64_t, Socket> sockets_;
  // Accepted sockets that do not relay yet, including those that hold a side and wait for their
  // partner; limited by max_unpaired.
  size_t unpaired_ = 0;
  // Sockets without a side for each source address. TakeSide or CloseSocket gives the place back.
  std::map<std::string, size_t> untaken_by_address_;
  std::map<int64_t, Announced> announced_;
  // Announced links for each node, paired ones included; an entry goes when its last link is
  // withdrawn.
  std::map<int64_t, size_t> per_node_;
};

// Ids go out as text, so a 64-bit id keeps all its digits in JSON readers that hold numbers as
// doubles. A nid of 0 means the event concerns no single node and is left out.
void RelayImpl::Emit(const char* st, int64_t link, int64_t nid, Json::Value extra) {
  if (!on_event_) return;
  extra["type"] = "relay";
  extra["st"] = st;
  extra["link"] = std::to_string(link);
  if (nid != 0) extra["nid"] = std::to_string(nid);
  on_event_(std::move(extra));
}

bool RelayImpl::Start(const std::string& bind, int port, std::string& error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) {
    error = "the relay binds IPv4 addresses only, not '" + bind + "'";
    return false;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Allows binding the port again while connections of an earlier run linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  socklen_t length = sizeof(address);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 512) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "cannot listen for the relay on " + bind + ":" + std::to_string(port) + ": " + std::strerror(errno);
    // Comes after the text is built, because closing descriptors may change errno.
    Stop();
    return false;
  }
  // With port 0 the kernel picked one, and getsockname wrote it into address.
  port_ = ntohs(address.sin_port);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (wake_ < 0 || epoll_ < 0) {
    error = "cannot make the relay's event queue";
    Stop();
    return false;
  }
  Watch(kListenerId, listener_, EPOLLIN, EPOLL_CTL_ADD);
  Watch(kWakeId, wake_, EPOLLIN, EPOLL_CTL_ADD);
  // Last, since the thread uses the descriptors made above without taking the lock.
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Can be called again, and after a Start that failed halfway: closed descriptors are -1 and a
// thread that never ran is not joinable. Links that end here raise no events.
void RelayImpl::Stop() {
  stopping_ = true;
  // Wakes epoll_wait at once instead of after its timeout.
  if (wake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof(one));
  }
  // Joined before the lock is taken: the thread needs that lock to finish its round, so the other
  // order would deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard hold(lock_);
  for (auto& [id, socket] : sockets_) ::close(socket.fd);
  sockets_.clear();
  announced_.clear();
  per_node_.clear();
  unpaired_ = 0;
  untaken_by_address_.clear();
  relaying_ = 0;
  for (int* fd : {&listener_, &wake_, &epoll_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  port_ = 0;
}

// Announces a link so that its two nodes may connect. An empty secret means that side needs none;
// any other must be exactly one record long. Refuses ids that are not positive, a node paired with
// itself, a link announced already and a node that has per_node links.
bool RelayImpl::Expect(int64_t link_id, int64_t first, int64_t second, const Secrets& secrets) {
  std::lock_guard hold(lock_);
  for (const std::string& secret : secrets) {
    if (!secret.empty() && secret.size() != kRelayRecordSize) return false;
  }
  if (link_id <= 0 || first <= 0 || second <= 0 || first == second || announced_.count(link_id) ||
      per_node_[first] >= limits_.per_node || per_node_[second] >= limits_.per_node) {
    return false;
  }
  Announced& announced = announced_[link_id];
  announced.nodes[0] = first;
  announced.nodes[1] = second;
  announced.secrets = secrets;
  announced.deadline = Core::Tools::SteadyClockNow() + limits_.pair_deadline_ms;
  ++per_node_[first];
  ++per_node_[second];
  return true;
}

void RelayImpl::Forget(int64_t link_id) {
  std::lock_guard hold(lock_);
  if (announced_.count(link_id)) Withdraw(link_id, "forgotten");
}

// Registers with EPOLL_CTL_ADD or changes with EPOLL_CTL_MOD. Events are level-triggered, so
// whatever a handler leaves unread is reported again.
void RelayImpl::Watch(uint64_t id, int fd, uint32_t events, int operation) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  ::epoll_ctl(epoll_, operation, fd, &event);
}

void RelayImpl::Run() {
  epoll_event events[64];
  while (!stopping_) {
    const int count = ::epoll_wait(epoll_, events, 64, static_cast<int>(kSweepMs));
    if (stopping_) break;
    // Held for the whole round, sweep included, but not while sleeping, so Expect and Forget get
    // in between rounds.
    std::lock_guard hold(lock_);
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        AcceptAll();
        continue;
      }
      if (id == kWakeId) continue;
      // An earlier event of this round may have closed the socket.
      const auto found = sockets_.find(id);
      // Forget may also have closed it between the wait and the lock.
      if (found == sockets_.end()) continue;
      Socket& socket = found->second;
      // The order of these tests counts: a relaying socket and one that awaits its secret have
      // link set too, so the plain link test must come after both.
      if (socket.relaying) {
        Pump(socket.link);
      } else if (socket.awaiting_secret) {
        OnSecretBytes(id);
      } else if (socket.link != 0) {
        // Waiting for its partner, it is watched for hanging up alone. A
        // readable event is from before it took its side: the accept of
        // another earlier in this round read its request for it.
        if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
        Announced& announced = announced_.at(socket.link);
        // Frees the side of the one that hung up. If id 7 waited on side 1, waiting goes from {0,
        // 7} to {0, 0} and first_side to -1, so the next to arrive counts as first. This comes
        // before CloseSocket, which does not touch the announcement.
        for (uint64_t& waiting : announced.waiting) waiting = waiting == id ? 0 : waiting;
        if (announced.first_side >= 0 && announced.waiting[announced.first_side] == 0) {
          announced.first_side = announced.waiting[0] ? 0 : (announced.waiting[1] ? 1 : -1);
        }
        CloseSocket(id);
      } else {
        OnRequestBytes(id);
      }
    }
    Sweep();
  }
}

void RelayImpl::AcceptAll() {
  TARVO_LOGGER(logger);
  for (;;) {
    sockaddr_in source{};
    socklen_t length = sizeof(source);
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&source), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Usually the queue is empty. Connections still queued after another error raise the event
    // again.
    if (fd < 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof(text));
    const std::string address = text;
    // The count is tested again after reading, since reading may have moved some of these sockets
    // to a side or closed them.
    if (untaken_by_address_[address] >= limits_.untaken_per_address) ReadUntaken(address);
    if (untaken_by_address_[address] >= limits_.untaken_per_address) {
      logger.Warning("Relay: %zu connections from %s have taken no side; closing the oldest.",
                     untaken_by_address_[address], address.c_str());
      CloseOldestUntaken(address);
    }
    // The same for all addresses together. Sockets that hold a side are not closed to make room;
    // if there are no others, the new connection goes.
    if (unpaired_ >= limits_.max_unpaired) ReadUntaken("");
    if (unpaired_ >= limits_.max_unpaired && !CloseOldestUntaken("")) {
      logger.Warning("Relay: %zu connections wait unpaired already; closing a new one.", unpaired_);
      ::close(fd);
      continue;
    }
    // The handshakes through the relay are many small records.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Ids are not used again, unlike descriptor numbers, so a late event for a closed socket
    // cannot reach a newer one.
    const uint64_t id = next_id_++;
    Socket& socket = sockets_[id];
    socket.fd = fd;
    socket.address = address;
    socket.request_deadline = Core::Tools::SteadyClockNow() + limits_.request_deadline_ms;
    ++unpaired_;
    ++untaken_by_address_[address];
    Watch(id, fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
  }
}

void RelayImpl::ReadUntaken(const std::string& address) {
  // The ids are collected first because the handlers below may erase sockets. Reading one may also
  // close another, so each id is looked up again.
  std::vector<uint64_t> untaken;
  for (const auto& [id, socket] : sockets_) {
    if (!socket.taken() && (address.empty() || socket.address == address)) untaken.push_back(id);
  }
  for (uint64_t id : untaken) {
    const auto found = sockets_.find(id);
    if (found == sockets_.end() || found->second.taken()) continue;
    if (found->second.awaiting_secret) {
      OnSecretBytes(id);
    } else {
      OnRequestBytes(id);
    }
  }
}

bool RelayImpl::CloseOldestUntaken(const std::string& address) {
  // Ids grow with each connection: the first found is the oldest.
  for (const auto& [id, socket] : sockets_) {
    if (socket.taken() || (!address.empty() && socket.address != address)) continue;
    // Erases the entry the loop stands on, which is fine only because the function returns right
    // after.
    CloseSocket(id);
    return true;
  }
  return false;
}

// Asks for no more than the rest of the record, so a secret sent along with the request stays in
// the kernel for OnSecretBytes. A request may come in pieces; received keeps the place.
void RelayImpl::OnRequestBytes(uint64_t id) {
  Socket& socket = sockets_.at(id);
  const ssize_t count =
      ::recv(socket.fd, socket.request + socket.received, sizeof(socket.request) - socket.received, 0);
  if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return CloseSocket(id);
  if (count < 0) return;
  socket.received += static_cast<size_t>(count);
  // Identify closes the socket or sets its link, so a full request is not read again. That matters
  // because a recv for zero bytes returns 0 and would look like a hang-up.
  if (socket.received == sizeof(socket.request)) Identify(id);
}

// Matches a complete request to an announced link and a side. Each refusal replies, raises an
// event and closes the socket.
void RelayImpl::Identify(uint64_t id) {
  Socket& socket = sockets_.at(id);
  if (!PeerLink::IsRelayRequest(socket.request)) return Refuse(id, "not a relay request");
  const PeerLink::RelayRequest request = PeerLink::DecodeRelayRequest(socket.request);
  const auto found = announced_.find(request.link_id);
  if (found == announced_.end()) return Refuse(id, "link not announced");
  Announced& announced = found->second;
  // For nodes {5, 9}, a request with own 9 and peer 5 is backward and takes side 1.
  const bool forward = request.own_node == announced.nodes[0] && request.peer_node == announced.nodes[1];
  const bool backward = request.own_node == announced.nodes[1] && request.peer_node == announced.nodes[0];
  if (!forward && !backward) return Refuse(id, "nodes not those of the link");
  const int side = forward ? 0 : 1;
  if (announced.paired || announced.waiting[side] != 0) return Refuse(id, "side taken");
  socket.link = request.link_id;
  socket.own = request.own_node;
  socket.side = side;
  // The side is taken only once its secret is shown; until then any number
  // of connections may claim it, each within its own places and deadline.
  if (!announced.secrets[side].empty()) {
    socket.awaiting_secret = true;
    // The secret may have arrived with the request; if not, this returns and the next readable
    // event goes on.
    return OnSecretBytes(id);
  }
  TakeSide(id, announced);
}

void RelayImpl::OnSecretBytes(uint64_t id) {
  Socket& socket = sockets_.at(id);
  const ssize_t count = ::recv(socket.fd, socket.secret + socket.secret_received,
                               sizeof(socket.secret) - socket.secret_received, 0);
  if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return CloseSocket(id);
  if (count < 0) return;
  socket.secret_received += static_cast<size_t>(count);
  if (socket.secret_received < sizeof(socket.secret)) return;
  // Looked up again, because the link may have been withdrawn while the secret was on its way:
  // Withdraw refuses the sockets in waiting only, and this one is not among them yet.
  const auto found = announced_.find(socket.link);
  if (found == announced_.end()) return Refuse(id, "link not announced");
  Announced& announced = found->second;
  const std::string& expected = announced.secrets[socket.side];
  // The size test keeps the comparison within expected, which is empty if the link was announced
  // anew without a secret. CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (expected.size() != sizeof(socket.secret) || CRYPTO_memcmp(expected.data(), socket.secret, sizeof(socket.secret)) != 0) {
    return Refuse(id, "wrong secret");
  }
  // Another connection may have shown the secret for this side first.
  if (announced.paired || announced.waiting[socket.side] != 0) return Refuse(id, "side taken");
  socket.awaiting_secret = false;
  TakeSide(id, announced);
}

// Needs link and side set and awaiting_secret false. From here taken() is true, so the address
// gets its place back now and CloseSocket will not give it back a second time.
void RelayImpl::TakeSide(uint64_t id, Announced& announced) {
  Socket& socket = sockets_.at(id);
  const int side = socket.side;
  const auto untaken = untaken_by_address_.find(socket.address);
  if (untaken != untaken_by_address_.end() && --untaken->second == 0) untaken_by_address_.erase(untaken);
  announced.waiting[side] = id;
  if (announced.first_side < 0) announced.first_side = side;
  // Until paired it only has to be watched for hanging up.
  Watch(id, socket.fd, EPOLLRDHUP, EPOLL_CTL_MOD);
  // Pairing may end the link at once and erase announced, so nothing may use it after this.
  if (announced.waiting[1 - side] != 0) Pair(socket.link, announced);
}

// Turns the two waiting sockets into the ends of a link, numbered by arrival. Each gets a reply
// with status 0, its number and the name of the other node.
void RelayImpl::Pair(int64_t link, Announced& announced) {
  TARVO_LOGGER(logger);
  const int first = announced.first_side;
  announced.ends[0] = announced.waiting[first];
  announced.ends[1] = announced.waiting[1 - first];
  announced.paired = true;
  unpaired_ -= 2;
  ++relaying_;
  for (int end = 0; end < 2; ++end) {
    Socket& socket = sockets_.at(announced.ends[end]);
    socket.relaying = true;
    // With nodes {5, 9} and side 1 first, end 0 is node 9 and is told "node 5", while end 1 is
    // node 5 and is told "node 9".
    const int64_t peer = announced.nodes[end == 0 ? 1 - first : first];
    const std::vector<uint8_t> reply =
        PeerLink::EncodeRelayReply({0, static_cast<uint16_t>(end), "node " + std::to_string(peer)});
    // A fresh socket's send buffer always takes 32 bytes; anything less is a
    // side that is gone already.
    if (::send(socket.fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
      logger.Info("Relay: link %lld lost a side while pairing.", static_cast<long long>(link));
      return Withdraw(link, "closed");
    }
    Way& way = announced.ways[end];
    way.bytes = std::make_unique<uint8_t[]>(limits_.buffer_bytes);
  }
  // Raised before Pump, which may already end the link and report "closed".
  Emit("paired", link, 0);
  // Carries what the ends sent before they were paired and replaces the hang-up watch with the
  // events the link needs.
  Pump(link);
}

// Moves what each side can take until nothing moves, then watches each
// socket for what would let more move.
void RelayImpl::Pump(int64_t link) {
  Announced& announced = announced_.at(link);
  const size_t size = limits_.buffer_bytes;
  bool failed = false;
  // One more pass follows whenever something moved, as a write makes room for a read and a read
  // gives something to write.
  for (bool moved = true; moved && !failed;) {
    moved = false;
    for (int from = 0; from < 2 && !failed; ++from) {
      Way& way = announced.ways[from];
      const int in = sockets_.at(announced.ends[from]).fd;
      const int out = sockets_.at(announced.ends[1 - from]).fd;
      if (way.begin < way.end) {
        // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t sent = ::send(out, way.bytes.get() + way.begin, way.end - way.begin, MSG_NOSIGNAL);
        if (sent > 0) {
          way.begin += static_cast<size_t>(sent);
          way.carried += static_cast<size_t>(sent);
          moved = true;
        } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
          failed = true;
        }
      }
      if (way.begin == way.end) way.begin = way.end = 0;
      // Makes the written part usable again once the buffer is filled to its end. With size 100,
      // begin 30 and end 100, the 70 bytes move to the front and 30 are free; otherwise reading
      // would stop until all were sent.
      if (way.begin > 0 && way.end == size) {
        std::memmove(way.bytes.get(), way.bytes.get() + way.begin, way.end - way.begin);
        way.end -= way.begin;
        way.begin = 0;
      }
      // Without the room test a full buffer would ask for zero bytes, and the 0 returned would be
      // taken for the end of the stream.
      if (!way.eof && way.end < size) {
        const ssize_t read = ::recv(in, way.bytes.get() + way.end, size - way.end, 0);
        if (read > 0) {
          way.end += static_cast<size_t>(read);
          moved = true;
        } else if (read == 0) {
          way.eof = true;
          moved = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          failed = true;
        }
      }
      // The end of one direction is passed on only after its last byte was written. The other
      // direction goes on until it ends as well.
      if (way.eof && way.begin == way.end && !way.shut) {
        ::shutdown(out, SHUT_WR);
        way.shut = true;
      }
    }
  }
  // Withdraw erases the announcement, so the references above are dead afterwards.
  if (failed || (announced.ways[0].shut && announced.ways[1].shut)) return Withdraw(link, "closed");
  for (int end = 0; end < 2; ++end) {
    const Way& reading = announced.ways[end];
    const Way& writing = announced.ways[1 - end];
    uint32_t events = 0;
    // A full buffer must not ask for EPOLLIN: the event is level-triggered and would fire again
    // and again with nowhere to put the bytes. Likewise EPOLLOUT is asked for only while bytes
    // wait for this end.
    if (!reading.eof && reading.end < size) events |= EPOLLIN;
    if (writing.begin < writing.end) events |= EPOLLOUT;
    const Socket& socket = sockets_.at(announced.ends[end]);
    Watch(announced.ends[end], socket.fd, events, EPOLL_CTL_MOD);
  }
}

// Needs a complete request, as it reads the ids for the event from there. They are what the client
// claimed, not what was matched. The reply is tried once, and the socket is closed whatever comes
// of it.
void RelayImpl::Refuse(uint64_t id, const char* why) {
  Socket& socket = sockets_.at(id);
  const PeerLink::RelayRequest request = PeerLink::DecodeRelayRequest(socket.request);
  const std::vector<uint8_t> reply = PeerLink::EncodeRelayReply({kRefused, 0, ""});
  [[maybe_unused]] const ssize_t sent = ::send(socket.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  Json::Value extra(Json::objectValue);
  extra["why"] = why;
  Emit("refused", request.link_id, request.own_node, extra);
  CloseSocket(id);
}

// Does nothing for an unknown id. It leaves Announced as it is: for a socket that holds a side,
// the caller clears waiting or drops the whole announcement.
void RelayImpl::CloseSocket(uint64_t id) {
  const auto found = sockets_.find(id);
  if (found == sockets_.end()) return;
  if (!found->second.relaying) --unpaired_;
  // A socket that took a side gave its place back in TakeSide.
  if (!found->second.taken()) {
    const auto untaken = untaken_by_address_.find(found->second.address);
    if (untaken != untaken_by_address_.end() && --untaken->second == 0) untaken_by_address_.erase(untaken);
  }
  ::close(found->second.fd);  // also takes it out of the event queue
  sockets_.erase(found);
}

// The one way an announcement ends while the relay runs. A paired link reports the bytes of both
// ways, the first arrival's first; an unpaired one refuses whoever waits, with st as the reason.
void RelayImpl::Withdraw(int64_t link, const char* st) {
  const auto found = announced_.find(link);
  if (found == announced_.end()) return;
  Announced& announced = found->second;
  if (announced.paired) {
    Json::Value extra(Json::objectValue);
    extra["bytes"][0] = static_cast<Json::UInt64>(announced.ways[0].carried);
    extra["bytes"][1] = static_cast<Json::UInt64>(announced.ways[1].carried);
    Emit(st, link, 0, extra);
    for (uint64_t end : announced.ends) CloseSocket(end);
    --relaying_;
  } else {
    for (uint64_t waiting : announced.waiting) {
      if (waiting != 0) Refuse(waiting, st);
    }
    if (std::string(st) != "closed") Emit(st, link, 0);
  }
  // Undoes the two counts Expect added, so each node may have another link.
  for (int64_t node : announced.nodes) {
    if (--per_node_[node] == 0) per_node_.erase(node);
  }
  announced_.erase(found);
}

void RelayImpl::Sweep() {
  const uint64_t now = Core::Tools::SteadyClockNow();
  // Run calls this after each round, so under load most calls end here.
  if (now - last_sweep_ < kSweepMs) return;
  last_sweep_ = now;
  // Collected first, since closing erases from the map being walked; the same holds for expired.
  std::vector<uint64_t> stalled;
  for (const auto& [id, socket] : sockets_) {
    if (!socket.taken() && socket.request_deadline < now) stalled.push_back(id);
  }
  for (uint64_t id : stalled) CloseSocket(id);
  std::vector<int64_t> expired;
  for (const auto& [link, announced] : announced_) {
    // Paired links have no deadline; they last until they close or are forgotten.
    if (!announced.paired && announced.deadline < now) expired.push_back(link);
  }
  for (int64_t link : expired) Withdraw(link, "expired");
}

}  // namespace

// The relay listens only after Start; destroying it stops it.
std::shared_ptr<Relay> Relay::Create(const Limits& limits, EventHandler on_event) {
  return std::make_shared<RelayImpl>(limits, std::move(on_event));
}

}  // namespace tarvo::AccountServer
