#pragma once

// The link of a user process to its machine's kernel host: connects to the
// host's socket on first use (and again after the host was lost), sends
// requests and waits for their replies, and answers the host's reverse
// requests (mapping and unmapping pool views) on its receiver thread. A
// caller waiting for its reply, or for a pended request's completion
// (AwaitCompletion), reads the socket itself while nobody else does, so that
// the reply wakes it directly; what it reads for others goes to the receiver
// thread, in order.
//
// Events are eventfds of this process; while a host is connected each new
// one is handed to it, so that a driver can reference it by the handle the
// host gave. With no host, opens fail with "object name not found"
// (ERROR_FILE_NOT_FOUND) and events stay local.
//
// When the host is lost every request it had not finished completes with
// kStatusHostGone, and every event it held signals as a driver tearing its
// objects down would leave it: manual-reset events cleared, auto-reset
// events set, so that a thread waiting on a pool wakes and finds it gone.
// Handles of files carry the number of the connection they were opened on,
// so that one of a lost host is refused rather than taken for another file
// of the next; events of a lost host stay usable here until closed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/win32/HostProtocol.h"
#include "platform/win32/KernelLink.h"

namespace platform::win32 {

class HostLink : public KernelLink {
 public:
  HostLink() = default;
  ~HostLink() override;

  uint32_t Open(const std::u16string& path, uintptr_t* handle) override;
  uint32_t Close(uintptr_t handle) override;
  bool DeviceIoControl(uintptr_t handle, uint32_t code, const void* input, uint32_t input_length,
                       void* output, uint32_t output_length, const void* key, Done done) override;
  bool DeviceIoControlGathered(uintptr_t handle, uint32_t code, std::span<const uint8_t> head,
                               std::span<const uint8_t> body, void* output, uint32_t output_length,
                               const void* key, Done done) override;
  // Reads the socket on the calling thread while no other thread does, and
  // runs the completions it reads there.
  bool AwaitCompletion(const std::function<bool()>& finished, std::chrono::milliseconds timeout) override;
  bool Cancel(uintptr_t handle, const void* key) override;
  uintptr_t CreateEvent(bool manual_reset, bool initial_state) override;
  bool SetEvent(uintptr_t handle) override;
  bool ResetEvent(uintptr_t handle) override;
  WaitResult Wait(uintptr_t handle, int64_t timeout_ms) override;
  // Notices come while this connection to the host lasts.
  std::shared_ptr<DeviceNoticeQueue> RegisterDeviceNotification(
      const GuidBytes* interface_class) override;

  uint32_t Machine(const std::string& command, std::string* text) override;

 private:
  struct Call;
  struct Event {
    int fd;
    bool manual_reset;
    bool host_knows;
  };

  // Connects when not connected; false when no host answers.
  bool Connect();
  // Registers `call` under a fresh id, counts its caller as waiting, and
  // sends `parts` as one payload; the id (the caller then calls
  // AwaitReply), or 0 when not connected.
  uint32_t Start(host::Message type, host::Channel::Parts parts, int fd, const std::shared_ptr<Call>& call);
  using Deadline = std::chrono::steady_clock::time_point;
  // Under `lock` (of mutex_), with the caller counted as waiting: returns
  // once `ready` holds (the reply of call `id` came, or the host was lost)
  // or `deadline` passed, reading frames itself while no other thread
  // reads; `ready()` then. With `id` 0 it takes the completion of any
  // request it reads.
  template <typename Ready>
  bool AwaitReply(std::unique_lock<std::mutex>& lock, uint32_t id, const Ready& ready, Deadline deadline);
  // Under the lock: a caller stops waiting; hands the socket to the
  // receiver when it was the last.
  void StopAwaiting();
  // Sends and waits for the reply; kStatusHostGone when the host is lost.
  uint32_t Request(host::Message type, const std::vector<uint8_t>& payload, int fd,
                   uint64_t* value, std::string* text);
  void Receive(int socket, std::shared_ptr<host::Channel> channel);
  // OnFrame, then closes the descriptor that came with the frame.
  void Handle(host::Channel& channel, host::Frame& frame);
  void OnFrame(host::Channel& channel, host::Frame& frame);
  void OnLost(int socket);
  // A reply's output goes straight into its caller's buffer.
  host::Place PlaceOutput(host::Message type, uint32_t id);
  const host::Placement place_output_ = [this](host::Message type, uint32_t id) { return PlaceOutput(type, id); };
  // Under the lock: the event of `handle`, live or of a lost host; null when
  // there is none.
  const Event* FindEvent(uintptr_t handle) const;
  // A file handle as the caller sees it, and back (false: another
  // connection's, or none).
  uintptr_t Outer(uint64_t host_handle);
  bool Inner(uintptr_t handle, uint64_t* host_handle);

  // Guards the members below.
  std::mutex mutex_;
  // Signalled for callers when a reply came, the socket has no reader, the
  // receiver took a handed frame, or the stream ended.
  std::condition_variable replies_;
  // Signalled for the receiver when a frame was handed to it, the stream
  // ended, or the last caller stopped waiting while a request is under way
  // (and the socket is not kept for it): apart from the callers' signals,
  // so that each of those does not wake it for nothing.
  std::condition_variable receiver_turn_;
  // A thread reads the socket now (the receiver or a waiting caller).
  bool reading_ = false;
  // Callers waiting for a reply: while there are any, they read.
  size_t awaiting_ = 0;
  // Until when the socket is kept for the caller that stopped waiting last.
  std::chrono::steady_clock::time_point kept_until_;
  // A reader saw the end of this connection's stream.
  bool stream_ended_ = false;
  // Frames a caller read for others, for the receiver.
  std::deque<host::Frame> handed_;
  // The receiver handles a frame it read or was handed.
  bool receiver_handling_ = false;
  int socket_ = -1;
  std::shared_ptr<host::Channel> channel_;
  std::thread receiver_;
  uint32_t next_id_ = 1;
  std::map<uint32_t, std::shared_ptr<Call>> calls_;
  std::map<uintptr_t, Event> events_;
  // Events of a lost host, until closed.
  std::multimap<uintptr_t, Event> stale_events_;
  std::map<uint64_t, std::weak_ptr<PushedNotices>> subscriptions_;
  uint64_t connection_ = 0;
  uintptr_t next_local_event_ = 0x40000000;
};

}  // namespace platform::win32
