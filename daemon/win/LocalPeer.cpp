/*
 * Finds the user behind a local TCP connection. The accepted socket's two addresses, swapped,
 * describe the peer's own socket; a netlink query asks the kernel for that socket, and the uid in
 * its reply is the result. A failed step leaves the uid at -1, which DescribeUid turns into
 * "unknown".
 */
#include "daemon/win/LocalPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace tarvo::Control {
namespace {

// Copies the address and port of `address` into the diagnostics' socket id
// fields (network order, as the kernel keeps them).
void FillEndpoint(const sockaddr_storage& address, __be16& port, __be32* words) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    // An IPv4 address fills only the first of the four words; the others keep the zeros of
    // `message{}`.
    std::memcpy(words, &v4.sin_addr, sizeof v4.sin_addr);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(words, &v6.sin6_addr, sizeof v6.sin6_addr);
  }
}

}  // namespace

long LocalPeerUid(int socket) {
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  // The request has one family field for both ends, so mixed families cannot be looked up.
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      local.ss_family != peer.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return -1;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up one exact socket, so a single recv takes the whole
  // answer.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(local.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's socket: its source is our peer, its destination is us.
  FillEndpoint(peer, message.request.id.idiag_sport, message.request.id.idiag_src);
  FillEndpoint(local, message.request.id.idiag_dport, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return -1;
  // The receive gives up after one second, and the uid stays -1.
  const timeval timeout{1, 0};
  setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl kernel{};
  // nl_pid stays 0, the kernel's own address.
  kernel.nl_family = AF_NETLINK;
  long uid = -1;
  if (sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char answer[8192];
    const ssize_t length = recv(diag, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // A failed lookup comes back as NLMSG_ERROR, which the type test turns away.
    if (length > 0 && NLMSG_OK(header, static_cast<size_t>(length)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
    }
  }
  close(diag);
  return uid;
}

std::string DescribeUid(long uid) {
  if (uid < 0) return "unknown";
  std::string text = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  // pw_name points into this buffer, so the name is copied out before returning; an entry too
  // large for it leaves just the number.
  char buffer[1024];
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found) {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

}  // namespace tarvo::Control
