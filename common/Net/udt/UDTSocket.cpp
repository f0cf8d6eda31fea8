#include "common/Net/udt/UDTSocket.h"

#include <udt/udt.h>

#include <climits>
#include <cstdint>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"

namespace tarvo::Net {
namespace {

// The library counts in int: larger requests move what fits.
int ClampLength(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

UDTSOCKET ToLibrary(int64_t handle) { return static_cast<UDTSOCKET>(handle); }

// How often a receive that waits looks at the peer.
constexpr int kPeerCheckMs = 1000;

}  // namespace

UDTSocket::~UDTSocket() { Close(); }

int UDTSocket::Read(void* buffer, size_t length, int& error) {
  if (length == 0) return 0;
  for (;;) {
    const int64_t handle = handle_.load();
    const int result = UDT::recv(ToLibrary(handle), static_cast<char*>(buffer), ClampLength(length), 0);
    if (result >= 0) {
      bytes_read += static_cast<uint64_t>(result);
      return result;
    }
    // A receive that waited its time only lets us look at the peer; it is
    // no failure, and a later receive that gets data leaves `error` alone.
    const int code = UDT::getlasterror_code();
    if (code != CUDTException::ETIMEOUT) {
      error = code;
      return result;
    }
    if (!peer_watch_.PeerAlive(handle, Core::Tools::SteadyClockNow())) {
      TARVO_LOGGER(logger);
      logger.Error("UDT peer of '%s' acknowledged nothing and sent nothing for %llu ms: the link is lost",
                   name.c_str(), static_cast<unsigned long long>(peer_watch_.silence_limit_ms()));
      error = CUDTException::ECONNLOST;
      return result;
    }
  }
}

int UDTSocket::Write(const void* data, size_t length, int& error) {
  const int result = UDT::send(ToLibrary(handle_.load()), static_cast<const char*>(data), ClampLength(length), 0);
  if (result < 0) {
    error = UDT::getlasterror_code();
  } else {
    bytes_written += static_cast<uint64_t>(result);
  }
  return result;
}

bool UDTSocket::IsOpen() { return handle_.load() != kClosed; }

void UDTSocket::Close() {
  const int64_t handle = handle_.exchange(kClosed);
  if (handle != kClosed && handle != kUnset) UDT::close(ToLibrary(handle));
}

int UDTSocket::GetKind() { return kUDT; }

bool UDTSocket::AwaitsAcknowledgement() {
  int32_t unacknowledged = 0;
  int length = sizeof(unacknowledged);
  if (UDT::getsockopt(ToLibrary(handle_.load()), 0, UDT_SNDDATA, &unacknowledged, &length) == UDT::ERROR) return false;
  return unacknowledged > 0;
}

void UDTSocket::SetHandle(int64_t handle) {
  // The receive returns now and then, so that the reader can look at the
  // peer; the option result is not checked, as a refused one leaves a
  // receive that waits for data alone.
  UDT::setsockopt(ToLibrary(handle), 0, UDT_RCVTIMEO, &kPeerCheckMs, sizeof(kPeerCheckMs));
  handle_.store(handle);
}

std::shared_ptr<UDTSocket> MakeUDTSocket(const std::string& name, int64_t handle) {
  auto socket = std::make_shared<UDTSocket>();
  socket->name = name;
  socket->SetHandle(handle);
  return socket;
}

}  // namespace tarvo::Net
