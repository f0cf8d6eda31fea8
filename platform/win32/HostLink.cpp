#include "platform/win32/HostLink.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>

#include "platform/sync/EventFd.h"

namespace platform::win32 {
namespace {

using host::Message;
namespace eventfd = platform::sync::eventfd;

constexpr uint32_t kStatusNameNotFound = 0xC0000034;
// Host handles are small; the connection number sits above them.
constexpr int kConnectionShift = 40;
constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
// How often a receiver kept from the socket by waiting callers looks
// whether its turn came unannounced (the last caller left with nothing
// under way): a reverse request then waits at most this long.
constexpr auto kReceiverLook = std::chrono::milliseconds(10);
// How long the socket is kept for a thread that waits for its completions
// itself after it started one: a bound in case it waits otherwise this time
// (its completion then waits for the receiver up to twice this, with the
// receiver's look).
constexpr auto kKeptForCaller = std::chrono::milliseconds(10);

// Whether this thread has waited for a completion with AwaitCompletion.
thread_local bool awaits_completions = false;

// True once `socket` has bytes to read before `deadline`: a frame then
// follows whole, as the host writes each at once.
bool FrameWithin(int socket, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{socket, POLLIN, 0};
    const int ready = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready != 0 || left.count() <= 0) return ready > 0;
  }
}

std::string ProcessName() {
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  return name;
}

}  // namespace

struct HostLink::Call {
  // Read without the lock by a caller that looks before it sleeps.
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  uint32_t status = 0;
  uint64_t value = 0;
  std::string text;
  // Device controls: where the output goes, and who hears of the end.
  void* output = nullptr;
  uint32_t output_length = 0;
  Done io_done;
};

HostLink::~HostLink() {
  int socket = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    socket = socket_;
  }
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
  if (receiver_.joinable()) receiver_.join();
  for (auto& [handle, event] : events_) close(event.fd);
  for (auto& [handle, event] : stale_events_) close(event.fd);
}

bool HostLink::Connect() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (socket_ >= 0) return true;
  // The receiver of a lost connection has finished (it cleared socket_).
  if (receiver_.joinable()) {
    std::thread old = std::move(receiver_);
    lock.unlock();
    old.join();
    lock.lock();
    if (socket_ >= 0) return true;
  }
  int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = host::SocketPath();
  if (path.size() >= sizeof(address.sun_path) ||
      connect(socket, reinterpret_cast<sockaddr*>(&address),
              (path.copy(address.sun_path, path.size()), sizeof(address))) != 0) {
    close(socket);
    return false;
  }
  auto channel = std::make_shared<host::Channel>(socket);
  host::Writer hello;
  hello.U32(static_cast<uint32_t>(getpid())).Text(ProcessName());
  if (!channel->Send(Message::kHello, 0, hello.bytes())) {
    close(socket);
    return false;
  }
  socket_ = socket;
  channel_ = channel;
  ++connection_;
  reading_ = false;
  stream_ended_ = false;
  receiver_ = std::thread([this, socket, channel] { Receive(socket, channel); });
  return true;
}

uint32_t HostLink::Start(Message type, host::Channel::Parts parts, int fd, const std::shared_ptr<Call>& call) {
  uint32_t id = 0;
  std::shared_ptr<host::Channel> channel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channel_) return 0;
    channel = channel_;
    id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    calls_[id] = call;
    // Its caller waits from here: else the receiver, seeing nobody wait,
    // might read the reply in the moment before the caller comes to.
    ++awaiting_;
  }
  if (channel->Send(type, id, parts, fd)) return id;
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.erase(id);
  StopAwaiting();
  return 0;
}

template <typename Ready>
bool HostLink::AwaitReply(std::unique_lock<std::mutex>& lock, uint32_t id, const Ready& ready, Deadline deadline) {
  bool in_time = true;
  while (!ready() && in_time) {
    // A frame the receiver has yet to handle may be this caller's reply:
    // one that read on meanwhile would wait for a frame that never comes.
    if (reading_ || stream_ended_ || socket_ < 0 || !handed_.empty() || receiver_handling_) {
      if (deadline == Deadline::max()) {
        replies_.wait(lock);
      } else {
        in_time = replies_.wait_until(lock, deadline) == std::cv_status::no_timeout;
      }
      continue;
    }
    // Nobody reads: this thread reads the socket itself, so that its reply
    // wakes it and not the receiver, which would then have to wake it.
    reading_ = true;
    const int socket = socket_;
    std::shared_ptr<host::Channel> channel = channel_;
    lock.unlock();
    host::Frame frame;
    in_time = deadline == Deadline::max() || FrameWithin(socket, deadline);
    const bool read = in_time && host::ReadFrame(socket, &frame, place_output_);
    lock.lock();
    reading_ = false;
    // A waiter for any completion (id 0) takes every request's end: its
    // `done` may run on any thread once the request was started.
    const bool mine = read && (id == 0 ? frame.type == Message::kIoDone
                                       : frame.id == id && (frame.type == Message::kReply ||
                                                            frame.type == Message::kIoDone ||
                                                            frame.type == Message::kIoStarted));
    if (!in_time) {
      // Nothing was read: the receiver may read, if no caller does.
    } else if (!read) {
      if (frame.fd >= 0) close(frame.fd);
      // The receiver finishes the connection.
      stream_ended_ = true;
      receiver_turn_.notify_one();
    } else if (mine && handed_.empty() && !receiver_handling_) {
      lock.unlock();
      Handle(*channel, frame);
      lock.lock();
    } else {
      // The receiver handles every other frame, in the order they came (a
      // reply behind them too, so that it is not taken before them).
      handed_.push_back(std::move(frame));
      receiver_turn_.notify_one();
    }
    // Another caller may read now, or see its reply.
    replies_.notify_all();
  }
  StopAwaiting();
  return ready();
}

void HostLink::StopAwaiting() {
  // The receiver reads again once no caller waits: at once while a request
  // is under way or notices may come, whose frames someone must read; else
  // at its next look, since a program's next request mostly follows within
  // it and waking the receiver for so short a turn would cost a wake-up. A
  // thread that waits for its completions itself mostly comes back for the
  // one it has just started: the socket is kept for it a while.
  if (--awaiting_ != 0) return;
  if (awaits_completions && !calls_.empty()) {
    kept_until_ = std::chrono::steady_clock::now() + kKeptForCaller;
  } else if (!calls_.empty() || !subscriptions_.empty()) {
    kept_until_ = {};
    receiver_turn_.notify_one();
  }
}

uint32_t HostLink::Request(Message type, const std::vector<uint8_t>& payload, int fd,
                           uint64_t* value, std::string* text) {
  auto call = std::make_shared<Call>();
  const uint32_t id = Start(type, {payload}, fd, call);
  if (!id) return host::kStatusHostGone;
  std::unique_lock<std::mutex> lock(mutex_);
  AwaitReply(lock, id, [&] { return call->done.load(); }, Deadline::max());
  if (value) *value = call->value;
  if (text) *text = call->text;
  return call->status;
}

uintptr_t HostLink::Outer(uint64_t host_handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uintptr_t>(host_handle | (connection_ << kConnectionShift));
}

bool HostLink::Inner(uintptr_t handle, uint64_t* host_handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  *host_handle = handle & ((uint64_t{1} << kConnectionShift) - 1);
  return socket_ >= 0 && (handle >> kConnectionShift) == connection_;
}

uint32_t HostLink::Open(const std::u16string& path, uintptr_t* handle) {
  *handle = 0;
  if (!Connect()) return kStatusNameNotFound;
  host::Writer request;
  request.Text16(path);
  uint64_t value = 0;
  uint32_t status = Request(Message::kCreate, request.bytes(), -1, &value, nullptr);
  if (value) *handle = Outer(value);
  return status;
}

uint32_t HostLink::Close(uintptr_t handle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto stale = stale_events_.find(handle);
    if (stale != stale_events_.end()) {
      close(stale->second.fd);
      stale_events_.erase(stale);
      return 0;
    }
    auto it = events_.find(handle);
    if (it != events_.end()) {
      bool host_knows = it->second.host_knows;
      close(it->second.fd);
      events_.erase(it);
      if (!host_knows) return 0;
    }
  }
  // Events carry the host's own value; files their connection's number.
  uint64_t host_handle = handle;
  if ((handle >> kConnectionShift) && !Inner(handle, &host_handle)) return kStatusInvalidHandle;
  host::Writer request;
  request.U64(host_handle);
  return Request(Message::kClose, request.bytes(), -1, nullptr, nullptr);
}

bool HostLink::DeviceIoControl(uintptr_t handle, uint32_t code, const void* input,
                               uint32_t input_length, void* output, uint32_t output_length,
                               const void* key, Done done) {
  const std::span<const uint8_t> body(static_cast<const uint8_t*>(input), input ? input_length : 0);
  return DeviceIoControlGathered(handle, code, {}, body, output, output_length, key, std::move(done));
}

bool HostLink::DeviceIoControlGathered(uintptr_t handle, uint32_t code, std::span<const uint8_t> head,
                                       std::span<const uint8_t> body, void* output, uint32_t output_length,
                                       const void* key, Done done) {
  uint64_t host_handle = 0;
  if (!Inner(handle, &host_handle)) {
    done(kStatusInvalidHandle, 0);
    return false;
  }
  host::Writer request;
  request.U64(host_handle).U64(reinterpret_cast<uintptr_t>(key)).U32(code).U32(output_length);
  auto call = std::make_shared<Call>();
  call->output = output;
  call->output_length = output_length;
  call->io_done = std::move(done);
  // The input goes out as it lies: a bulk transfer's megabyte is not
  // copied behind the fields first.
  const uint32_t id = Start(Message::kIoctl, {request.bytes(), head, body}, -1, call);
  if (!id) {
    call->io_done(kStatusInvalidHandle, 0);
    return false;
  }
  Done finish;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    AwaitReply(lock, id, [&] { return call->started.load() || call->done.load(); }, Deadline::max());
    // A pended request is finished by the receiver or by a caller of
    // AwaitCompletion, now or later.
    if (call->started) return true;
    // Finished at once: the caller hears of it before this returns.
    finish = std::move(call->io_done);
  }
  if (finish) finish(call->status, call->value);
  return false;
}

bool HostLink::AwaitCompletion(const std::function<bool()>& finished, std::chrono::milliseconds timeout) {
  awaits_completions = true;
  std::unique_lock<std::mutex> lock(mutex_);
  if (socket_ < 0) return finished();
  ++awaiting_;
  return AwaitReply(lock, 0, finished, std::chrono::steady_clock::now() + timeout);
}

bool HostLink::Cancel(uintptr_t handle, const void* key) {
  uint64_t host_handle = 0;
  if (!Inner(handle, &host_handle)) return false;
  host::Writer request;
  request.U64(host_handle).U64(reinterpret_cast<uintptr_t>(key));
  return Request(Message::kCancel, request.bytes(), -1, nullptr, nullptr) == 0;
}

uintptr_t HostLink::CreateEvent(bool manual_reset, bool initial_state) {
  int fd = eventfd::Create(initial_state);
  if (fd < 0) return 0;
  uint64_t handle = 0;
  bool host_knows = false;
  if (Connect()) {
    host::Writer request;
    request.U8(manual_reset ? 1 : 0);
    host_knows = Request(Message::kCreateEvent, request.bytes(), fd, &handle, nullptr) == 0 &&
                 handle != 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!host_knows) {
    handle = next_local_event_;
    next_local_event_ += 4;
  }
  events_[static_cast<uintptr_t>(handle)] = Event{fd, manual_reset, host_knows};
  return static_cast<uintptr_t>(handle);
}

const HostLink::Event* HostLink::FindEvent(uintptr_t handle) const {
  auto it = events_.find(handle);
  if (it != events_.end()) return &it->second;
  auto stale = stale_events_.find(handle);
  return stale != stale_events_.end() ? &stale->second : nullptr;
}

// Set and reset under the lock: a caller may close the event the moment it
// sees its request finished, which is published before the completion sets
// the event; with the lock let go first, the completion would write to a
// descriptor number that a new file or socket may have taken meanwhile.
bool HostLink::SetEvent(uintptr_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Event* event = FindEvent(handle);
  if (event) eventfd::Set(event->fd);
  return event != nullptr;
}

bool HostLink::ResetEvent(uintptr_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Event* event = FindEvent(handle);
  if (event) eventfd::Clear(event->fd);
  return event != nullptr;
}

KernelLink::WaitResult HostLink::Wait(uintptr_t handle, int64_t timeout_ms) {
  int fd = -1;
  bool manual_reset = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Event* event = FindEvent(handle)) {
      fd = event->fd;
      manual_reset = event->manual_reset;
    }
  }
  if (fd < 0) return WaitResult::kFailed;
  return eventfd::Wait(fd, !manual_reset, timeout_ms) ? WaitResult::kSignalled
                                                      : WaitResult::kTimeout;
}

std::shared_ptr<DeviceNoticeQueue> HostLink::RegisterDeviceNotification(
    const GuidBytes* interface_class) {
  if (!Connect()) return nullptr;
  host::Writer request;
  request.U8(interface_class ? 1 : 0);
  GuidBytes none{};
  request.Bytes(interface_class ? interface_class->data() : none.data(), none.size());
  uint64_t subscription = 0;
  if (Request(Message::kSubscribe, request.bytes(), -1, &subscription, nullptr) != 0) return nullptr;
  auto queue = std::make_shared<PushedNotices>();
  std::lock_guard<std::mutex> lock(mutex_);
  subscriptions_[subscription] = queue;
  return queue;
}

uint32_t HostLink::Machine(const std::string& command, std::string* text) {
  if (!Connect()) return kStatusNameNotFound;
  host::Writer request;
  request.Text(command);
  return Request(Message::kMachine, request.bytes(), -1, nullptr, text);
}

void HostLink::Receive(int socket, std::shared_ptr<host::Channel> channel) {
  for (;;) {
    host::Frame frame;
    bool handed = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // While a caller waits for its reply it reads the socket itself, and
      // hands over what is not its own.
      for (;;) {
        if (!handed_.empty() || stream_ended_) break;
        if (!reading_ && awaiting_ == 0) {
          // Kept for a caller coming back for its completion, else the
          // receiver would read it and have to wake that caller.
          if (std::chrono::steady_clock::now() >= kept_until_) break;
          receiver_turn_.wait_until(lock, kept_until_);
        } else {
          receiver_turn_.wait_for(lock, kReceiverLook);
        }
      }
      if (!handed_.empty()) {
        frame = std::move(handed_.front());
        handed_.pop_front();
        handed = receiver_handling_ = true;
      } else if (stream_ended_) {
        break;
      } else {
        reading_ = true;
      }
    }
    const bool read = handed || host::ReadFrame(socket, &frame, place_output_);
    if (!handed) {
      std::lock_guard<std::mutex> lock(mutex_);
      reading_ = false;
      receiver_handling_ = read;
      if (!read) stream_ended_ = true;
    }
    if (read) {
      Handle(*channel, frame);
      std::lock_guard<std::mutex> lock(mutex_);
      receiver_handling_ = false;
    } else if (frame.fd >= 0) {
      close(frame.fd);
    }
    // A caller may read now, or see its reply or the end.
    replies_.notify_all();
  }
  OnLost(socket);
}

void HostLink::Handle(host::Channel& channel, host::Frame& frame) {
  OnFrame(channel, frame);
  if (frame.fd >= 0) close(frame.fd);
  frame.fd = -1;
}

void HostLink::OnFrame(host::Channel& channel, host::Frame& frame) {
  host::Reader reader(frame.payload);
  switch (frame.type) {
    case Message::kMapView: {
      uint64_t offset = reader.U64();
      uint64_t length = reader.U64();
      void* address = MAP_FAILED;
      if (reader.ok() && frame.fd >= 0 && length > 0) {
        address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, frame.fd,
                       static_cast<off_t>(offset));
      }
      host::Writer answer;
      answer.U64(address == MAP_FAILED ? 0 : reinterpret_cast<uintptr_t>(address));
      channel.Send(Message::kMapped, frame.id, answer.bytes());
      return;
    }
    case Message::kUnmapView: {
      uint64_t address = reader.U64();
      uint64_t length = reader.U64();
      if (reader.ok() && address) munmap(reinterpret_cast<void*>(address), length);
      return;
    }
    case Message::kNotice: {
      const uint32_t subscription = reader.U32();
      DeviceNotice notice{reader.U32(), {}, {}};
      reader.Bytes(notice.interface_class.data(), notice.interface_class.size());
      notice.name = reader.Text16();
      std::shared_ptr<PushedNotices> queue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = subscriptions_.find(subscription);
        if (it != subscriptions_.end()) queue = it->second.lock();
      }
      if (queue && reader.ok()) queue->Push(std::move(notice));
      return;
    }
    case Message::kIoStarted: {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = calls_.find(frame.id);
      if (it != calls_.end()) it->second->started = true;
      replies_.notify_all();
      return;
    }
    case Message::kIoDone:
    case Message::kReply: {
      std::shared_ptr<Call> call;
      Done finish;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = calls_.find(frame.id);
        if (it == calls_.end()) return;
        call = it->second;
        calls_.erase(it);
        call->status = reader.U32();
        call->value = reader.U64();
        size_t length = 0;
        const uint8_t* rest = reader.Rest(&length);
        if (frame.type == Message::kReply) {
          call->text.assign(reinterpret_cast<const char*>(rest), length);
        } else if (call->output && call->output_length && !frame.placed) {
          memcpy(call->output, rest, length < call->output_length ? length : call->output_length);
        }
        call->done = true;
        // A pended request is finished here; one that finished at once is
        // finished by its caller, which is still waiting.
        if (call->started) finish = std::move(call->io_done);
      }
      replies_.notify_all();
      if (finish) finish(call->status, call->value);
      return;
    }
    default:
      return;
  }
}

host::Place HostLink::PlaceOutput(Message type, uint32_t id) {
  // The status and information come first, then the output bytes.
  constexpr size_t kDoneFields = 12;
  if (type != Message::kIoDone) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(id);
  if (it == calls_.end() || !it->second->output) return {};
  // The caller's buffer lives until the call is done, which only the
  // reader of this frame makes it.
  const std::span<uint8_t> output(static_cast<uint8_t*>(it->second->output), it->second->output_length);
  return {kDoneFields, [output](std::span<const uint8_t>, size_t) { return output; }};
}

void HostLink::OnLost(int socket) {
  std::vector<std::shared_ptr<Call>> lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, call] : calls_) lost.push_back(call);
    calls_.clear();
    for (auto it = events_.begin(); it != events_.end();) {
      if (!it->second.host_knows) {
        ++it;
        continue;
      }
      if (it->second.manual_reset) {
        eventfd::Clear(it->second.fd);
      } else {
        eventfd::Set(it->second.fd);
      }
      // The next host gives its own handles; these are this process's now.
      it->second.host_knows = false;
      stale_events_.insert(*it);
      it = events_.erase(it);
    }
    socket_ = -1;
    channel_.reset();
  }
  close(socket);
  std::vector<Done> finishes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& call : lost) {
      call->status = host::kStatusHostGone;
      call->value = 0;
      call->done = true;
      if (call->started && call->io_done) finishes.push_back(std::move(call->io_done));
    }
  }
  replies_.notify_all();
  for (Done& finish : finishes) finish(host::kStatusHostGone, 0);
}

}  // namespace platform::win32
