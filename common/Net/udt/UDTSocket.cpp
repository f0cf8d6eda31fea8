#include "common/Net/udt/UDTSocket.h"

#include <udt/udt.h>

#include <climits>
#include <cstdint>

namespace tarvo::Net {
namespace {

// The library counts in int: larger requests move what fits.
int ClampLength(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

UDTSOCKET ToLibrary(int64_t handle) { return static_cast<UDTSOCKET>(handle); }

}  // namespace

UDTSocket::~UDTSocket() { Close(); }

int UDTSocket::Read(void* buffer, size_t length, int& error) {
  if (length == 0) return 0;
  const int result = UDT::recv(ToLibrary(handle_.load()), static_cast<char*>(buffer), ClampLength(length), 0);
  if (result < 0) {
    error = UDT::getlasterror_code();
  } else {
    bytes_read += static_cast<uint64_t>(result);
  }
  return result;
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

void UDTSocket::SetHandle(int64_t handle) { handle_.store(handle); }

std::shared_ptr<UDTSocket> MakeUDTSocket(const std::string& name, int64_t handle) {
  auto socket = std::make_shared<UDTSocket>();
  socket->name = name;
  socket->SetHandle(handle);
  return socket;
}

}  // namespace tarvo::Net
