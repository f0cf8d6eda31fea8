#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

// The UDP socket and probe helpers shared by the interface NAT state and the
// hole puncher. None keeps state; any thread may call them.
namespace tarvo::Net::NATT {

using IPv4 = boost::asio::ip::address_v4;

}  // namespace tarvo::Net::NATT

namespace tarvo::Net::NATT::Tools {

// The account server's UDP port that answers external endpoint probes.
inline constexpr const char* kProbePort = "5002";
// The setting that names the account server's host, which the session
// connects to and which also answers the probe; the same default.
inline constexpr const char* kServerHostValue = "master_host";
inline constexpr const char* kDefaultServerHost = "localhost";

// The probe answer's size: 08 E1, the port the server saw (u16 LE) and the
// address it saw (IPv4, network order).
inline constexpr size_t kProbeLength = 8;

// The probe target: the account server's host.
std::string ProbeServerHost();

// An IPv4 UDP socket bound to `local_ip`. A non-zero `port` is tried first;
// 0 (or a port in use) draws random ports from 20000 to 49999, a bounded
// number of times. On success `socket` and `port` hold the socket and its
// port; on failure no socket is left open and `port` is 0.
bool CreateBoundUDPSocket(const IPv4& local_ip, int& socket, uint16_t& port);

// Waits until `deadline_ms` (a reading of Core::Tools::SteadyClockNow) for a
// datagram from `expected` into `buffer`, passing over up to 64 from
// anywhere else: a UDP port takes datagrams from whoever reaches it. The
// datagram's length (cut at `size`), or -1.
ssize_t ReceiveFrom(int socket, const sockaddr_in& expected, uint8_t* buffer, size_t size, uint64_t deadline_ms);

// One probe exchange from a fresh socket on a random port of `local_ip` to
// the probe server, waiting at most one second for its 8-byte answer; only a
// datagram from the address the request went to counts. True when answered:
// `external_ip` is the observed address and `port_kept` tells whether the
// observed port equals the local one. Both outputs are reset first.
bool PollEIPD(const IPv4& local_ip, IPv4& external_ip, bool& port_kept);

// Reads a probe answer to a request sent from `local_port`. Only an answer of
// exactly kProbeLength bytes that starts 08 E1 counts (true); the outputs
// are reset first, as by PollEIPD.
bool ReadProbeAnswer(const uint8_t* answer, size_t length, uint16_t local_port, IPv4& external_ip, bool& port_kept);

// The same against an explicit probe server (host text and port text).
bool PollEIPDAt(const IPv4& local_ip, const std::string& host, const std::string& port, IPv4& external_ip,
                bool& port_kept);

}  // namespace tarvo::Net::NATT::Tools
