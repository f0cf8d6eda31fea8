#pragma once

#include <cstdint>

#include "common/Net/udt/UDTRole.h"

// Opening a UDT stream on the UDP socket of a punched hole. The calls block
// the calling thread and log every failure with the library's code or text.
namespace tarvo::Net {

// What every UDT connection between nodes is set up with, before it connects.
inline constexpr int kUDTSegmentSize = 1400;
inline constexpr int kUDTBufferBytes = 50000000;

// The library's handle of a UDT socket; kNoUDTSocket when there is none.
using UDTHandle = int;
inline constexpr UDTHandle kNoUDTSocket = -1;

// A connected UDT stream on `udp_socket`, or kNoUDTSocket.
//
// The Master connects to `remote` (two attempts, each bounded by the
// library's connection time-out); the Slave listens and accepts one
// connection from `remote`, for at most `accept_limit_ms`, closing any that
// comes from elsewhere. Either way the UDT sockets made on the way are
// closed on failure.
//
// The library works on a duplicate of `udp_socket` and closes that duplicate
// itself, once the last UDT socket on it has gone; the caller keeps its own
// descriptor in every case and closes it when it is done with it.
//
// The library's threads run from the first call until the process exits,
// which stops them before the library's own state is destroyed.
UDTHandle ConnectUDT(int udp_socket, const UDTEndpoint& remote, UDTRole role, uint64_t accept_limit_ms);

// The library's code and text of the calling thread's last UDT failure.
int UDTLastErrorCode();
const char* UDTLastErrorMessage();

}  // namespace tarvo::Net
