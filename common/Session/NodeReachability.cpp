// Which nodes this node reaches directly, and at which TCP addresses: the
// addresses the account server reports, confirmed by a probe where asked.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Helpers.h"
#include "common/Net/Tools.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Session/NodesManagerImpl.h"

namespace tarvo::SessionParts {
namespace {

// Accepts 0 to 65535 in plain digits, without sign or spaces. The limit of five digits keeps
// `stoul` from throwing: "70000" passes the first check and is refused by the second. `port` is
// written only on success.
bool ReadPort(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The serial as the account server writes it (hexadecimal); false when it
// is no number or longer than the probe can compare.
bool ReadSerial(const std::string& text, uint64_t& serial) {
  // Sixteen hexadecimal digits are exactly 64 bits, so `stoull` cannot overflow. "1A2B" gives
  // 6699; an empty text is refused, which makes a node without a reported serial impossible to
  // confirm.
  if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  serial = std::stoull(text, nullptr, 16);
  return true;
}

}  // namespace

// Takes numeric addresses only; a host name fails both conversions. The result is built in
// `parsed` and copied at the end, so `endpoint` keeps its old value on failure.
bool Endpoint::Parse(const std::string& host, const std::string& port, Endpoint& endpoint) {
  Endpoint parsed;
  if (!ReadPort(port, parsed.port)) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(parsed.bytes.data(), &v4, 4);
    endpoint = parsed;
    return true;
  }
  std::string address = host;
  // `inet_pton` knows no zones, so the zone is cut off first. In "fe80::1%3" the zone is tried as
  // an interface name, then, if there is none called "3", as the number 3. At most nine digits are
  // taken, which always fit 32 bits. A zone that is neither leaves the scope at 0.
  const size_t percent = address.find('%');
  if (percent != std::string::npos) {
    const std::string zone = address.substr(percent + 1);
    address.resize(percent);
    parsed.scope = if_nametoindex(zone.c_str());
    if (parsed.scope == 0 && !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos &&
        zone.size() < 10) {
      parsed.scope = static_cast<uint32_t>(std::stoul(zone));
    }
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  parsed.v6 = true;
  std::memcpy(parsed.bytes.data(), &v6, 16);
  endpoint = parsed;
  return true;
}

std::string Endpoint::Host() const {
  char text[INET6_ADDRSTRLEN] = {};
  // `Parse` stores both families from the first byte on, so one buffer serves either; an IPv4
  // address uses just four bytes of it.
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof(text));
  std::string host = text;
  if (v6 && scope != 0) host += "%" + std::to_string(scope);
  return host;
}

std::string Endpoint::Text() const {
  return (v6 ? "[" + Host() + "]" : Host()) + ":" + std::to_string(port);
}

void NodesManagerImpl::ProcessNetworkInterfaces(const std::string& node_id, const Json::Value& record) {
  TARVO_LOGGER(logger);
  Delegate* delegate = GetDelegate();
  if (!launched_ || !delegate || !record.isObject()) return;
  // Visibility is taken before and after the whole report, so a report that changes several things
  // gives at most one notice from here.
  const bool was_visible = IsNodeVisible(node_id);
  const std::string own = delegate->GetNodeId();
  std::vector<Endpoint> probes;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Node& node = Entry(node_id);
    // A field that is absent or of another type leaves the stored value as it was, so partial
    // reports are fine.
    if (record["udp"].isBool()) node.udp = record["udp"].asBool();
    if (record["eip"].isBool()) node.external_address = record["eip"].asBool();
    if (record["ssl_crt_no"].isString()) node.serial = record["ssl_crt_no"].asString();
    const Json::Value& addresses = record["addr"];
    // The own node's addresses are passed over: it needs no way to reach itself.
    if (node_id != own && addresses.isObject()) {
      size_t looked_at = 0;
      for (const std::string& text : addresses.getMemberNames()) {
        // Counted before parsing, so unreadable entries use up the limit as well.
        if (++looked_at > limits_.max_addresses_per_report) {
          logger.Warning("Node %s reports more than %zu addresses: the rest are ignored", node_id.c_str(),
                         limits_.max_addresses_per_report);
          break;
        }
        std::string host;
        std::string port;
        Net::Tools::SplitHostPort(text, host, port);
        Endpoint endpoint;
        if (!Endpoint::Parse(host, port, endpoint) || !addresses[text].isBool()) continue;
        // True asks for a probe before the address counts; false means it is taken as it is.
        if (addresses[text].asBool()) {
          probes.push_back(endpoint);
        } else {
          node.endpoints.insert(endpoint);
        }
      }
    }
  }
  // Queued after `lock_` is released, so `prober_lock_` is not taken inside it.
  for (const Endpoint& endpoint : probes) QueueProbe(node_id, endpoint);
  const Json::Value& direct = record["direct"];
  // "direct" maps node ids to flags, and only the entry for this node matters. With the own id
  // "100", {"100": true, "555": false} sets the flag to true.
  if (direct.isObject() && direct[own].isBool()) {
    std::lock_guard<std::mutex> hold(lock_);
    Entry(node_id).direct = direct[own].asBool();
  }
  const bool now_visible = IsNodeVisible(node_id);
  if (now_visible != was_visible) {
    logger.Debug("Node %s became %s.", node_id.c_str(), now_visible ? "visible" : "invisible");
    delegate->NodesManagerUpdatedNodeVisibility(node_id, now_visible, false);
  }
}

void NodesManagerImpl::QueueProbe(const std::string& node_id, const Endpoint& endpoint) {
  TARVO_LOGGER(logger);
  std::lock_guard<std::mutex> hold(prober_lock_);
  if (!prober_) return;
  // The count covers queued and running probes alike. A probe over the limit is dropped, not kept
  // for later.
  if (pending_probes_ >= limits_.max_pending) {
    logger.Warning("Probe '%s': %zu probes are pending already; not probed now", endpoint.Text().c_str(),
                   limits_.max_pending);
    return;
  }
  // Counted before posting, because the task may finish and subtract itself before `Post` returns;
  // a refused post is taken back below. The weak pointer lets the manager go while probes are
  // queued.
  ++pending_probes_;
  std::weak_ptr<NodesManagerImpl> weak = weak_from_this();
  const bool posted = prober_->Post([weak, node_id, endpoint] {
    if (const auto self = weak.lock()) {
      self->ProbeEndpoint(node_id, endpoint);
      --self->pending_probes_;
    }
  });
  if (!posted) --pending_probes_;
}

// Hands out a shared copy, so the loop stays alive for the caller even if the manager drops its
// own pointer meanwhile.
std::shared_ptr<Core::WorkLoop> NodesManagerImpl::Prober() {
  std::lock_guard<std::mutex> hold(prober_lock_);
  return prober_;
}

// Runs one probe from start to end on a prober thread: wait, connect, compare the peer's
// certificate with what was reported, then store the address. Each waiting loop checks
// `launched_`, so that `Terminate` is not held up by it.
void NodesManagerImpl::ProbeEndpoint(const std::string& node_id, const Endpoint& endpoint) {
  // A terminating manager has let go of its prober while the last probes end.
  if (const auto prober = Prober()) TARVO_CHECK_ON_LOOP(prober);
  TARVO_LOGGER(logger);
  if (!launched_) return;
  const std::string host = endpoint.Host();
  const std::string label = "[" + host + "]:" + std::to_string(endpoint.port);
  const std::shared_ptr<addrinfo> resolved = Net::Tools::GetAddrInfoPtr(host, std::to_string(endpoint.port));
  if (!resolved) {
    logger.Error("Probe '%s': failed to resolve.", label.c_str());
    return;
  }
  // Sleeps in slices of at most 100 ms to notice a stop early: a delay of 250 becomes 100, 100 and
  // 50.
  for (uint64_t slept = 0; slept < limits_.start_delay_ms && launched_; slept += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(100, limits_.start_delay_ms - slept)));
  }
  logger.Debug("Probe '%s': connecting...", label.c_str());
  const int socket = ::socket(resolved->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket < 0) {
    const int error = errno;
    logger.Error("Probe '%s': failed to allocate socket: %s (%d).", label.c_str(), std::strerror(error), error);
    return;
  }
  bool succeeded = false;
  Net::Tools::SetSocketBlocking(socket, false);
  if (::connect(socket, resolved->ai_addr, resolved->ai_addrlen) == 0 || errno == EINPROGRESS) {
    // Each turn waits up to 100 ms, so `connect_waits` of 50 would allow about five seconds.
    for (int wait = 0; wait < limits_.connect_waits && launched_; ++wait) {
      pollfd poll_fd{socket, POLLOUT, 0};
      if (::poll(&poll_fd, 1, 100) <= 0) continue;
      // A socket becomes writable when the connection fails too; SO_ERROR tells the two apart.
      int error = 0;
      socklen_t length = sizeof(error);
      getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || (poll_fd.revents & (POLLERR | POLLHUP)) != 0) {
        logger.Debug("Probe '%s': failed to connect: %s (%d).", label.c_str(), std::strerror(error), error);
        break;
      }
      // Copied under the lock, which is then released, so the slow TLS exchange does not block the
      // node table.
      std::string expected_serial;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (const Node* node = Find(node_id)) expected_serial = node->serial;
      }
      logger.Debug("Probe '%s': connected.", label.c_str());
      Net::Tools::SetSocketBlocking(socket, true);
      Delegate* delegate = GetDelegate();
      int64_t serial = 0;
      uint64_t peer_node = 0;
      // The exchange is bounded in all, so an address that answers slowly,
      // or never, does not hold a prober thread.
      if (delegate && SSL::ProbePeer(socket, delegate->GetSSLContext(), static_cast<int>(limits_.tls_timeout_ms),
                                     serial, peer_node)) {
        logger.Info("Probe '%s': node id - %llu, cert serial - %llu.", label.c_str(),
                    static_cast<unsigned long long>(peer_node), static_cast<unsigned long long>(serial));
        uint64_t wanted_serial = 0;
        // The serial is compared as a number, so case and leading zeros do not matter, and the
        // node id as decimal text. Both must match: either alone would accept another node or
        // another certificate.
        succeeded = ReadSerial(expected_serial, wanted_serial) && wanted_serial == static_cast<uint64_t>(serial) &&
                    std::to_string(peer_node) == node_id;
        if (!succeeded) {
          logger.Warning("Probe '%s': unexpected peer - node_id %s, cert_serial - %s.", label.c_str(),
                         node_id.c_str(), expected_serial.c_str());
        }
      }
      ::shutdown(socket, SHUT_RDWR);
      logger.Debug("Probe '%s': disconnected.", label.c_str());
      break;
    }
  }
  ::close(socket);
  // A result that arrives after the stop is dropped.
  if (!launched_ || !succeeded) return;
  bool had_endpoints = false;
  // Must be read before the insert below, or the new address would count as one the node already
  // had.
  const bool was_visible = Visible(node_id, &had_endpoints);
  {
    std::lock_guard<std::mutex> hold(lock_);
    Entry(node_id).endpoints.insert(endpoint);
  }
  // A node visible only through its "direct" flag still gets a notice for its first address;
  // further addresses are added silently.
  if (was_visible && had_endpoints) return;
  logger.Debug("Node %s became %s.", node_id.c_str(), "visible");
  Delegate* delegate = GetDelegate();
  const std::shared_ptr<Core::WorkLoop> loop = delegate ? delegate->GetWorkLoop() : nullptr;
  if (!loop) return;
  std::weak_ptr<NodesManagerImpl> weak = weak_from_this();
  // The notice runs on the delegate's loop instead of this prober thread. The manager may have
  // stopped or gone by then, so both are checked again. The last argument marks it as coming from
  // a probe.
  loop->Post([weak, node_id] {
    const auto self = weak.lock();
    Delegate* delegate = self && self->launched_ ? self->GetDelegate() : nullptr;
    if (delegate) delegate->NodesManagerUpdatedNodeVisibility(node_id, true, true);
  });
}

// An unknown node and one without addresses both give an empty array, not null.
Json::Value NodesManagerImpl::GetNodeTCPAddresses(const std::string& node_id) {
  Json::Value addresses(Json::arrayValue);
  std::lock_guard<std::mutex> hold(lock_);
  const Node* node = Find(node_id);
  if (!node) return addresses;
  for (const Endpoint& endpoint : node->endpoints) addresses.append(endpoint.Text());
  return addresses;
}

}  // namespace tarvo::SessionParts
