/*
 * Each query opens a short-lived rtnetlink socket, sends one dump request and turns the answer
 * messages into rows through a callback. The adapter query runs its dumps in a fixed order, links,
 * then addresses, then routes, because the later two attach what they find to adapters the first
 * one collected. Change notification instead keeps a subscribed socket and a thread that polls it,
 * with an eventfd to end the wait.
 */
#include "platform/iphlp/IpHelper.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace platform::iphlp {
namespace {

constexpr size_t kReceiveBuffer = 32768;
// A dump of a few thousand routes or neighbours is many datagrams; more
// than this many means the kernel keeps talking for another reason.
constexpr int kMaxDatagrams = 4096;

class NetlinkSocket {
 public:
  // With `groups` 0 the socket only carries requests and their answers; a group mask subscribes it
  // to the kernel's change messages. A failed bind leaves the descriptor at -1, so callers need to
  // test nothing but fd().
  explicit NetlinkSocket(uint32_t groups = 0) {
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close(socket_);
      socket_ = -1;
    }
  }
  ~NetlinkSocket() {
    if (socket_ >= 0) close(socket_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return socket_; }

 private:
  int socket_ = -1;
};

// Sends one dump request and hands every answer message to `handle`.
template <typename Header, typename Handle>
bool Dump(uint16_t type, uint8_t family, Handle handle) {
  // True means NLMSG_DONE was seen, so the answer is complete. On false, `handle` may already have
  // been given part of the messages, and the caller must treat what it gathered as incomplete.
  NetlinkSocket socket;
  if (socket.fd() < 0) return false;
  struct {
    nlmsghdr header;
    Header body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // The family field leads every rtnetlink header.
  std::memcpy(&request.body, &family, sizeof(family));
  if (send(socket.fd(), &request, sizeof(request), 0) != static_cast<ssize_t>(sizeof(request))) return false;
  std::vector<char> buffer(kReceiveBuffer);
  for (int datagrams = 0; datagrams < kMaxDatagrams; ++datagrams) {
    const ssize_t length = recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (length <= 0) return false;
    // NLMSG_NEXT lowers this count as it steps, and NLMSG_OK ends the loop when no whole message
    // is left in the datagram.
    int remaining = static_cast<int>(length);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      if (message->nlmsg_type != NLMSG_NOOP) handle(message);
    }
  }
  return false;
}

// Calls `handle(type, data, length)` for each attribute of the message.
template <typename Handle>
void ForEachAttribute(rtattr* first, int length, Handle handle) {
  // RTA_NEXT subtracts each attribute's aligned size from `length`, so the walk ends with the
  // payload or at an attribute that would run past it.
  for (rtattr* attribute = first; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    handle(attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
  }
}

// A `length` of 0 in the result is the mark for "no address": it stays so for other families and
// for data of the wrong size, and callers test it before using the result.
SocketAddress MakeAddress(int family, const void* data, size_t length) {
  SocketAddress result;
  if (family == AF_INET && length == 4) {
    auto* address = reinterpret_cast<sockaddr_in*>(&result.address);
    address->sin_family = AF_INET;
    std::memcpy(&address->sin_addr, data, 4);
    result.length = sizeof(sockaddr_in);
  } else if (family == AF_INET6 && length == 16) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&result.address);
    address->sin6_family = AF_INET6;
    std::memcpy(&address->sin6_addr, data, 16);
    result.length = sizeof(sockaddr_in6);
  }
  return result;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

Status GetAdaptersAddresses(std::vector<Adapter>& adapters) {
  // Collected apart from `adapters`, so a failed dump leaves the caller's list alone. The ordered
  // map also produces the interface-index order of the result.
  std::map<uint32_t, Adapter> by_index;
  const bool links = Dump<ifinfomsg>(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(message));
    // Loopback never enters the map, so its addresses and routes are dropped later when their
    // index is not found.
    if (info->ifi_type == ARPHRD_LOOPBACK) return;
    Adapter& adapter = by_index[info->ifi_index];
    adapter.if_index = info->ifi_index;
    // Stays "unknown" when the message has no IFLA_OPERSTATE, which leaves the decision to the
    // interface flags below.
    uint8_t operstate = IF_OPER_UNKNOWN;
    ForEachAttribute(IFLA_RTA(info), IFLA_PAYLOAD(message), [&](int type, const void* data, size_t length) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      const auto* text = static_cast<const char*>(data);
      // The payload normally includes the terminating zero; strnlen cuts it off and still stays
      // within `length` if there is none.
      if (type == IFLA_IFNAME) adapter.adapter_name.assign(text, strnlen(text, length));
      if (type == IFLA_IFALIAS) adapter.description = Widen(std::string(text, strnlen(text, length)));
      if (type == IFLA_ADDRESS) adapter.physical_address.assign(bytes, bytes + length);
      if (type == IFLA_OPERSTATE && length >= 1) operstate = bytes[0];
    });
    adapter.friendly_name = Widen(adapter.adapter_name);
    // Devices without carrier detection (tunnels) say "unknown" while up.
    const bool running = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
    // The flags count only for an unknown state: a device reporting IF_OPER_DOWN is down even with
    // IFF_UP and IFF_RUNNING set.
    adapter.oper_status =
        operstate == IF_OPER_UP || (operstate == IF_OPER_UNKNOWN && running) ? IfOperStatusUp : IfOperStatusDown;
  });
  // The && chain skips the remaining dumps after a failure, so `routes` is true only when all
  // three succeeded.
  const bool addresses = links && Dump<ifaddrmsg>(RTM_GETADDR, AF_UNSPEC, [&](nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR) return;
    auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(message));
    auto found = by_index.find(info->ifa_index);
    if (found == by_index.end()) return;
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the adapter's own address,
    // while IPv6 often sends IFA_ADDRESS alone. Both are gathered before choosing, so the order of
    // the attributes does not matter.
    SocketAddress local;
    SocketAddress fallback;
    ForEachAttribute(IFA_RTA(info), IFA_PAYLOAD(message), [&](int type, const void* data, size_t length) {
      if (type == IFA_LOCAL) local = MakeAddress(info->ifa_family, data, length);
      if (type == IFA_ADDRESS) fallback = MakeAddress(info->ifa_family, data, length);
    });
    const SocketAddress& address = local.length ? local : fallback;
    if (address.length) found->second.unicast.push_back(address);
  });
  const bool routes = addresses && Dump<rtmsg>(RTM_GETROUTE, AF_UNSPEC, [&](nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    auto* info = static_cast<rtmsg*>(NLMSG_DATA(message));
    // A destination prefix of length 0 is a default route; the type test leaves out entries such
    // as unreachable or blackhole defaults.
    if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return;
    // rtm_table has only 8 bits; RTA_TABLE, when present, overrides it with the full 32-bit table
    // number.
    uint32_t table = info->rtm_table;
    uint32_t if_index = 0;
    SocketAddress gateway;
    ForEachAttribute(RTM_RTA(info), RTM_PAYLOAD(message), [&](int type, const void* data, size_t length) {
      if (type == RTA_TABLE && length == 4) std::memcpy(&table, data, 4);
      if (type == RTA_OIF && length == 4) std::memcpy(&if_index, data, 4);
      if (type == RTA_GATEWAY) gateway = MakeAddress(info->rtm_family, data, length);
    });
    auto found = by_index.find(if_index);
    // A default route without a gateway adds nothing, and one without RTA_OIF keeps index 0, which
    // no interface has.
    if (table != RT_TABLE_MAIN || !gateway.length || found == by_index.end()) return;
    found->second.gateways.push_back(gateway);
  });
  if (!routes) return ERROR_GEN_FAILURE;
  adapters.clear();
  for (auto& entry : by_index) adapters.push_back(std::move(entry.second));
  return NO_ERROR;
}

Status GetIpNetTable2(std::vector<Neighbour>& rows) {
  // Cleared before the dump, so after a failure `rows` may hold the entries read up to that point.
  rows.clear();
  const bool dumped = Dump<ndmsg>(RTM_GETNEIGH, AF_UNSPEC, [&](nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWNEIGH) return;
    auto* info = static_cast<ndmsg*>(NLMSG_DATA(message));
    // Entries still being resolved or that failed have no usable address.
    if (info->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP)) return;
    Neighbour row;
    row.if_index = info->ndm_ifindex;
    // The neighbour header offers no counterpart to IFA_RTA and IFA_PAYLOAD, so the start and size
    // of the attributes are worked out by hand: they follow the aligned ndmsg.
    ForEachAttribute(reinterpret_cast<rtattr*>(reinterpret_cast<char*>(info) + NLMSG_ALIGN(sizeof(ndmsg))),
                     static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg))),
                     [&](int type, const void* data, size_t length) {
                       if (type == NDA_DST) row.address = MakeAddress(info->ndm_family, data, length);
                       if (type == NDA_LLADDR) {
                         row.physical_address.assign(static_cast<const uint8_t*>(data),
                                                     static_cast<const uint8_t*>(data) + length);
                       }
                     });
    // A row needs both an address of a known family and a link-layer address; entries lacking
    // either are skipped.
    if (row.address.length && !row.physical_address.empty()) rows.push_back(std::move(row));
  });
  return dumped ? NO_ERROR : ERROR_GEN_FAILURE;
}

namespace {

class ChangeNotificationImpl : public ChangeNotification {
 public:
  explicit ChangeNotificationImpl(std::function<void()> on_change)
      : socket_(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE),
        on_change_(std::move(on_change)) {
    stop_ = eventfd(0, EFD_CLOEXEC);
    // Started in the body, after the socket, callback and eventfd are set, because Run uses all
    // three from its first pass. Without a usable socket and eventfd no thread exists.
    if (ok()) thread_ = std::thread([this] { Run(); });
  }
  // The write wakes the poll, and the join must come before the eventfd and the socket close,
  // since Run still polls both. A callback in progress is waited for, so the object must not be
  // destroyed from inside `on_change`.
  ~ChangeNotificationImpl() override {
    if (stop_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(stop_, &one, sizeof(one));
    }
    if (thread_.joinable()) thread_.join();
    if (stop_ >= 0) close(stop_);
  }
  bool ok() const { return socket_.fd() >= 0 && stop_ >= 0; }

 private:
  void Run() {
    std::vector<char> buffer(kReceiveBuffer);
    for (;;) {
      pollfd waits[2] = {{socket_.fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
      // A failed poll, for instance one interrupted by a signal, is simply repeated.
      if (poll(waits, 2, -1) < 0) continue;
      // Tested before the drain, so a pending stop wins over pending changes and no further
      // callback starts.
      if (waits[1].revents) return;
      // One callback per batch of messages; an overrun (ENOBUFS) is a change too.
      for (int drained = 0; drained < 1024; ++drained) {
        // The contents are ignored; five queued datagrams give one callback. Reading ends when the
        // queue is empty, and the loop's bound keeps a steady stream of messages from postponing
        // the callback forever.
        if (recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT) < 0 && errno != ENOBUFS) break;
      }
      on_change_();
    }
  }

  NetlinkSocket socket_;
  std::function<void()> on_change_;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ChangeNotification> ChangeNotification::Register(std::function<void()> on_change) {
  auto notification = std::make_unique<ChangeNotificationImpl>(std::move(on_change));
  // Dropping a half-made object is fine here: its destructor checks the eventfd and the thread
  // before touching them.
  if (!notification->ok()) return nullptr;
  return notification;
}

}  // namespace platform::iphlp
