#include "common/Net/TransportImpl.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "platform/crt/Errno.h"

namespace tarvo::IO {
namespace {

// Every operation of a terminated transport is refused, under its own name.
bool Refused(const std::atomic<bool>& terminated, const char* function) {
  if (!terminated) return false;
  const Core::Logging::Logger logger(function, 0);
  logger.Warning("We're dead.");
  return true;
}

// What a buffer starts with, so short reads do not grow it byte by byte.
constexpr size_t kSmallestReceiveBuffer = 4096;
// What a read reserves ahead of the bytes that came.
constexpr size_t kReceiveStep = 64 * 1024;
// A receive buffer above this is freed once its read has completed. It holds
// a device link's bulk transfers of up to 4 MiB with their headers: one
// freed after each of them came back as fresh pages for the next, whose
// page faults, zeroing and regrowth cost more than the transfer's copies.
constexpr size_t kKeptReceiveBuffer = (4 << 20) + (64 << 10);

}  // namespace

std::shared_ptr<Transport> Transport::Create(std::shared_ptr<Socket> socket) {
  auto transport = std::make_shared<TransportImpl>(std::move(socket));
  transport->LaunchLoops();
  return transport;
}

TransportImpl::TransportImpl(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {
  const std::string name = socket_->name;
  recv_loop_ = Core::WorkLoop::Create(("recv:" + name).c_str());
  send_loop_ = Core::WorkLoop::Create(("send:" + name).c_str());
}

TransportImpl::~TransportImpl() {
  Terminate();
  TARVO_LOGGER(logger);
  logger.Debug(": destroy.");
}

void TransportImpl::LaunchLoops() {
  recv_loop_->Launch(1);
  send_loop_->Launch(1);
}

void TransportImpl::Terminate() {
  TARVO_LOGGER(logger);
  const std::string name = socket_->name;
  terminated_ = true;
  if (socket_->IsOpen()) logger.Debug("Closing '%s' socket...", name.c_str());
  // Closed even when the peer's close notification already made it read as
  // closed: a write blocked on a peer that stopped reading must fail too,
  // or stopping the send loop would wait for ever.
  socket_->Close();
  if (!recv_loop_->IsActive() && !send_loop_->IsActive()) return;
  logger.Debug("Terminating '%s' workloops...", name.c_str());
  if (recv_loop_->IsCurrentThread() || send_loop_->IsCurrentThread()) {
    // On one of our loops we wait for neither: the other loop may be waiting
    // for this one (a synchronous Send on the receive loop waits for the send
    // loop), or be terminating us at the same moment and waiting for us. The
    // other loop stops itself once the operations queued before have run.
    StopWithoutWaiting(recv_loop_);
    StopWithoutWaiting(send_loop_);
  } else {
    recv_loop_->Terminate(false);
    send_loop_->Terminate(false);
  }
  logger.Debug("Workloops '%s' terminated.", name.c_str());
}

void TransportImpl::StopWithoutWaiting(const std::shared_ptr<Core::WorkLoop>& loop) {
  if (loop->IsCurrentThread()) {
    loop->Terminate(false);
  } else {
    loop->Post([loop] { loop->Terminate(false); });
  }
}

std::string TransportImpl::GetName() { return socket_->name; }

int TransportImpl::GetKind() { return socket_->GetKind(); }

bool TransportImpl::IsOpen() { return socket_->IsOpen(); }

void TransportImpl::GetTraffic(uint64_t& bytes_in, uint64_t& bytes_out) {
  bytes_in = socket_->bytes_read;
  bytes_out = socket_->bytes_written;
}

void TransportImpl::SetMode(int mode) { mode_ = mode; }

int TransportImpl::GetMode() { return mode_; }

bool TransportImpl::Send(const void* data, size_t length, SendCompletion completion) {
  if (Refused(terminated_, __PRETTY_FUNCTION__)) return false;
  // A peer that reads nothing must not grow us without end: past the
  // bound the link goes.
  if (queued_bytes_.fetch_add(length) + length > kMaxQueuedSendBytes) {
    queued_bytes_ -= length;
    TARVO_LOGGER(logger);
    logger.Error("'%s': more than %zu bytes wait to be sent - dropping the link", socket_->name.c_str(),
                 kMaxQueuedSendBytes);
    Terminate();
    return false;
  }
  std::shared_ptr<SendCopies::Bytes> copy = send_copies_.Copy(data, length);
  if (!copy) {
    queued_bytes_ -= length;
    TARVO_LOGGER(logger);
    logger.Error("Failed to allocate temporary buffer %lu bytes len", static_cast<unsigned long>(length));
    return false;
  }
  BeginSend();
  // Ends the send's turn once its completion has run, or when the loop
  // drops the operation unrun.
  std::shared_ptr<void> turn(nullptr, [self = shared_from_this(), length](void*) {
    self->queued_bytes_ -= length;
    self->EndSend();
  });
  return send_loop_->Post([self = shared_from_this(), copy, completion = std::move(completion), turn]() mutable {
    int error = 0;
    size_t written;
    {
      std::lock_guard writing(self->write_lock_);
      written = self->DoSend(copy->data(), copy->size(), error);
    }
    self->send_copies_.GiveBack(std::move(copy));
    completion(written, error);
  });
}

int TransportImpl::Send(const void* data, size_t length, int* error) {
  if (Refused(terminated_, __PRETTY_FUNCTION__)) return -1;
  const auto bytes = static_cast<const uint8_t*>(data);
  std::unique_lock turns(turns_lock_);
  if (sends_in_turn_ == 0) {
    // Nothing queued or writing: this write's turn is now, on this thread,
    // which spares the two thread switches of a trip through the send loop.
    ++sends_in_turn_;
    std::unique_lock writing(write_lock_);
    turns.unlock();
    const int result = static_cast<int>(DoSend(bytes, length, *error));
    writing.unlock();
    EndSend();
    return result;
  }
  ++sends_in_turn_;
  turns.unlock();
  int result = -1;
  send_loop_->PostAndWait([self = shared_from_this(), bytes, length, error, &result] {
    std::lock_guard writing(self->write_lock_);
    result = static_cast<int>(self->DoSend(bytes, length, *error));
  });
  EndSend();
  return result;
}

void TransportImpl::BeginSend() {
  std::lock_guard turns(turns_lock_);
  ++sends_in_turn_;
}

void TransportImpl::EndSend() {
  std::lock_guard turns(turns_lock_);
  --sends_in_turn_;
}

int TransportImpl::Send(const void* data, size_t length) {
  int error = 0;
  return Send(data, length, &error);
}

bool TransportImpl::PostRead(ReadFunction read, RecvCompletion completion) {
  return recv_loop_->Post([self = shared_from_this(), read = std::move(read), completion = std::move(completion)] {
    int error = 0;
    const size_t count = read(error);
    completion(self->recv_buffer_.data(), count, error);
    if (self->recv_buffer_.size() > kKeptReceiveBuffer) std::vector<uint8_t>().swap(self->recv_buffer_);
  });
}

bool TransportImpl::GrowReceiveBuffer(size_t wanted, size_t limit, int& error) {
  if (recv_buffer_.size() >= wanted) return true;
  // Doubling keeps a long read from copying its bytes more than twice.
  const size_t size = std::min(limit, std::max({wanted, recv_buffer_.size() * 2, kSmallestReceiveBuffer}));
  try {
    recv_buffer_.reserve(size);
    recv_buffer_.resize(size);
  } catch (const std::exception& exception) {
    TARVO_LOGGER(logger);
    logger.Error("Failed to allocate receive buffer %zu bytes len: %s", size, exception.what());
    error = platform::crt::kENOMEM;
    return false;
  }
  return true;
}

bool TransportImpl::Recv(size_t length, RecvCompletion completion) {
  if (Refused(terminated_, __PRETTY_FUNCTION__)) return false;
  return PostRead([this, length](int& error) { return DoRecv(length, false, error); }, std::move(completion));
}

bool TransportImpl::RecvExact(size_t length, RecvCompletion completion) {
  if (Refused(terminated_, __PRETTY_FUNCTION__)) return false;
  return PostRead([this, length](int& error) { return DoRecv(length, true, error); }, std::move(completion));
}

bool TransportImpl::RecvUntil(uint8_t delimiter, RecvCompletion completion) {
  if (Refused(terminated_, __PRETTY_FUNCTION__)) return false;
  return PostRead(
      [this, delimiter](int& error) {
        return DoRecvUntilChars(kDelimitedReadLimit, std::string(1, static_cast<char>(delimiter)), error);
      },
      std::move(completion));
}

bool TransportImpl::RecvUntilChars(const std::string& delimiter, RecvCompletion completion) {
  if (Refused(terminated_, __PRETTY_FUNCTION__)) return false;
  return PostRead([this, delimiter](int& error) { return DoRecvUntilChars(kDelimitedReadLimit, delimiter, error); },
                  std::move(completion));
}

size_t TransportImpl::DoSend(const uint8_t* data, size_t length, int& error) {
  error = 0;
  size_t count = 0;
  while (count < length) {
    const int written = socket_->Write(data + count, length - count, error);
    if (written <= 0) {
      TARVO_LOGGER(logger);
      logger.Error("Write(%llu): %s (%d)", static_cast<unsigned long long>(length - count),
                   Core::Tools::ErrnoToString(error).c_str(), error);
      break;
    }
    count += static_cast<size_t>(written);
  }
  return count;
}

size_t TransportImpl::DoRecv(size_t length, bool exact, int& error) {
  error = 0;
  size_t count = 0;
  // Room for one byte at least, so the completion always gets a buffer.
  if (!GrowReceiveBuffer(std::min(std::max<size_t>(length, 1), kReceiveStep), std::max<size_t>(length, 1), error)) {
    return 0;
  }
  while (count < length) {
    if (exact && !GrowReceiveBuffer(count + std::min(length - count, kReceiveStep), length, error)) break;
    const size_t room = std::min(recv_buffer_.size(), length) - count;
    const int got = socket_->Read(recv_buffer_.data() + count, room, error);
    if (got <= 0) {
      TARVO_LOGGER(logger);
      logger.Error("Read(%llu): %s (%d)", static_cast<unsigned long long>(length - count),
                   Core::Tools::ErrnoToString(error).c_str(), error);
      break;
    }
    count += static_cast<size_t>(got);
    if (!exact) {
      // A read that filled the room while more was asked for finds a larger
      // one next time: a fast stream is read in few large calls.
      int ignored = 0;
      if (count == room && length > room) GrowReceiveBuffer(std::min(length, room * 2), length, ignored);
      break;
    }
  }
  if (exact && count != length && error == 0) error = platform::crt::kEPIPE;
  return count;
}

size_t TransportImpl::DoRecvUntilChars(size_t limit, const std::string& delimiter, int& error) {
  TARVO_LOGGER(logger);
  error = platform::crt::kEPIPE;
  size_t count = 0;
  while (count < limit) {
    int grow_error = 0;
    if (!GrowReceiveBuffer(count + 1, limit, grow_error)) {
      error = grow_error;
      return count;
    }
    if (socket_->Read(recv_buffer_.data() + count, 1, error) <= 0) {
      logger.Error("Read(1): %s (%d)", Core::Tools::ErrnoToString(error).c_str(), error);
      return 0;
    }
    ++count;
    if (count >= delimiter.size() &&
        std::memcmp(recv_buffer_.data() + count - delimiter.size(), delimiter.data(), delimiter.size()) == 0) {
      error = 0;
      break;
    }
  }
  return count;
}

}  // namespace tarvo::IO
