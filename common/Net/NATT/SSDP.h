#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Gateway discovery: one SSDP M-SEARCH over UDP to a gateway (or a multicast
// group) and the answers that come back within MX seconds. Everything runs
// on the calling thread; callbacks run inside the call.
namespace tarvo::Net::SSDP {

inline constexpr const char* kInternetGatewayDevice = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr uint16_t kPort = 1900;

struct Answer {
  std::string usn;
  std::string location;  // URL of the device description
  std::string st;
  std::string server;
  std::string address;  // the answering host
};

// Searches `target_address`:`port`; true when at least one answer with USN
// and ST came, `answer` then holding the last one. False when none came in
// `mx` seconds or the request could not be sent.
bool Search(const std::string& search_target, const std::string& target_address, uint16_t port, Answer& answer,
            unsigned mx);

// Sends the request and hands every counted answer to `callback` for at
// most `mx` seconds. A unicast search ends at its first counted answer and
// hears only the host it asked; a multicast search hears everybody for the
// whole time. False only when the socket or the send failed.
bool SendMSEARCH(const std::string& search_target, const boost::asio::ip::address& target, uint16_t port,
                 const std::function<void(const Answer&)>& callback, unsigned mx);

// The request text.
std::string FormatMSEARCH(const std::string& search_target, unsigned mx);

// Finds the line "<name>: value" in the first `length` bytes of `text`, the
// name compared whole and without regard to case; the value is what follows
// the colon and its spaces, to the end of the line. False (value untouched)
// when no line has that name.
bool GetHeader(const char* text, size_t length, const std::string& name, std::string& value);

}  // namespace tarvo::Net::SSDP
