/*
 * Moves framed messages over a Unix stream socket and packs and unpacks the fields inside their
 * payloads. A sender builds a payload with Writer and hands it to Channel::Send, which puts a
 * 12-byte header in front and writes until all of it is out. ReadFrame takes the header first,
 * then splits the payload between the frame's own buffer and one the caller's Placement names.
 * Reader then walks the payload and remembers the first failure, so a caller can read several
 * fields and check ok() once.
 */
#include "platform/win32/HostProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/machine/MachineRoot.h"

namespace platform::win32::host {
namespace {

// A reader waits in poll, never in the read: a read that sleeps on a local
// socket is woken each time the peer takes bytes this end wrote (the
// socket's room to write wakes every sleeper on it), only to sleep again,
// which cost a wake-up a frame and about sixteen a MiB sent; poll sleeps
// until there is something to read.
bool AwaitReadable(int socket) {
  pollfd entry{socket, POLLIN, 0};
  for (;;) {
    // With no time-out poll does not return 0. A hang-up or socket error also counts as ready, and
    // the recvmsg that follows then reports it.
    if (poll(&entry, 1, -1) > 0) return true;
    if (errno != EINTR) return false;
  }
}

// Reads exactly `length` bytes, keeping a descriptor that comes with them.
bool ReadExactly(int socket, void* out, size_t length, int* fd) {
  auto* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < length) {
    iovec data{bytes + done, length - done};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // Rebuilt on each pass, because recvmsg overwrites the control length with what it received.
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    // When the wait fails, errno is poll's and not EINTR, so control falls through to the failure
    // return.
    if (got < 0 && errno == EAGAIN && AwaitReadable(socket)) continue;
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, a failure even when part of the bytes has arrived.
    if (got <= 0) return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      int received = -1;
      memcpy(&received, CMSG_DATA(header), sizeof(received));
      // A later descriptor replaces an earlier one, which is closed here so that it does not leak.
      if (*fd >= 0) close(*fd);
      *fd = received;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// The send buffer asked for (the system caps it at its own maximum).
constexpr int kSendBuffer = 4 << 20;

}  // namespace

Channel::Channel(int socket) : socket_(socket) {
  // The result is not checked: if the call fails, the socket keeps its former buffer size and
  // sends still work.
  setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof(kSendBuffer));
}

bool Channel::Send(Message type, uint32_t id, const std::vector<uint8_t>& payload, int fd) {
  // Named: from a bare {payload} clang picks this overload again, gcc the
  // list of parts.
  return Send(type, id, Parts{payload}, fd);
}

bool Channel::Send(Message type, uint32_t id, Parts parts, int fd) {
  constexpr size_t kMostParts = 4;
  size_t left = 0;
  for (std::span<const uint8_t> part : parts) left += part.size();
  // The limit covers the payload without the header, and a payload of exactly kMaxFrame passes.
  // Nothing has been sent yet, so a refusal leaves the stream intact.
  if (parts.size() > kMostParts || left > kMaxFrame) return false;
  uint32_t header[3] = {static_cast<uint32_t>(type), id, static_cast<uint32_t>(left)};
  iovec pieces[1 + kMostParts] = {{header, sizeof(header)}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 1;
  for (std::span<const uint8_t> part : parts) {
    // Empty parts get no entry. Parts of 24, 0 and 1000 bytes give three pieces with the header,
    // and `left` becomes 1024 + 12 = 1036.
    if (!part.empty()) pieces[message.msg_iovlen++] = {const_cast<uint8_t*>(part.data()), part.size()};
  }
  left += sizeof(header);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  // Held until the whole frame is out: a frame may take several sendmsg calls, and another
  // sender's bytes between them would break the framing.
  std::lock_guard<std::mutex> lock(send_mutex_);
  while (left > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    ssize_t sent = sendmsg(socket_, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    left -= static_cast<size_t>(sent);
    // The descriptor went with the first bytes; move past what was sent.
    message.msg_control = nullptr;
    message.msg_controllen = 0;
    auto skip = static_cast<size_t>(sent);
    // Drops the pieces sent whole and trims the one sent in part. With a 12-byte header, a
    // 100-byte part and 50 bytes sent, the header goes and the part starts 38 bytes further on,
    // with 62 left.
    while (skip > 0 && message.msg_iovlen > 0) {
      if (skip >= message.msg_iov[0].iov_len) {
        skip -= message.msg_iov[0].iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      } else {
        message.msg_iov[0].iov_base = static_cast<uint8_t*>(message.msg_iov[0].iov_base) + skip;
        message.msg_iov[0].iov_len -= skip;
        skip = 0;
      }
    }
  }
  return true;
}

bool ReadFrame(int socket, Frame* frame, const Placement& place) {
  // A frame may be reused for the next read: a descriptor still in it is closed, so a caller that
  // wants to keep one must take it out and set `fd` to -1.
  if (frame->fd >= 0) close(frame->fd);
  frame->fd = -1;
  frame->placed = 0;
  uint32_t header[3];
  if (!ReadExactly(socket, header, sizeof(header), &frame->fd)) return false;
  // Checked before the payload is sized, so the length field cannot ask for more than kMaxFrame
  // bytes of memory.
  if (header[2] > kMaxFrame) return false;
  frame->type = static_cast<Message>(header[0]);
  frame->id = header[1];
  const size_t length = header[2];
  const Place where = place ? place(frame->type, frame->id) : Place{};
  const size_t kept = std::min(where.after, length);
  frame->payload.resize(kept);
  if (kept && !ReadExactly(socket, frame->payload.data(), kept, &frame->fd)) return false;
  // The head passed here lies in the payload, which the resize below may move, so `to` must not
  // keep the span. For a length of 1000, `after` 40 and a 900-byte buffer, 40 bytes are kept, 900
  // placed, and the payload ends at 100, its last 60 read after the placed ones.
  const std::span<uint8_t> to = where.to ? where.to(frame->payload, length - kept) : std::span<uint8_t>{};
  const size_t placed = std::min(to.size(), length - kept);
  frame->payload.resize(length - placed);
  if (placed && !ReadExactly(socket, to.data(), placed, &frame->fd)) return false;
  // Set only once the bytes are in, so it stays 0 when the read fails.
  frame->placed = placed;
  const size_t rest = length - kept - placed;
  return rest == 0 || ReadExactly(socket, frame->payload.data() + kept, rest, &frame->fd);
}

std::string SocketPath() { return platform::MachineRoot() + "/kernel/ksim.sock"; }

Writer& Writer::U8(uint8_t value) { return Bytes(&value, 1); }
Writer& Writer::U32(uint32_t value) { return Bytes(&value, 4); }
Writer& Writer::U64(uint64_t value) { return Bytes(&value, 8); }

Writer& Writer::Bytes(const void* bytes, size_t length) {
  if (length) {
    auto* begin = static_cast<const uint8_t*>(bytes);
    bytes_.insert(bytes_.end(), begin, begin + length);
  }
  return *this;
}

Writer& Writer::Text(const std::string& text) {
  U32(static_cast<uint32_t>(text.size()));
  return Bytes(text.data(), text.size());
}

Writer& Writer::Text16(const std::u16string& text) {
  // The count is in 16-bit units, not bytes: three units are written as a 3 and then 6 bytes.
  U32(static_cast<uint32_t>(text.size()));
  return Bytes(text.data(), text.size() * 2);
}

bool Reader::Take(void* out, size_t length) {
  // `at_` never passes the end, so the subtraction cannot wrap. One failure makes every later read
  // fail too, and the zeroing gives the callers' unset variables a value.
  if (!ok_ || bytes_.size() - at_ < length) {
    ok_ = false;
    memset(out, 0, length);
    return false;
  }
  memcpy(out, bytes_.data() + at_, length);
  at_ += length;
  return true;
}

uint8_t Reader::U8() {
  uint8_t value;
  Take(&value, 1);
  return value;
}

uint32_t Reader::U32() {
  uint32_t value;
  Take(&value, 4);
  return value;
}

uint64_t Reader::U64() {
  uint64_t value;
  Take(&value, 8);
  return value;
}

std::string Reader::Text() {
  uint32_t length = U32();
  if (!ok_ || bytes_.size() - at_ < length) {
    ok_ = false;
    return {};
  }
  std::string text(reinterpret_cast<const char*>(bytes_.data() + at_), length);
  at_ += length;
  return text;
}

std::u16string Reader::Text16() {
  uint32_t length = U32();
  // Halving what is left avoids doubling an unchecked length. With 7 bytes left, 3 units fit and 4
  // do not.
  if (!ok_ || (bytes_.size() - at_) / 2 < length) {
    ok_ = false;
    return {};
  }
  std::u16string text(length, u'\0');
  // Copied rather than read in place, as the text may start at an odd address.
  memcpy(text.data(), bytes_.data() + at_, size_t{length} * 2);
  at_ += size_t{length} * 2;
  return text;
}

const uint8_t* Reader::Rest(size_t* length) const {
  *length = ok_ ? bytes_.size() - at_ : 0;
  return bytes_.data() + at_;
}

}  // namespace platform::win32::host
