#pragma once

// The kernel host's socket protocol, shared by the host and the HostLink of
// user processes: on a SOCK_STREAM Unix socket in the machine root, frames
// of {u32 type, u32 id, u32 length} and `length` payload bytes (at most
// kMaxFrame), each carrying at most one descriptor (SCM_RIGHTS). A request
// and its reply share the id; the host numbers its own reverse requests
// (pool views to map) the same way. Payloads are little-endian fields,
// written and read with Writer and Reader.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/UnsetBytes.h"

namespace platform::win32::host {

enum class Message : uint32_t {
  // User process -> host.
  kHello = 1,        // {u32 pid, text name}
  kCreate = 2,       // {text16 path} -> kReply {status, handle}
  kClose = 3,        // {u64 handle} -> kReply {status, 0}
  kIoctl = 4,        // {u64 handle, u64 key, u32 code, u32 output length, input} -> kIoStarted?, kIoDone
  kCancel = 5,       // {u64 handle, u64 key (0: all)} -> kReply {status: 0 found, else not}
  kCreateEvent = 6,  // {u8 manual reset} + eventfd -> kReply {status, handle}
  kMachine = 7,      // {text command} -> kReply {status, 0, text}
  kMapped = 8,       // answer to kMapView: {u64 address, 0 when it failed}
  kSubscribe = 9,    // {u8 has class, 16 bytes class} -> kReply {status, subscription}
  // Host -> user process.
  kReply = 100,      // {u32 status, u64 value, rest}
  kIoStarted = 101,  // the driver pended an overlapped request (one with a key)
  kIoDone = 102,     // {u32 status, u64 information, output bytes}
  kMapView = 103,    // {u64 offset, u64 length} + the pool arena's descriptor
  kUnmapView = 104,  // {u64 address, u64 length}
  kNotice = 105,     // {u32 subscription, u32 event, 16 bytes class, text16 name}
};

inline constexpr uint32_t kMaxFrame = 64u << 20;
// The status a user process sees for requests the lost host never finished.
inline constexpr uint32_t kStatusHostGone = 0xC000013C;

// A frame's payload is read over at once: it is not zeroed first.
using Payload = UnsetBytes;

struct Frame {
  Message type = Message::kReply;
  uint32_t id = 0;
  // The payload, less the bytes read straight to where a Placement put them.
  Payload payload;
  int fd = -1;  // received descriptor, owned by the reader of the frame
  // Bytes of the payload read to the placement's buffer; they followed the
  // first `Place::after` bytes of `payload`.
  size_t placed = 0;
};

// Where a frame's payload goes once its first `after` bytes are read: `to`,
// given those bytes (a request's head, which tells the size of what
// follows) and the count left, names a buffer that takes up to its size of
// them straight (a reply's output into the caller's buffer, a request's
// input into its system buffer, not copied there from a payload); the rest
// goes into the payload.
struct Place {
  size_t after = 0;
  std::function<std::span<uint8_t>(std::span<const uint8_t> head, size_t rest)> to;
};
// Asked once per frame, with the frame's type and id, before its payload
// is read; nothing placed when it gives an empty `to`.
using Placement = std::function<Place(Message type, uint32_t id)>;

// One end of a connection; sends are serialised.
class Channel {
 public:
  // Widens the socket's send buffer: a large payload (a bulk transfer's
  // megabyte) then goes out in one call, where the default buffer took a
  // wake-up of each side per hundred kilobytes.
  explicit Channel(int socket);
  int socket() const { return socket_; }
  // False when the peer is gone.
  bool Send(Message type, uint32_t id, const std::vector<uint8_t>& payload, int fd = -1);
  // The payload as its `parts` one after another, sent as they lie (no
  // copy into one buffer: a part may be a transfer's megabyte).
  using Parts = std::initializer_list<std::span<const uint8_t>>;
  bool Send(Message type, uint32_t id, Parts parts, int fd = -1);

 private:
  int socket_;
  std::mutex send_mutex_;
};

// One whole frame; false at the end of the stream or on a framing error
// (a frame above kMaxFrame): the connection is then finished.
bool ReadFrame(int socket, Frame* frame, const Placement& place = {});

// <machine root>/kernel/ksim.sock
std::string SocketPath();

class Writer {
 public:
  Writer& U8(uint8_t value);
  Writer& U32(uint32_t value);
  Writer& U64(uint64_t value);
  Writer& Bytes(const void* bytes, size_t length);
  // u32 length, then the bytes.
  Writer& Text(const std::string& text);
  Writer& Text16(const std::u16string& text);
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads fields in order; a read past the end leaves ok() false and gives 0.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint8_t U8();
  uint32_t U32();
  uint64_t U64();
  std::string Text();
  std::u16string Text16();
  void Bytes(void* out, size_t length) { Take(out, length); }
  // What is left, from the current place.
  const uint8_t* Rest(size_t* length) const;
  bool ok() const { return ok_; }

 private:
  bool Take(void* out, size_t length);

  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace platform::win32::host
