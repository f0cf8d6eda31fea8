#include "platform/kernel/host/HostClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/kernel/DeviceNotices.h"
#include "platform/kernel/InProcessLink.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Status.h"
#include "platform/kernel/UserProcess.h"
#include "platform/sync/BriefSpin.h"
#include "platform/text/Unicode.h"

namespace ksim {
namespace {

using platform::win32::host::Frame;
using platform::win32::host::Message;
using platform::win32::host::Place;
using platform::win32::host::Reader;
using platform::win32::host::Writer;

// The two messages of an overlapped request, in the order the client may
// see them: its start before its end, or no start once the end went (a
// driver may complete a request before its dispatch returns pending, and a
// start behind the end only costs the client a wake-up to drop it).
class StartBeforeDone {
 public:
  // The dispatching thread, once the request pended: true when the start
  // is to be sent; then Started once it went.
  bool TakeStart() {
    State running = State::kRunning;
    return state_.compare_exchange_strong(running, State::kStarting);
  }
  void Started() {
    state_.store(State::kStarted);
    state_.notify_all();
  }
  // The completing thread, before it sends the end: waits while the start
  // is on its way (a few microseconds), looking briefly, then asleep.
  void BeforeDone() {
    State running = State::kRunning;
    if (state_.compare_exchange_strong(running, State::kDone)) return;
    if (platform::sync::LookFor([this] { return state_.load() == State::kStarted; },
                                platform::sync::BriefSpin::kLooking)) {
      return;
    }
    // Only the start's sender moves the state on from starting.
    state_.wait(State::kStarting);
  }

 private:
  enum class State { kRunning, kStarting, kStarted, kDone };
  std::atomic<State> state_{State::kRunning};
};

// A client that does not answer a view request in this time has hung.
constexpr auto kViewAnswerTime = std::chrono::seconds(10);
// How soon a notice pump sees that its connection ended.
constexpr auto kNoticePoll = std::chrono::milliseconds(200);
// A device control's fields before its input.
struct IoctlHead {
  static constexpr size_t kBytes = 8 + 8 + 4 + 4;
  uint64_t handle = 0;
  uint64_t key = 0;
  uint32_t code = 0;
  uint32_t output_length = 0;
  // The fields were there and the output is within what a frame carries.
  bool ok = false;
};

IoctlHead ReadIoctlHead(Reader& reader) {
  IoctlHead head;
  head.handle = reader.U64();
  head.key = reader.U64();
  head.code = reader.U32();
  head.output_length = reader.U32();
  head.ok = reader.ok() && head.output_length <= platform::win32::host::kMaxFrame;
  return head;
}

}  // namespace

HostClient::HostClient(Kernel* kernel, int socket, MachineCommand machine)
    : kernel_(kernel), socket_(socket), channel_(socket), machine_(std::move(machine)) {}

HostClient::~HostClient() { close(socket_); }

void HostClient::Disconnect() { shutdown(socket_, SHUT_RDWR); }

void HostClient::Serve() {
  Frame frame;
  const bool greeted = platform::win32::host::ReadFrame(socket_, &frame) && OnHello(frame);
  if (frame.fd >= 0) close(frame.fd);
  if (greeted) {
    ReadFrames();
    std::unique_lock<std::mutex> lock(mutex_);
    read_all_.wait(lock, [this] { return reading_ended_; });
  }
  {
    // Drivers waiting for a view of this client get none.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  answers_.notify_all();
  workers_.JoinAll();
  // The process dies with its link.
  link_.reset();
}

void HostClient::ReadFrames() {
  Frame frame;
  std::function<void()> work;
  // A device control's input is read from the socket straight into the
  // system buffer its head asks for (a bulk transfer's megabyte), where it
  // was read into the frame and copied over by the kernel.
  std::shared_ptr<ControlInput> placed;
  const platform::win32::host::Placement place = [&placed](Message type, uint32_t) {
    if (type != Message::kIoctl) return Place{};
    return Place{IoctlHead::kBytes, [&placed](std::span<const uint8_t> bytes, size_t rest) -> std::span<uint8_t> {
                   Reader reader(bytes);
                   const IoctlHead head = ReadIoctlHead(reader);
                   if (!head.ok || rest == 0) return {};
                   placed = std::make_shared<ControlInput>(head.code, static_cast<uint32_t>(rest), head.output_length);
                   return placed->input();
                 }};
  };
  while (!work && platform::win32::host::ReadFrame(socket_, &frame, place)) work = OnFrame(frame, std::move(placed));
  if (frame.fd >= 0) close(frame.fd);
  if (!work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reading_ended_ = true;
    }
    read_all_.notify_all();
    return;
  }
  // The request runs on the thread that read it, and a waiting one reads
  // on: waking that one is off the request's way, where handing the request
  // over would have put a wake-up of its thread on it.
  workers_.Start([this] { ReadFrames(); });
  work();
}

bool HostClient::OnHello(const Frame& frame) {
  if (frame.type != Message::kHello) return false;
  Reader reader(frame.payload);
  uint32_t pid = reader.U32();
  name_ = reader.Text();
  ucred peer{};
  socklen_t length = sizeof(peer);
  // The name is the client's word; its process id is the kernel's.
  if (!reader.ok() || getsockopt(socket_, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      static_cast<uint32_t>(peer.pid) != pid) {
    return false;
  }
  std::shared_ptr<UserProcess> process = kernel_->NewUserProcess(name_ + ":" + std::to_string(pid));
  process->process()->set_view_mapper(shared_from_this());
  link_ = std::make_shared<InProcessLink>(process);
  return true;
}

void HostClient::Reply(uint32_t id, uint32_t status, uint64_t value, const std::string& text) {
  Writer answer;
  answer.U32(status).U64(value).Bytes(text.data(), text.size());
  channel_.Send(Message::kReply, id, answer.bytes());
}

std::function<void()> HostClient::OnFrame(Frame& frame, std::shared_ptr<ControlInput> placed) {
  Reader reader(frame.payload);
  const uint32_t id = frame.id;
  switch (frame.type) {
    case Message::kCreate: {
      std::u16string path = reader.Text16();
      return [this, id, path] {
        uintptr_t handle = 0;
        uint32_t status = link_->Open(path, &handle);
        Reply(id, status, handle);
      };
    }
    case Message::kClose: {
      uint64_t handle = reader.U64();
      return [this, id, handle] { Reply(id, link_->Close(static_cast<uintptr_t>(handle)), 0); };
    }
    case Message::kIoctl:
      return OnIoctl(id, frame.payload, std::move(placed));
    case Message::kCancel: {
      uint64_t handle = reader.U64();
      uint64_t key = reader.U64();
      bool found = link_->Cancel(static_cast<uintptr_t>(handle),
                                 key ? reinterpret_cast<const void*>(key) : nullptr);
      Reply(id, found ? 0 : ToU32(status::kNotFound), 0);
      return {};
    }
    case Message::kCreateEvent: {
      bool manual_reset = reader.U8() != 0;
      Handle handle = frame.fd >= 0 ? link_->process().AdoptEvent(frame.fd, manual_reset) : nullptr;
      if (handle) frame.fd = -1;  // the event owns it now
      Reply(id, handle ? 0 : ToU32(status::kInsufficientResources), reinterpret_cast<uintptr_t>(handle));
      return {};
    }
    case Message::kMachine: {
      std::string command = reader.Text();
      return [this, id, command] {
        std::string text;
        uint32_t status = machine_ ? machine_(command, &text) : ToU32(status::kNotSupported);
        Reply(id, status, 0, text);
      };
    }
    case Message::kSubscribe:
      OnSubscribe(id, reader);
      return {};
    case Message::kMapped: {
      uint64_t address = reader.U64();
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = views_waiting_.find(id);
      if (it != views_waiting_.end()) {
        *it->second = address;
        views_answered_[id] = true;
        answers_.notify_all();
      }
      return {};
    }
    default:
      return {};
  }
}

void HostClient::OnSubscribe(uint32_t id, Reader& reader) {
  const bool has_class = reader.U8() != 0;
  Guid interface_class{};
  reader.Bytes(&interface_class, sizeof(interface_class));
  std::shared_ptr<DeviceNoticeQueue> queue =
      link_->process().RegisterDeviceNotification(has_class ? &interface_class : nullptr);
  uint32_t subscription;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    subscription = next_subscription_++;
  }
  Reply(id, 0, subscription);
  // Notices go out until the connection ends.
  workers_.Start([this, queue, subscription] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
      }
      std::optional<DeviceNotice> notice = queue->Next(kNoticePoll);
      if (!notice) continue;
      Writer message;
      message.U32(subscription).U32(notice->event);
      message.Bytes(&notice->interface_class, sizeof(notice->interface_class)).Text16(notice->name);
      channel_.Send(Message::kNotice, 0, message.bytes());
    }
  });
}

std::function<void()> HostClient::OnIoctl(uint32_t id, platform::win32::host::Payload& payload,
                                          std::shared_ptr<ControlInput> placed) {
  Reader reader(payload);
  const IoctlHead head = ReadIoctlHead(reader);
  size_t input_length = 0;
  const uint8_t* rest = reader.Rest(&input_length);
  if (!head.ok) {
    Writer answer;
    answer.U32(ToU32(status::kInvalidParameter)).U64(0);
    channel_.Send(Message::kIoDone, id, answer.bytes());
    return {};
  }
  // A pool without room for the system buffer left the input in the frame.
  if (placed && placed->input().empty()) placed.reset();
  // The request keeps the frame's payload: its input is read in place.
  const size_t input_at = static_cast<size_t>(rest - payload.data());
  auto request = std::make_shared<platform::win32::host::Payload>(std::move(payload));
  std::weak_ptr<HostClient> weak = weak_from_this();
  auto order = std::make_shared<StartBeforeDone>();
  return [this, weak, id, head, request, input_at, input_length, placed, order] {
    // The output goes out from where the kernel holds it (a buffered
    // request's system buffer): no buffer of the host's is zeroed and
    // copied into first.
    auto done = [weak, id, order](uint32_t status, uint64_t information, std::span<const uint8_t> output) {
      std::shared_ptr<HostClient> self = weak.lock();
      if (!self) return;
      order->BeforeDone();
      Writer answer;
      answer.U32(status).U64(information);
      self->channel_.Send(Message::kIoDone, id, {answer.bytes(), output});
    };
    bool pending = link_->DeviceIoControlHandingOutput(
        static_cast<uintptr_t>(head.handle), head.code, request->data() + input_at,
        static_cast<uint32_t>(input_length), head.output_length,
        head.key ? reinterpret_cast<const void*>(head.key) : nullptr, done, placed.get());
    // Only an overlapped caller returns before the request is done; one
    // without (no key) waits for IoDone alone, and a start message would
    // wake it, and its receiver, once more per request for nothing.
    if (pending && head.key && order->TakeStart()) {
      channel_.Send(Message::kIoStarted, id, {});
      order->Started();
    }
  };
}

void* HostClient::MapView(int arena_fd, uint64_t offset, size_t length) {
  uint64_t address = 0;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return nullptr;
    id = next_view_id_++;
    views_waiting_[id] = &address;
  }
  Writer request;
  request.U64(offset).U64(length);
  bool sent = channel_.Send(Message::kMapView, id, request.bytes(), arena_fd);
  std::unique_lock<std::mutex> lock(mutex_);
  if (sent) {
    answers_.wait_for(lock, kViewAnswerTime, [&] { return ended_ || views_answered_[id]; });
  }
  views_waiting_.erase(id);
  views_answered_.erase(id);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

void HostClient::UnmapView(void* address, size_t length) {
  Writer request;
  request.U64(reinterpret_cast<uintptr_t>(address)).U64(length);
  channel_.Send(Message::kUnmapView, 0, request.bytes());
}

}  // namespace ksim
