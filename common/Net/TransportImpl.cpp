#include "common/Net/TransportImpl.h"

#include <cstring>
#include <new>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "platform/crt/Errno.h"

namespace tarvo::IO {
namespace {

// Every operation of a terminated transport is refused, under its own name.
bool Refused(const std::atomic<bool>& terminated, const Core::Logging::Logger& logger) {
  if (!terminated) return false;
  logger.Warning("We're dead.");
  return true;
}

// Reads one byte per socket call until the buffer ends with `delimiter`.
size_t ReadUntil(Socket& socket, uint8_t* buffer, size_t limit, const std::string& delimiter, int& error,
                 const Core::Logging::Logger& logger) {
  error = platform::crt::kEPIPE;
  size_t count = 0;
  while (count < limit) {
    if (socket.Read(buffer + count, 1, error) <= 0) {
      logger.Error("Read(1): %s (%d)", Core::Tools::ErrnoToString(error).c_str(), error);
      return 0;
    }
    ++count;
    if (count >= delimiter.size() &&
        std::memcmp(buffer + count - delimiter.size(), delimiter.data(), delimiter.size()) == 0) {
      error = 0;
      break;
    }
  }
  return count;
}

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
  TARVO_LOGGER(logger);
  if (Refused(terminated_, logger)) return false;
  std::shared_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length > 0 ? length : 1]);
  if (!copy) {
    logger.Error("Failed to allocate temporary buffer %lu bytes len", static_cast<unsigned long>(length));
    return false;
  }
  if (length > 0) std::memcpy(copy.get(), data, length);
  return send_loop_->Post([self = shared_from_this(), copy, length, completion = std::move(completion)] {
    int error = 0;
    const size_t written = self->DoSend(copy.get(), length, error);
    completion(written, error);
  });
}

int TransportImpl::Send(const void* data, size_t length, int* error) {
  TARVO_LOGGER(logger);
  if (Refused(terminated_, logger)) return -1;
  int result = -1;
  send_loop_->PostAndWait([self = shared_from_this(), data, length, error, &result] {
    result = static_cast<int>(self->DoSend(static_cast<const uint8_t*>(data), length, *error));
  });
  return result;
}

int TransportImpl::Send(const void* data, size_t length) {
  int error = 0;
  return Send(data, length, &error);
}

bool TransportImpl::PostRead(size_t buffer_size, ReadFunction read, RecvCompletion completion) {
  return recv_loop_->Post([self = shared_from_this(), buffer_size, read = std::move(read),
                           completion = std::move(completion)] {
    uint8_t* buffer = nullptr;
    try {
      buffer = static_cast<uint8_t*>(self->recv_buffer_.prepare(buffer_size).data());
    } catch (const std::exception& exception) {
      TARVO_LOGGER(logger);
      logger.Error("Failed to allocate receive buffer %zu bytes len: %s", buffer_size, exception.what());
      completion(nullptr, 0, platform::crt::kENOMEM);
      return;
    }
    int error = 0;
    const size_t count = read(buffer, error);
    completion(buffer, count, error);
  });
}

bool TransportImpl::Recv(size_t length, RecvCompletion completion) {
  TARVO_LOGGER(logger);
  if (Refused(terminated_, logger)) return false;
  return PostRead(
      length,
      [this, length](uint8_t* buffer, int& error) { return DoRecv(buffer, length, false, error); },
      std::move(completion));
}

bool TransportImpl::RecvExact(size_t length, RecvCompletion completion) {
  TARVO_LOGGER(logger);
  if (Refused(terminated_, logger)) return false;
  return PostRead(
      length,
      [this, length](uint8_t* buffer, int& error) { return DoRecv(buffer, length, true, error); },
      std::move(completion));
}

bool TransportImpl::RecvUntil(uint8_t delimiter, RecvCompletion completion) {
  TARVO_LOGGER(logger);
  if (Refused(terminated_, logger)) return false;
  return PostRead(
      kDelimitedReadLimit,
      [this, delimiter](uint8_t* buffer, int& error) {
        return DoRecvUntil(buffer, kDelimitedReadLimit, delimiter, error);
      },
      std::move(completion));
}

bool TransportImpl::RecvUntilChars(const std::string& delimiter, RecvCompletion completion) {
  TARVO_LOGGER(logger);
  if (Refused(terminated_, logger)) return false;
  return PostRead(
      kDelimitedReadLimit,
      [this, delimiter](uint8_t* buffer, int& error) {
        return DoRecvUntilChars(buffer, kDelimitedReadLimit, delimiter, error);
      },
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

size_t TransportImpl::DoRecv(uint8_t* buffer, size_t length, bool exact, int& error) {
  error = 0;
  size_t count = 0;
  while (count < length) {
    const int got = socket_->Read(buffer + count, length - count, error);
    if (got <= 0) {
      TARVO_LOGGER(logger);
      logger.Error("Read(%llu): %s (%d)", static_cast<unsigned long long>(length - count),
                   Core::Tools::ErrnoToString(error).c_str(), error);
      break;
    }
    count += static_cast<size_t>(got);
    if (!exact) break;
  }
  if (exact && count != length && error == 0) error = platform::crt::kEPIPE;
  return count;
}

size_t TransportImpl::DoRecvUntil(uint8_t* buffer, size_t limit, uint8_t delimiter, int& error) {
  TARVO_LOGGER(logger);
  return ReadUntil(*socket_, buffer, limit, std::string(1, static_cast<char>(delimiter)), error, logger);
}

size_t TransportImpl::DoRecvUntilChars(uint8_t* buffer, size_t limit, const std::string& delimiter, int& error) {
  TARVO_LOGGER(logger);
  return ReadUntil(*socket_, buffer, limit, delimiter, error, logger);
}

}  // namespace tarvo::IO
