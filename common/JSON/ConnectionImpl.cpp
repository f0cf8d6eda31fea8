/*
 * Runs a framed JSON link over a byte transport. Reading is a chain with one read outstanding:
 * ReadHead asks for the length, OnRecv for the body, OnBody decodes it, Process sorts it into
 * acknowledgement, answer or request, and the next head is asked for once the owner is not too far
 * behind. Writing goes through Send and Write, directly or through a bounded queue. Stored
 * requests, keyed by tag, join the two directions. The flag active_ gates both: Fail clears it and
 * tells the owner, while Shutdown also terminates the transport, fails the stored requests and
 * releases the handlers.
 */
#include "common/JSON/ConnectionImpl.h"

#include <strings.h>

#include <boost/system/error_code.hpp>
#include <algorithm>
#include <exception>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/JSON/Converters.h"
#include "common/JSON/Frame.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/MaskSecrets.h"
#include "common/Net/Transport.h"
#include "platform/crt/Errno.h"

namespace tarvo::JSON {
namespace {

constexpr uint8_t kKeepAliveFrame[Frame::kLengthSize] = {0, 0, 0, 0};
// Counted from the ping that armed the deadline: an interval of 30 seconds gives the peer 90
// seconds to send a keep-alive frame.
constexpr int64_t kPongWaitIntervals = 3;
// The longest interval kept as it is (about 136 years): the peer chooses
// it, and a longer one, counted in milliseconds for its next ping and its
// pong's deadline, wrapped to a deadline already passed, which pinged in a
// loop and failed the link at once.
constexpr int64_t kLongestPingInterval = int64_t{1} << 32;

// The links' error numbers are the run time's (platform::crt), not the
// host's: their texts come from the run time's table, so that a log line
// names the failure the number stands for.
class RunTimeErrors : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "crt"; }
  // A code the run time's table has no text for still gives a readable message, such as "error
  // 9999".
  std::string message(int code) const override {
    const std::string text = Core::Tools::ErrnoToString(code);
    return text.empty() ? "error " + std::to_string(code) : text;
  }
};

// The category is a function-local static because an error_code holds a pointer to it and the
// owner may keep the error for long; categories are also compared by address, so there must be one
// instance.
boost::system::error_code MakeErrorCode(int code) {
  static const RunTimeErrors kRunTimeErrors;
  return boost::system::error_code(code, kRunTimeErrors);
}

}  // namespace

std::shared_ptr<Connection> Connection::Create(std::shared_ptr<IO::Transport> transport, const std::string& name,
                                               const std::string& tag_prefix) {
  // The object must be owned by a shared_ptr: reads and keep-alive tasks take shared_from_this,
  // and posted calls take weak_from_this.
  return std::make_shared<ConnectionImpl>(std::move(transport), name, tag_prefix);
}

ConnectionImpl::ConnectionImpl(std::shared_ptr<IO::Transport> transport, const std::string& name,
                               const std::string& tag_prefix)
    : transport_(std::move(transport)), name_(name), tag_prefix_(tag_prefix) {}

// Covers an owner that let go without Close. After a Close, Shutdown finds no transport, requests
// or handlers left and changes nothing.
ConnectionImpl::~ConnectionImpl() {
  TARVO_LOGGER(logger);
  Shutdown();
  logger.Debug(": destroy.");
}

std::shared_ptr<IO::Transport> ConnectionImpl::GetTransport() {
  std::lock_guard lock(transport_lock_);
  return transport_;
}

std::shared_ptr<Core::WorkLoop> ConnectionImpl::GetWorkLoop() {
  std::lock_guard lock(callbacks_lock_);
  return work_loop_;
}

// Works on a copy of the loop pointer, so callbacks_lock_ is free while the call runs. That
// matters without a loop, when the owner's code runs right here and may call Close, which takes
// the same lock.
void ConnectionImpl::PostToOwner(std::function<void()> call) {
  if (std::shared_ptr<Core::WorkLoop> work_loop = GetWorkLoop()) {
    work_loop->Post(std::move(call));  // dropped when the loop has stopped
  } else {
    call();
  }
}

template <class Call>
void ConnectionImpl::PostPacketToOwner(Json::Value packet, Call call) {
  // Read here, on the receive path, because the next OnBody overwrites body_length_; the release
  // must subtract exactly what is added below.
  const size_t bytes = body_length_;
  {
    std::lock_guard lock(unhandled_lock_);
    unhandled_bytes_ += bytes;
  }
  // Counted as handled when the operation goes, run or dropped unrun.
  std::shared_ptr<void> handled(nullptr, [weak = weak_from_this(), bytes](void*) {
    // The deleter runs when the last copy of this empty pointer goes, so a call the loop drops is
    // subtracted too. The weak pointer keeps queued calls from holding the connection alive.
    if (std::shared_ptr<ConnectionImpl> self = weak.lock()) self->Handled(bytes);
  });
  if (bytes <= kHandBackAbove) {
    PostToOwner([call = std::move(call), packet = std::move(packet), handled] { call(packet); });
    return;
  }
  // Large values travel back to the connection after the call, so that the next OnBody frees them
  // rather than the owner's loop. The lambda is mutable because its captured packet is moved out.
  PostToOwner([weak = weak_from_this(), call = std::move(call), packet = std::move(packet), handled]() mutable {
    call(packet);
    if (std::shared_ptr<ConnectionImpl> self = weak.lock()) self->HandBack(std::move(packet));
  });
}

size_t ConnectionImpl::MaxUnhandledBytes() const {
  return bounds_.unhandled_bytes != 0 ? bounds_.unhandled_bytes : kMaxUnhandledBytes;
}

// The other half of ReadHeadUnlessBehind. Both use read_waits_ under unhandled_lock_, so a paused
// chain is resumed by one caller. With a bound of 4 MiB and 5 MiB outstanding, handling 0.5 MiB
// leaves the read paused, and handling another 1 MiB brings it to 3.5 MiB and restarts it.
void ConnectionImpl::Handled(size_t bytes) {
  {
    std::lock_guard lock(unhandled_lock_);
    unhandled_bytes_ -= bytes;
    if (!read_waits_ || unhandled_bytes_ > MaxUnhandledBytes()) return;
    read_waits_ = false;
  }
  // Outside the lock, on whichever thread released the last copy, often the owner's.
  ReadHead();
}

// Counts what was handed over before this point, the body just processed included, so one large
// value can pause reading by itself. The check and the flag share one lock; otherwise the owner
// could finish between them and nobody would start the next read.
void ConnectionImpl::ReadHeadUnlessBehind() {
  {
    std::lock_guard lock(unhandled_lock_);
    if (unhandled_bytes_ > MaxUnhandledBytes()) {
      read_waits_ = true;
      return;
    }
  }
  ReadHead();
}

void ConnectionImpl::HandBack(Json::Value packet) {
  std::lock_guard lock(handed_back_lock_);
  handed_back_.push_back(std::move(packet));
}

// Called at the start of OnBody. The swap keeps the lock short, so an owner handing back a value
// does not wait while large trees are destroyed.
void ConnectionImpl::FreeHandedBack() {
  {
    std::lock_guard lock(handed_back_lock_);
    freeing_.swap(handed_back_);
  }
  freeing_.clear();  // outside the lock; both lists keep their room
}

bool ConnectionImpl::Launch(RequestHandler request_handler, FailureHandler failure_handler,
                            std::shared_ptr<Core::WorkLoop> work_loop) {
  {
    // The handlers go in before Startup, since the first frame may arrive as soon as the read is
    // asked for.
    std::lock_guard lock(callbacks_lock_);
    request_handler_ = std::move(request_handler);
    failure_handler_ = std::move(failure_handler);
    work_loop_ = std::move(work_loop);
  }
  return Startup();
}

bool ConnectionImpl::Startup() {
  TARVO_LOGGER(logger);
  if (!GetTransport()) {
    logger.Error("No Transport");
    return false;
  }
  bool inactive = false;
  // The exchange lets one caller start the read chain. A second chain on the same transport would
  // take the other's body bytes for a length. A Launch on a running connection therefore just
  // replaces handlers and loop.
  if (active_.compare_exchange_strong(inactive, true)) {
    logger.Debug("Starting JSON connection...");
    ReadHead();
    logger.Debug("JSON connection started");
  }
  return true;
}

void ConnectionImpl::Close() { Shutdown(); }

// The order matters. Clearing active_ first makes new sends and requests fail; the timers go next,
// while the loop is still known; the transport is taken out before it is terminated, so that
// OnReadFailed finds none and stays silent; the handlers go last.
void ConnectionImpl::Shutdown() {
  TARVO_LOGGER(logger);
  bool active = true;
  if (active_.compare_exchange_strong(active, false)) logger.Info("Transport is marked as inactive.");
  {
    // Locks nest in this order: keep_alive_lock_, then callbacks_lock_ inside GetWorkLoop. Taking
    // them the other way round elsewhere could deadlock.
    std::lock_guard keep_alive_lock(keep_alive_lock_);
    if (std::shared_ptr<Core::WorkLoop> work_loop = GetWorkLoop()) {
      work_loop->Cancel(pong_deadline_task_);
      work_loop->Cancel(ping_task_);
    }
    pong_deadline_task_ = 0;
    ping_task_ = 0;
  }
  std::shared_ptr<IO::Transport> transport;
  {
    std::lock_guard lock(transport_lock_);
    transport.swap(transport_);
  }
  if (transport) {
    logger.Debug("Shutting down Transport...");
    transport->Terminate();
    transport.reset();
    logger.Debug("Transport is down.");
  }
  // Taken out first so that a handler may call into the connection again.
  std::map<std::string, std::shared_ptr<Request>> requests;
  {
    std::lock_guard lock(requests_lock_);
    requests.swap(requests_);
  }
  for (const auto& [tag, request] : requests) {
    if (request->failure_handler) request->failure_handler("transport is dead", Json::Value(Json::objectValue));
  }
  std::lock_guard lock(callbacks_lock_);
  request_handler_ = nullptr;
  failure_handler_ = nullptr;
  work_loop_.reset();
}

// Marks the link dead and tells the owner, but leaves the transport and the stored requests in
// place until Close. The handler is copied under the lock and called without it. An already
// inactive link notifies again.
void ConnectionImpl::Fail(int code) {
  TARVO_LOGGER(logger);
  bool active = true;
  if (active_.compare_exchange_strong(active, false)) logger.Info("Transport was marked as inactive. Notifying owner...");
  FailureHandler failure_handler;
  {
    std::lock_guard lock(callbacks_lock_);
    failure_handler = failure_handler_;
  }
  if (failure_handler) PostToOwner([failure_handler, code] { failure_handler(MakeErrorCode(code)); });
}

bool ConnectionImpl::Send(const Json::Value& packet) {
  const std::vector<uint8_t> frame = Frame::Build(packet);
  std::shared_ptr<IO::Transport> transport = GetTransport();
  if (!active_ || !transport) {
    TARVO_LOGGER(logger);
    logger.Warning("Aloha! Transport is dead.");
    return false;
  }
  int error = 0;
  // A false result has two meanings, told apart by `error`: a number is a transport failure that
  // still has to fail the link, while 0 needs no further action here beyond the log line.
  if (Write(transport, frame.data(), frame.size(), error)) return true;
  if (error != 0) {
    FailWrite(error);
    return false;
  }
  // Refused or dropped unwritten: the transport is being terminated, or the
  // frame was past the bounds, which failed the link.
  TARVO_LOGGER(logger);
  logger.Error("Send failed");
  return false;
}

bool ConnectionImpl::Write(const std::shared_ptr<IO::Transport>& transport, const uint8_t* data, size_t size,
                           int& error) {
  error = 0;
  if (bounds_.queued_bytes != 0) return Queue(transport, data, size);
  // The synchronous send writes on this thread when no other write is
  // waiting: a small message costs no trip through the send loop.
  const int written = transport->Send(data, size, &error);
  // A short write without an error number becomes kEPIPE, because the rest of the frame is lost
  // and the peer could no longer find the next one. A negative result with error 0 is passed on as
  // a refusal.
  if (written == static_cast<int>(size)) return true;
  if (written >= 0 && error == 0) error = platform::crt::kEPIPE;
  return false;
}

bool ConnectionImpl::Queue(const std::shared_ptr<IO::Transport>& transport, const uint8_t* data, size_t size) {
  // A frame always goes when nothing waits before it, however large.
  const size_t waiting = queued_bytes_.fetch_add(size);
  // The size was added before this test, so concurrent senders see each other's bytes. With a
  // bound of 1000 and 900 waiting, a frame of 100 goes and one of 200 fails the link; with nothing
  // waiting, one of 5000 goes. Each failing path takes its own size back.
  if (waiting != 0 && waiting + size > bounds_.queued_bytes) {
    queued_bytes_ -= size;
    TARVO_LOGGER(logger);
    logger.Error("The peer has not taken the last %zu bytes sent: failing the link.", waiting);
    Fail(platform::crt::kENOBUFS);
    return false;
  }
  std::weak_ptr<ConnectionImpl> weak = weak_from_this();
  if (transport->Send(data, size, [weak, size](size_t, int error) {
        if (std::shared_ptr<ConnectionImpl> self = weak.lock()) self->Written(size, error);
      })) {
    return true;
  }
  queued_bytes_ -= size;
  return false;
}

// The result is ignored: on the direct path a failed ping shows as a missing pong when the
// deadline passes, and queued writes report their errors through Written.
void ConnectionImpl::SendKeepAlive() {
  int error = 0;
  if (std::shared_ptr<IO::Transport> transport = GetTransport()) {
    Write(transport, kKeepAliveFrame, sizeof kKeepAliveFrame, error);
  }
}

// On the transport's send loop.
void ConnectionImpl::Written(size_t size, int error) {
  // Subtracted before the error is looked at, so the count is right for failed writes too. Errors
  // after the link went inactive are not reported again.
  queued_bytes_ -= size;
  if (error == 0 || !active_) return;
  FailWrite(error);
}

void ConnectionImpl::FailWrite(int error) {
  TARVO_LOGGER(logger);
  logger.Error("Failure: %s", Core::Tools::ErrnoToString(error).c_str());
  Fail(error);
}

// Each pending read holds a strong reference to the connection, which lasts until the transport
// completes or drops the callback. Without a transport the chain simply ends.
void ConnectionImpl::ReadHead() {
  std::shared_ptr<IO::Transport> transport = GetTransport();
  if (!transport) return;
  auto self = shared_from_this();
  transport->RecvExact(Frame::kLengthSize,
                       [self](const uint8_t* data, size_t count, int error) { self->OnRecv(data, count, error); });
}

void ConnectionImpl::OnReadFailed(int error) {
  // A read cut short by our own shutdown is no news to the owner who closed.
  if (!GetTransport()) return;
  // A read that ended without an error number must not reach the owner as code 0, which an
  // error_code takes for success.
  Fail(error != 0 ? error : platform::crt::kEPIPE);
}

// The receive path makes its logger only when it logs: naming one costs more
// than handling a small frame.
void ConnectionImpl::OnRecv(const uint8_t* data, size_t count, int error) {
  if (!data || count != Frame::kLengthSize || error != 0) {
    OnReadFailed(error);
    return;
  }
  const uint32_t length = Frame::ReadLength(data);
  // Keep-alive frames hand the owner nothing, so the next head is read without asking whether the
  // owner is behind.
  if (length == 0) {
    TARVO_LOGGER(logger);
    OnKeepAlive(logger);
    ReadHead();
    return;
  }
  // Tested before any of the body is asked for, since the peer can announce up to 4 GiB. No
  // further read is started: with the body unread, the next length could not be found.
  if (length > Limits::kMaxFrameLength) {
    TARVO_LOGGER(logger);
    logger.Error("Frame of %u bytes is over the limit of %u bytes; failing the link.", length,
                 Limits::kMaxFrameLength);
    Fail(platform::crt::kEMSGSIZE);
    return;
  }
  std::shared_ptr<IO::Transport> transport = GetTransport();
  if (!transport) return;
  auto self = shared_from_this();
  transport->RecvExact(length, [self](const uint8_t* body, size_t body_count, int body_error) {
    self->OnBody(body, body_count, body_error);
  });
}

void ConnectionImpl::OnKeepAlive(const Core::Logging::Logger& logger) {
  // Ping and pong are the same empty frame, so ping_sent_ decides: once this side has pinged,
  // incoming ones count as pongs and get no reply. If both sides answered every one, a single ping
  // would bounce between them without end.
  if (ping_sent_) {
    logger.Debug("Got pong.");
    std::lock_guard lock(keep_alive_lock_);
    if (std::shared_ptr<Core::WorkLoop> work_loop = GetWorkLoop()) work_loop->Cancel(pong_deadline_task_);
    pong_deadline_task_ = 0;
    return;
  }
  logger.Debug("Got ping, sending pong.");
  SendKeepAlive();
}

void ConnectionImpl::OnBody(const uint8_t* data, size_t count, int error) {
  FreeHandedBack();
  if (!data || count == 0 || error != 0) {
    OnReadFailed(error);
    return;
  }
  // A message we cannot handle costs that message, never the link or the
  // receive loop's thread.
  try {
    DecodeFault fault = DecodeFault::kNone;
    size_t value_bytes = 0;
    body_length_ = count;
    // The first byte picks the converter and the remaining count - 1 bytes are the body, so a
    // frame of length 1 has a type and an empty body.
    Json::Value packet = SelectConverter(data[0]).parse(data + 1, count - 1, fault, value_bytes);
    if (fault == DecodeFault::kOverLimit) {
      TARVO_LOGGER(logger);
      logger.Error("Frame body of %zu bytes is over the decoding limits; failing the link.", count - 1);
      Fail(platform::crt::kEMSGSIZE);
      return;
    }
    if (packet.isObject()) {
      // What the value takes, not its body: a compressed body of a few
      // bytes may stand for megabytes.
      body_length_ = std::max(count, value_bytes);
      Process(std::move(packet));
    } else {
      TARVO_LOGGER(logger);
      logger.Warning("Dropped a frame of %zu bytes whose body is not a JSON object.", count);
    }
  } catch (const std::exception& exception) {
    TARVO_LOGGER(logger);
    logger.Error("Dropped a frame that could not be handled: %s", exception.what());
  }
  // Reached after a dropped message as well: its bytes were read in full, so the next four are
  // again a length.
  ReadHeadUnlessBehind();
}

// An acknowledgement is tried first because it must leave the request stored for the final answer.
// Whatever neither Acknowledge nor Complete takes goes to the request handler, so both must leave
// the packet intact when they return false.
void ConnectionImpl::Process(Json::Value packet) {
  const std::string tag = MemberText(packet, "tag");
  if (packet.isMember("err") && MemberText(packet, "err") == "ACK" && Acknowledge(tag, packet)) return;
  if (Complete(tag, packet)) return;

  LogPacket(packet, "Got request from");
  RequestHandler request_handler;
  {
    std::lock_guard lock(callbacks_lock_);
    request_handler = request_handler_;
  }
  if (!request_handler) return;
  // Copied out first, since the packet is moved away in the next statement.
  std::string cmd = MemberText(packet, "cmd");
  PostPacketToOwner(std::move(packet), [request_handler, cmd = std::move(cmd), tag](const Json::Value& request) {
    request_handler(cmd, tag, request);
  });
}

std::shared_ptr<Request> ConnectionImpl::MakeRequest(const Json::Value& packet, PacketHandler ack_handler,
                                                     PacketHandler response_handler, ErrorHandler failure_handler) {
  auto request = std::make_shared<Request>();
  request->packet = packet;
  const Json::Value& tag = packet["tag"];
  // A missing tag reads as null here. Null and empty containers get a generated tag: with the
  // prefix "d" the first two are "d0" and "d1". The tag is written into the request's own copy, so
  // the caller's packet stays as it was.
  if (tag.isNull() || ((tag.isArray() || tag.isObject()) && tag.empty())) {
    request->tag = tag_prefix_ + std::to_string(tag_counter_.fetch_add(1));
    request->packet["tag"] = request->tag;
  } else {
    request->tag = StringForm(tag);
  }
  request->ack_handler = std::move(ack_handler);
  request->response_handler = std::move(response_handler);
  request->failure_handler = std::move(failure_handler);
  return request;
}

void ConnectionImpl::SendRequest(const Json::Value& packet, PacketHandler ack_handler, PacketHandler response_handler,
                                 ErrorHandler failure_handler) {
  TARVO_LOGGER(logger);
  // Checked before MakeRequest, which looks up the member "tag" and may write it; neither works on
  // an array or a plain value.
  if (!packet.isObject()) {
    logger.Error("A request must be a JSON object.");
    return;
  }
  Perform(MakeRequest(packet, std::move(ack_handler), std::move(response_handler), std::move(failure_handler)));
}

void ConnectionImpl::SendRequest(const Json::Value& packet, PacketHandler response_handler,
                                 ErrorHandler failure_handler) {
  SendRequest(packet, nullptr, std::move(response_handler), std::move(failure_handler));
}

void ConnectionImpl::Perform(const std::shared_ptr<Request>& request) {
  TARVO_LOGGER(logger);
  if (!active_) {
    logger.Error("No more requests: transport is offline.");
    return;
  }
  // Stored before it is sent, because the answer can arrive on the receiving thread before Send
  // returns.
  if (request->response_handler && !Store(request)) {
    logger.Error("request storing failed.");
    return;
  }
  LogPacket(request->packet, "Sending to");
  // If the send failed the link, active_ is already false, so Restore leaves the request stored
  // and the owner's Close calls its failure handler.
  if (!Send(request->packet)) Restore(request->tag);
}

bool ConnectionImpl::Store(const std::shared_ptr<Request>& request) {
  TARVO_LOGGER(logger);
  if (!request || request->packet.empty()) {
    logger.Error("We've got bad request");
    return false;
  }
  if (!active_) {
    logger.Error("Transport is dead.");
    return false;
  }
  {
    std::lock_guard lock(requests_lock_);
    // With a bound of 100, the request that finds 100 others waiting is refused and fails the
    // link.
    if (bounds_.unanswered == 0 || requests_.size() < bounds_.unanswered) {
      // emplace does not replace: on a duplicate tag the first request keeps its place and the
      // second is refused, since one answer could not be told from the other.
      if (requests_.emplace(request->tag, request).second) return true;
      logger.Error("Request with tag '%s' is already stored", request->tag.c_str());
      return false;
    }
  }
  logger.Error("The peer left %zu requests unanswered: failing the link.", bounds_.unanswered);
  // Called after requests_lock_ is released: without a work loop the owner's handler runs inside
  // this call, and a Close from there needs that lock.
  Fail(platform::crt::kENOBUFS);
  return false;
}

void ConnectionImpl::Bound(const PeerBounds& bounds) { bounds_ = bounds; }

// Runs for every frame that comes: its logger is made only when it logs.
std::shared_ptr<Request> ConnectionImpl::Restore(const std::string& tag) {
  if (tag.empty()) {
    TARVO_LOGGER(logger);
    logger.Error("Tag is empty");
    return nullptr;
  }
  if (!active_) {
    TARVO_LOGGER(logger);
    logger.Error("Transport is dead.");
    return nullptr;
  }
  // Finding and erasing under one lock lets a request be taken once. A second answer with the same
  // tag finds nothing and is passed on like a request.
  std::lock_guard lock(requests_lock_);
  const auto found = requests_.find(tag);
  if (found == requests_.end()) return nullptr;
  std::shared_ptr<Request> request = std::move(found->second);
  requests_.erase(found);
  return request;
}

bool ConnectionImpl::Acknowledge(const std::string& tag, Json::Value& packet) {
  TARVO_LOGGER(logger);
  if (tag.empty() || !packet.isObject()) {
    logger.Error("Bad arguments");
    return false;
  }
  if (!active_) {
    logger.Error("Transport is dead.");
    return false;
  }
  PacketHandler ack_handler;
  {
    std::lock_guard lock(requests_lock_);
    // The handler is copied and the request stays in the map, so the final answer can still find
    // it.
    if (const auto found = requests_.find(tag); found != requests_.end()) ack_handler = found->second->ack_handler;
  }
  if (!ack_handler) {
    logger.Warning("Failed to ACK packet: '%s'", tag.c_str());
    return false;
  }
  // The packet is moved on this path alone; the earlier returns leave it whole for Process to try
  // elsewhere.
  PostPacketToOwner(std::move(packet), ack_handler);
  return true;
}

bool ConnectionImpl::Complete(const std::string& tag, Json::Value& answer) {
  // Taking the request out before its handler is posted means a Close that follows does not call
  // the failure handler for it as well.
  const std::shared_ptr<Request> request = Restore(tag);
  if (!request || !answer.isMember("err")) return false;
  LogPacket(answer, "Got response from");
  const std::string err = MemberText(answer, "err");
  // "ok" and "Ok" succeed too. Any other text, such as "busy", goes to the failure handler
  // together with the whole answer; without a matching handler the answer is just consumed.
  if (strcasecmp(err.c_str(), "OK") == 0) {
    if (request->response_handler) {
      PostPacketToOwner(std::move(answer), request->response_handler);
    }
  } else if (request->failure_handler) {
    PostPacketToOwner(std::move(answer),
                      [handler = request->failure_handler, err](const Json::Value& failed) { handler(err, failed); });
  }
  return true;
}

void ConnectionImpl::Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                             const Json::Value& payload) {
  // A payload that is not an object is replaced by an empty one, and the three members set below
  // overwrite any of the same name in the payload.
  Json::Value answer = payload.isObject() ? payload : Json::Value(Json::objectValue);
  answer["cmd"] = cmd;
  answer["tag"] = tag;
  answer["err"] = err;
  LogPacket(answer, "Responding");
  Send(answer);
}

void ConnectionImpl::SetPingInterval(int64_t seconds, bool immediately) {
  seconds = std::min(seconds, kLongestPingInterval);
  std::lock_guard keep_alive_lock(keep_alive_lock_);
  std::shared_ptr<Core::WorkLoop> work_loop = GetWorkLoop();
  // A changed interval drops the old ping and its deadline. PingTask calls again with the same
  // interval, and the deadline must then survive, or each new ping would put off the detection of
  // a silent peer.
  if (seconds != ping_interval_) {
    ping_interval_ = seconds;
    if (work_loop) {
      work_loop->Cancel(pong_deadline_task_);
      work_loop->Cancel(ping_task_);
      pong_deadline_task_ = 0;
      ping_task_ = 0;
    }
  }
  if (seconds <= 0 || !work_loop) return;
  // Replaces a ping still waiting, so repeated calls with one interval do not leave several ping
  // chains running.
  work_loop->Cancel(ping_task_);
  auto self = shared_from_this();
  ping_task_ = work_loop->PostDelayed(immediately ? 1 : static_cast<uint64_t>(seconds) * 1000,
                                      [self, work_loop, seconds] { self->PingTask(work_loop, seconds); });
}

void ConnectionImpl::PingTask(const std::shared_ptr<Core::WorkLoop>& work_loop, int64_t interval) {
  TARVO_LOGGER(logger);
  logger.Debug("Sending ping.");
  if (active_) {
    // Set before the write: a quick pong could otherwise arrive while the flag is still false and
    // be answered as a ping.
    ping_sent_ = true;
    SendKeepAlive();
    std::lock_guard lock(keep_alive_lock_);
    // Armed by the first unanswered ping and not moved by later ones. With an interval of 30, a
    // ping at second 30 sets the deadline at 120, and the pings at 60 and 90 leave it there; a
    // pong clears the id, and the next ping arms a new one.
    if (pong_deadline_task_ == 0) {
      auto self = shared_from_this();
      pong_deadline_task_ = work_loop->PostDelayed(static_cast<uint64_t>(kPongWaitIntervals * interval) * 1000,
                                                   [self] { self->OnPongDeadline(); });
    }
  }
  // Re-armed only while the interval is still this task's: an owner that
  // changed or stopped it meanwhile keeps its choice.
  {
    std::lock_guard lock(keep_alive_lock_);
    if (ping_interval_ != interval) return;
  }
  // Called once the block above has released keep_alive_lock_, which SetPingInterval takes itself.
  SetPingInterval(interval, false);
}

void ConnectionImpl::OnPongDeadline() {
  Fail(platform::crt::kETIMEDOUT);
  std::lock_guard lock(keep_alive_lock_);
  // The task has run, so its id is cleared; PingTask arms a deadline just when this is 0.
  pong_deadline_task_ = 0;
}

void ConnectionImpl::LogPacket(const Json::Value& packet, const char* message) const {
  // Checked before the logger's name is put together from the packet, and
  // so before the copy and its styling.
  if (Core::Logging::GetLevel(0) < Core::Logging::kInfo) return;
  const std::string cmd = MemberText(packet, "cmd");
  const Core::Logging::Logger logger("JSON:[" + cmd + "]:" + name_, 0);

  const std::string tag = MemberText(packet, "tag");
  const std::string err = MemberText(packet, "err");
  // The three members leave this copy because the line prints them separately, and the copy lets
  // masking change values without touching the packet to be sent or delivered.
  Json::Value rest = packet;
  if (rest.isObject()) {
    rest.removeMember("cmd");
    rest.removeMember("tag");
    rest.removeMember("err");
  }
  // Masking has to come before ToStyledString below, which prints everything still in the copy.
  // MaskChatText also gets the command, which is no longer in the copy.
  MaskSecrets(rest);
  MaskChatText(cmd, rest);
  // Picks one of four line forms, so that empty parts are left out. An answer with nothing but the
  // three members logs as: Got response from Daemon {d7} with 'OK'.
  const bool rest_empty = rest.isNull() || ((rest.isObject() || rest.isArray()) && rest.empty());
  if (err.empty() && rest_empty) {
    logger.Info("%s %s {%s}", message, name_.c_str(), tag.c_str());
  } else if (rest_empty) {
    logger.Info("%s %s {%s} with '%s'", message, name_.c_str(), tag.c_str(), err.c_str());
  } else if (err.empty()) {
    logger.Info("%s %s {%s}: %s", message, name_.c_str(), tag.c_str(), ToStyledString(rest).c_str());
  } else {
    logger.Info("%s %s {%s} with '%s': %s", message, name_.c_str(), tag.c_str(), err.c_str(),
                ToStyledString(rest).c_str());
  }
}

}  // namespace tarvo::JSON
