/*
 * Tests the search against a real UDP socket on loopback, served by a thread of ScriptedResponder,
 * and tests the request text and header parser directly. A test builds a responder with its
 * scripted replies, searches the port the kernel gave it, and compares the result, the recorded
 * request and the time taken. The timing checks tell a search that stopped at a reply from one
 * that ran out its MX seconds.
 */
#include "common/Net/NATT/SSDP.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tarvo::Net::SSDP {
namespace {

// A gateway's SSDP socket on loopback that records the request and sends
// back scripted datagrams, from its own socket or from a stranger's address.
class ScriptedResponder {
 public:
  // The sockets must be bound and the port known before the thread starts, since Serve reads both
  // descriptors. A request sent before Serve polls waits in the socket's queue.
  ScriptedResponder(std::vector<std::string> answers, bool answer_from_stranger = false)
      : answers_(std::move(answers)) {
    socket_ = Bound("127.0.0.1");
    if (answer_from_stranger) stranger_ = Bound("127.0.0.2");
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // Bound asks for port 0, so the port the kernel chose has to be read back.
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Joins before closing, because Serve still uses the sockets. Without a request this takes up to
  // the 3 seconds of Serve's poll.
  ~ScriptedResponder() {
    thread_.join();
    close(socket_);
    if (stranger_ >= 0) close(stranger_);
  }
  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  static int Bound(const char* ip) {
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &address.sin_addr);
    bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return handle;
  }
  // Handles a single request, then ends. The time-out lets the destructor's join return even if no
  // search was sent.
  void Serve() {
    pollfd wait{socket_, POLLIN, 0};
    if (poll(&wait, 1, 3000) <= 0) return;
    char buffer[2048];
    sockaddr_in source{};
    socklen_t length = sizeof(source);
    const ssize_t received = recvfrom(socket_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source), &length);
    // Stored before the replies go out, so it is already filled in when a search returns with one
    // of them.
    if (received > 0) request_.assign(buffer, received);
    for (const std::string& answer : answers_) {
      // Goes to the address the request came from; only the sending socket differs in the stranger
      // case.
      sendto(stranger_ >= 0 ? stranger_ : socket_, answer.data(), answer.size(), 0,
             reinterpret_cast<sockaddr*>(&source), length);
    }
  }

  std::vector<std::string> answers_;
  int socket_ = -1;
  int stranger_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// The header names mix upper and lower case, so the search tests also cover matching without
// regard to case.
const char kGatewayAnswer[] =
    "HTTP/1.1 200 OK\r\n"
    "CACHE-CONTROL: max-age=120\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "USN: uuid:gw::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "Location: http://127.0.0.1:5000/rootDesc.xml\r\n"
    "SERVER: Debian/12 UPnP/1.1 gateway/2.3\r\n"
    "\r\n";

TEST(SSDP, TheRequestIsExactlyTheSearchText) {
  EXPECT_EQ(FormatMSEARCH(kInternetGatewayDevice, 1),
            "M-SEARCH * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "MAN: \"ssdp:discover\"\r\n"
            "MX: 1\r\n"
            "\r\n");
}

TEST(SSDP, AUnicastSearchEndsAtTheGatewaysFirstAnswer) {
  ScriptedResponder gateway({kGatewayAnswer});
  Answer answer;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Search(kInternetGatewayDevice, "127.0.0.1", gateway.port(), answer, 2));
  // MX is 2 seconds, so finishing within 1500 ms shows that the reply ended the search and not the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The recorded datagram must carry the mx passed to Search, here "MX: 2".
  EXPECT_EQ(gateway.request(), FormatMSEARCH(kInternetGatewayDevice, 2));
  EXPECT_EQ(answer.address, "127.0.0.1");
  EXPECT_EQ(answer.location, "http://127.0.0.1:5000/rootDesc.xml");
  EXPECT_EQ(answer.st, kInternetGatewayDevice);
  EXPECT_EQ(answer.usn, "uuid:gw::urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  EXPECT_EQ(answer.server, "Debian/12 UPnP/1.1 gateway/2.3");
}

// Each case must use up the whole second of MX and report failure. With an empty ST the header is
// found but its value is empty, which counts the same as a missing one.
TEST(SSDP, AnswersThatDoNotCountLeaveTheSearchEmptyAfterMX) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool from_stranger;
  } cases[] = {
      {"silence", {}, false},
      {"empty ST", {"HTTP/1.1 200 OK\r\nST:\r\nUSN: uuid:x\r\n\r\n"}, false},
      {"no USN", {"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://127.0.0.1/\r\n\r\n"}, false},
      // Another host cannot answer for the gateway that was asked.
      {"stranger", {kGatewayAnswer}, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new responder for each case, because one serves a single request.
    ScriptedResponder gateway(test.answers, test.from_stranger);
    Answer answer;
    // A marker that shows Search writes to the answer only when a reply counts.
    answer.usn = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Search(kInternetGatewayDevice, "127.0.0.1", gateway.port(), answer, 1));
    // Slightly under the 1000 ms of MX, to allow for rounding of the clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(answer.usn, "untouched");
  }
}

// Rows that expect no match also expect "before", the value set ahead of the call, which proves
// that a failed lookup leaves the output alone. "S: short" fails because its colon at index 1
// comes before the two letters of "st" could fit.
TEST(SSDP, GetHeaderMatchesWholeNamesWithoutRegardToCase) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://a/\r\n", "location", true, "http://a/"},
      {"HTTP/1.1 200 OK\r\nLocation: http://a/\r\n", "location", true, "http://a/"},
      {"X\r\nST:   spaced  \t\r\n", "st", true, "spaced  \t"},  // trailing blanks kept
      {"X\r\nST:\tx\r\n", "st", true, "\tx"},                  // a leading tab is kept
      {"X\r\nST:\r\n", "st", true, ""},
      {"X\nST: lf-only\n", "st", true, "lf-only"},
      {"X\r\nSTATUS: busy\r\n", "st", false, "before"},  // a longer name is another header
      {"X\r\nST : x\r\n", "st", true, "x"},             // blanks before the colon
      {"X\r\nST\t: x\r\n", "st", true, "x"},
      {"X\r\nSTATUS : busy\r\n", "st", false, "before"},
      {"X\r\nS: short\r\n", "st", false, "before"},
      {"X\r\nST no colon\r\n", "st", false, "before"},
      {"X\r\nST: unterminated", "st", false, "before"},  // text after the last line end is not read
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    std::string value = "before";
    // strlen leaves the terminating zero out, so the unterminated row really ends without a line
    // end.
    EXPECT_EQ(GetHeader(test.text, strlen(test.text), test.name, value), test.found);
    EXPECT_EQ(value, test.value);
  }
}

}  // namespace
}  // namespace tarvo::Net::SSDP
