// The connector's own behaviour: endpoint lists, the connect watchdog, the
// proxy modes, and the handshakes against scripted proxies that misbehave
// in ways no real proxy can be made to (replies in pieces, other bound
// address forms, refusals, silence).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "common/Core/Config/Config.h"
#include "common/Net/connect/TCPConnectorImpl.h"
#include "common/Net/connect/testing/ConnectorRun.h"
#include "common/Net/connect/testing/Daemon.h"
#include "common/Net/connect/testing/ProxyFixture.h"
#include "common/Net/connect/testing/TLSEchoServer.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"

namespace tarvo::Net {
namespace {

using Testing::ConnectResult;
using Testing::RunConnector;
using velmora::test::LogCapture;

// A proxy played by a script: it accepts one connection and runs the
// script on it, recording what the client sent through Read.
class ScriptedPeer {
 public:
  using Script = std::function<void(ScriptedPeer& peer, int client)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      client_ = client;
      timeval timeout{10, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      script_(*this, client);
      // Hold the connection until the client is done with it.
      char byte;
      while (::recv(client, &byte, 1, 0) > 0) {
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
  }

  int port() const { return port_; }
  bool stopping() const { return stop_; }
  // Reads exactly `length` bytes from the client (fewer when it stops).
  std::string Read(int client, size_t length) {
    std::string text;
    char buffer[512];
    while (text.size() < length) {
      const ssize_t count = ::recv(client, buffer, std::min(sizeof(buffer), length - text.size()), 0);
      if (count <= 0) break;
      text.append(buffer, static_cast<size_t>(count));
    }
    std::lock_guard guard(lock_);
    received_ += text;
    return text;
  }
  std::string ReadHeader(int client) {
    std::string text;
    while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
      const std::string byte = Read(client, 1);
      if (byte.empty()) break;
      text += byte;
    }
    return text;
  }
  static void Write(int client, const std::string& bytes) { ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  std::string received() {
    std::lock_guard guard(lock_);
    return received_;
  }

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string received_;
  std::thread thread_;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text += static_cast<char>(value);
  return text;
}

// What the client reads right after the handshake: the first bytes the
// proxy relays from the target.
std::string ReadAfterHandshake(int socket, size_t length) {
  timeval timeout{10, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string text(length, '\0');
  size_t got = 0;
  while (got < length) {
    const ssize_t count = ::recv(socket, text.data() + got, length - got, 0);
    if (count <= 0) break;
    got += static_cast<size_t>(count);
  }
  text.resize(got);
  return text;
}

class TCPConnectorTest : public Testing::ProxyFixture {
 protected:
  static std::string Port(int port) { return std::to_string(port); }
  static ConnectResult Run(int mode, TCPConnector::Endpoints endpoints, ConnectTimeouts timeouts = {}) {
    return RunConnector(std::make_shared<TCPConnectorImpl>(mode, timeouts), std::move(endpoints));
  }
  static void CloseSocket(const ConnectResult& result) {
    if (result.socket >= 0) ::close(result.socket);
  }
};

TEST_F(TCPConnectorTest, DirectConnectionCarriesTLSAndNamesTheLocalPort) {
  Testing::TLSEchoServer echo;
  UseProxy("socks5", Testing::FreeLoopbackPort(), true);  // mode 2 must not care
  const ConnectResult result = RunConnector(TCPConnector::Create(TCPConnector::kDirectOnly),
                                            {{"127.0.0.1", Port(echo.port())}});
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.completions, 1);
  ASSERT_GE(result.socket, 0);
  EXPECT_TRUE(std::regex_match(result.endpoint, std::regex("\\[127\\.0\\.0\\.1\\]:" + Port(echo.port()) + ":[0-9]+")))
      << result.endpoint;
  EXPECT_EQ(Testing::EchoOverTLS(result.socket, "through nothing but TCP"), "through nothing but TCP");
  EXPECT_FALSE(LogCapture::Get().Contains("", "Proxy"));
}

TEST_F(TCPConnectorTest, RefusesToStartWithoutEndpointsOrCompletion) {
  auto connector = TCPConnector::Create(TCPConnector::kDirectOnly);
  EXPECT_FALSE(connector->Connect({}, [](int, const std::string&) {}));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Bad arguments: no endpoints"));
  EXPECT_FALSE(connector->ConnectTo("127.0.0.1", "1", nullptr));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Bad arguments: no callback"));
}

TEST_F(TCPConnectorTest, SecondConnectOnOneConnectorIsRefused) {
  Testing::TLSEchoServer echo;
  auto connector = TCPConnector::Create(TCPConnector::kDirectOnly);
  Core::Semaphore release, done;
  ASSERT_TRUE(connector->ConnectTo("127.0.0.1", Port(echo.port()), [&](int socket, const std::string&) {
    release.TimedWait(20000);  // the first attempt is still running below
    if (socket >= 0) ::close(socket);
    done.Post();
  }));
  EXPECT_FALSE(connector->ConnectTo("127.0.0.1", Port(echo.port()), [](int, const std::string&) {
    ADD_FAILURE() << "a refused attempt completed";
  }));
  EXPECT_TRUE(LineLog::Get().Contains("Bad arguments: this connector has made its attempt already"));
  release.Post();
  EXPECT_TRUE(done.TimedWait(20000));
  connector->Terminate();
  EXPECT_FALSE(connector->ConnectTo("127.0.0.1", Port(echo.port()), [](int, const std::string&) {}));
}

TEST_F(TCPConnectorTest, MovesOnAfterAnEndpointThatDoesNotResolve) {
  Testing::TLSEchoServer echo;
  const ConnectResult result =
      Run(TCPConnector::kDirectOnly, {{"127.0.0.1", "no-such-service"}, {"127.0.0.1", Port(echo.port())}});
  ASSERT_GE(result.socket, 0);
  EXPECT_EQ(result.endpoint.rfind("[127.0.0.1]:" + Port(echo.port()) + ":", 0), 0u) << result.endpoint;
  EXPECT_EQ(LogCapture::Get().Matching({"Failed to resolve", "Going to retry"}),
            (std::vector<std::string>{"Failed to resolve address of remote peer '[127.0.0.1]:no-such-service'",
                                      "Going to retry another ep..."}));
  // the resolver's own error (no such service), not whatever errno held
  EXPECT_TRUE(LineLog::Get().Contains("Failed to connect directly to '127.0.0.1:no-such-service': 10109."));
  CloseSocket(result);
}

TEST_F(TCPConnectorTest, EveryEndpointFailingGivesNoSocketAndTheLastEndpoint) {
  const int first = Testing::FreeLoopbackPort();
  const int second = Testing::FreeLoopbackPort();
  const ConnectResult result = Run(TCPConnector::kDirectOnly, {{"127.0.0.1", Port(first)}, {"127.0.0.1", Port(second)}});
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.completions, 1);
  EXPECT_EQ(result.socket, Tools::kNoSocket);
  EXPECT_EQ(result.endpoint, "[127.0.0.1]:" + Port(second));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Failed to connect to '[127.0.0.1]:" + Port(first) + "' using TCP: 107"));
}

TEST_F(TCPConnectorTest, WatchdogEndsAConnectThatIsNeverAnswered) {
  // A listener whose accept queue is full drops further SYNs, so a connect
  // to it waits for ever unless something ends it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int index = 0; index < 3; ++index) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(filler);
  }
  const std::string port = Port(ntohs(address.sin_port));

  const auto start = std::chrono::steady_clock::now();
  const ConnectResult result = Run(TCPConnector::kDirectOnly, {{"127.0.0.1", port}}, {1500, 30000});
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result.socket, Tools::kNoSocket);
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Timed out connecting to '[127.0.0.1]:" + port + "' using TCP"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Failed to connect directly to '127.0.0.1:" + port + "': 138."));
  for (int filler : fillers) ::close(filler);
  ::close(listener);
}

struct ModeCase {
  const char* name;
  int mode;
  const char* type;  // of an enabled proxy that is not there
  bool first_endpoint_closed;
  // The attempts, with E1/E2 for the endpoints' ports and P for the proxy's.
  std::vector<std::string> attempts;
};

void PrintTo(const ModeCase& scenario, std::ostream* out) { *out << scenario.name; }

class ConnectorModeTest : public TCPConnectorTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ConnectorModeTest, TriesEndpointsDirectlyOrThroughTheProxyAsTheModeSays) {
  const ModeCase& scenario = GetParam();
  Testing::TLSEchoServer echo;
  const int proxy_port = Testing::FreeLoopbackPort();
  const int first = scenario.first_endpoint_closed ? Testing::FreeLoopbackPort() : echo.port();
  UseProxy(scenario.type, proxy_port, true);

  const ConnectResult result = Run(scenario.mode, {{"127.0.0.1", Port(first)}, {"127.0.0.1", Port(echo.port())}});
  ASSERT_TRUE(result.completed);
  CloseSocket(result);

  std::vector<std::string> expected;
  for (std::string attempt : scenario.attempts) {
    attempt = std::regex_replace(attempt, std::regex("E1"), Port(first));
    attempt = std::regex_replace(attempt, std::regex("E2"), Port(echo.port()));
    expected.push_back(std::regex_replace(attempt, std::regex("\\bP\\b"), Port(proxy_port)));
  }
  EXPECT_EQ(LogCapture::Get().Matching({"Connecting", "Going to retry"}), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ConnectorModeTest,
    testing::Values(
        ModeCase{"ProxyOfTypeNoneIsNoProxy", TCPConnector::kProxyWhenEnabled, "none", false,
                 {"Connecting directly to '127.0.0.1:E1'..."}},
        ModeCase{"EnabledProxyOnly", TCPConnector::kProxyWhenEnabled, "socks5", false,
                 {"Connecting to socks5 Proxy '127.0.0.1:P'...", "Going to retry another ep...",
                  "Connecting to socks5 Proxy '127.0.0.1:P'..."}},
        ModeCase{"DirectThenProxyThenNextEndpoint", TCPConnector::kDirectThenProxy, "socks5", true,
                 {"Connecting directly to '127.0.0.1:E1'...", "Connecting to socks5 Proxy '127.0.0.1:P'...",
                  "Going to retry another ep...", "Connecting directly to '127.0.0.1:E2'..."}},
        ModeCase{"DirectOnlyIgnoresTheProxy", TCPConnector::kDirectOnly, "http", true,
                 {"Connecting directly to '127.0.0.1:E1'...", "Going to retry another ep...",
                  "Connecting directly to '127.0.0.1:E2'..."}}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(TCPConnectorTest, SOCKS4aRequestCarriesUserAndHostName) {
  ScriptedPeer proxy([](ScriptedPeer& peer, int client) {
    peer.Read(client, 8 + 5 + 1 + 12 + 1);
    ScriptedPeer::Write(client, Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "READY");
  });
  UseProxy("socks4", proxy.port(), true, "alice", "unused");
  const ConnectResult result = Run(TCPConnector::kProxyWhenEnabled, {{"example.test", "443"}});
  ASSERT_GE(result.socket, 0);
  EXPECT_EQ(ReadAfterHandshake(result.socket, 5), "READY");
  EXPECT_EQ(proxy.received(), Bytes({4, 1, 1, 187, 0, 0, 0, 1}) + "alice" + Bytes({0}) + "example.test" + Bytes({0}));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Connected via SOCKS4 proxy to '[example.test]:443'."));
  CloseSocket(result);
}

struct BoundAddressCase {
  const char* name;
  std::string reply;  // after the method choice and the credentials' status
  bool dripped;       // one byte at a time
};

void PrintTo(const BoundAddressCase& scenario, std::ostream* out) { *out << scenario.name; }

class SOCKS5ReplyTest : public TCPConnectorTest, public testing::WithParamInterface<BoundAddressCase> {};

TEST_P(SOCKS5ReplyTest, ConsumesTheWholeReplyAndNothingOfTheTunnel) {
  const BoundAddressCase& scenario = GetParam();
  ScriptedPeer proxy([&](ScriptedPeer& peer, int client) {
    peer.Read(client, 3);
    ScriptedPeer::Write(client, Bytes({5, 2}));
    peer.Read(client, 1 + 1 + 3 + 1 + 6);
    ScriptedPeer::Write(client, Bytes({1, 0}));
    peer.Read(client, 4 + 1 + 9 + 2);
    const std::string reply = scenario.reply + "READY";
    for (size_t index = 0; scenario.dripped && index < reply.size(); ++index) {
      ScriptedPeer::Write(client, reply.substr(index, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!scenario.dripped) ScriptedPeer::Write(client, reply);
  });
  UseProxy("socks5", proxy.port(), true, "bob", "secret");
  const ConnectResult result = Run(TCPConnector::kProxyWhenEnabled, {{"host.test", "443"}});
  ASSERT_GE(result.socket, 0);
  EXPECT_EQ(ReadAfterHandshake(result.socket, 5), "READY");
  EXPECT_EQ(proxy.received(), Bytes({5, 1, 2}) + Bytes({1, 3}) + "bob" + Bytes({6}) + "secret" +
                                  Bytes({5, 1, 0, 3, 9}) + "host.test" + Bytes({1, 187}));
  CloseSocket(result);
}

INSTANTIATE_TEST_SUITE_P(
    BoundAddresses, SOCKS5ReplyTest,
    testing::Values(BoundAddressCase{"IPv4", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 4, 0}), false},
                    BoundAddressCase{"DomainName", Bytes({5, 0, 0, 3, 11}) + "proxy.local" + Bytes({4, 0}), false},
                    BoundAddressCase{"IPv6", Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0}),
                                     false},
                    BoundAddressCase{"InPieces", Bytes({5, 0, 0, 3, 11}) + "proxy.local" + Bytes({4, 0}), true}),
    [](const testing::TestParamInfo<BoundAddressCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  const char* type;
  std::string user;
  ScriptedPeer::Script script;
  const char* logged;  // besides the worker's warning; empty for none
};

void PrintTo(const RefusalCase& scenario, std::ostream* out) { *out << scenario.name; }

class ProxyRefusalTest : public TCPConnectorTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ProxyRefusalTest, FailsTheEndpointAndClosesTheSocket) {
  const RefusalCase& scenario = GetParam();
  ScriptedPeer proxy(scenario.script);
  UseProxy(scenario.type, proxy.port(), true, scenario.user, "pw");
  const ConnectResult result = Run(TCPConnector::kProxyWhenEnabled, {{"host.test", "443"}});
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.socket, Tools::kNoSocket);
  EXPECT_TRUE(LogCapture::Get().Contains("", std::string("Failed to connect to 'host.test:443' via ") + scenario.type +
                                      " Proxy '127.0.0.1:" + std::to_string(proxy.port()) + "'."));
  if (*scenario.logged) {
    EXPECT_TRUE(LogCapture::Get().Contains("", scenario.logged)) << scenario.logged;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ProxyRefusalTest,
    testing::Values(
        RefusalCase{"SOCKS5NoAcceptableMethod", "socks5", "",
                    [](ScriptedPeer& peer, int client) {
                      peer.Read(client, 3);
                      ScriptedPeer::Write(client, Bytes({5, 255}));
                    },
                    ""},
        RefusalCase{"SOCKS5WrongPassword", "socks5", "carol",
                    [](ScriptedPeer& peer, int client) {
                      peer.Read(client, 3);
                      ScriptedPeer::Write(client, Bytes({5, 2}));
                      peer.Read(client, 2 + 5 + 1 + 2);
                      ScriptedPeer::Write(client, Bytes({1, 1}));
                    },
                    "Unable to authenticate on SOCKS5 proxy server."},
        RefusalCase{"SOCKS5UserTooLongForItsLengthByte", "socks5", std::string(256, 'u'),
                    [](ScriptedPeer& peer, int client) {
                      peer.Read(client, 3);
                      ScriptedPeer::Write(client, Bytes({5, 2}));
                    },
                    "SOCKS5: user name or password longer than 255 bytes."},
        RefusalCase{"SOCKS5ConnectionRefused", "socks5", "",
                    [](ScriptedPeer& peer, int client) {
                      peer.Read(client, 3);
                      ScriptedPeer::Write(client, Bytes({5, 0}));
                      peer.Read(client, 16);
                      ScriptedPeer::Write(client, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
                    },
                    "SOCKS5: Connection refused."},
        RefusalCase{"SOCKS4Rejected", "socks4", "",
                    [](ScriptedPeer& peer, int client) {
                      peer.Read(client, 9 + 10);
                      ScriptedPeer::Write(client, Bytes({0, 91, 0, 0, 0, 0, 0, 0}));
                    },
                    "SOCKS4: request rejected or failed."},
        RefusalCase{"SOCKS4ShortReply", "socks4", "",
                    [](ScriptedPeer& peer, int client) {
                      peer.Read(client, 9 + 10);
                      ScriptedPeer::Write(client, Bytes({0, 90, 0}));
                      ::shutdown(client, SHUT_WR);
                    },
                    "SOCKS4: General Failure or Failed to connect destination server."},
        RefusalCase{"HTTPProxyAuthenticationRequired", "http", "dave",
                    [](ScriptedPeer& peer, int client) {
                      peer.ReadHeader(client);
                      ScriptedPeer::Write(client, "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
                    },
                    "Unable to connect via http proxy."}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(TCPConnectorTest, OverlongCredentialsAreNeverSent) {
  ScriptedPeer proxy([](ScriptedPeer& peer, int client) {
    peer.Read(client, 3);
    ScriptedPeer::Write(client, Bytes({5, 2}));
    peer.Read(client, 1000);  // whatever comes until the client closes
  });
  UseProxy("socks5", proxy.port(), true, "erin", std::string(300, 'p'));
  const ConnectResult result = Run(TCPConnector::kProxyWhenEnabled, {{"host.test", "443"}});
  EXPECT_EQ(result.socket, Tools::kNoSocket);
  EXPECT_EQ(proxy.received(), Bytes({5, 1, 2}));
}

TEST_F(TCPConnectorTest, HTTPConnectSendsBasicCredentialsAndKeepsTheTunnelIntact) {
  ScriptedPeer proxy([](ScriptedPeer& peer, int client) {
    peer.ReadHeader(client);
    ScriptedPeer::Write(client, "HTTP/1.1 200 Tunnel ready, friend\r\nVia: scripted\r\n\r\nREADY");
  });
  UseProxy("http", proxy.port(), true, "frank", "pass word");
  const ConnectResult result = Run(TCPConnector::kProxyWhenEnabled, {{"host.test", "443"}});
  ASSERT_GE(result.socket, 0);
  EXPECT_EQ(ReadAfterHandshake(result.socket, 5), "READY");
  EXPECT_EQ(proxy.received(),
            "CONNECT host.test:443 HTTP/1.0\r\nProxy-Authorization: Basic ZnJhbms6cGFzcyB3b3Jk\r\n\r\n");
  CloseSocket(result);
}

TEST_F(TCPConnectorTest, HTTPConnectBracketsAnIPv6Target) {
  struct Case {
    const char* host;
    bool dns;
    const char* request_line;
  } cases[] = {
      {"2001:db8::7", true, "CONNECT [2001:db8::7]:443 HTTP/1.0\r\n"},
      {"::1", false, "CONNECT [::1]:443 HTTP/1.0\r\n"},  // resolved by us, written back numeric
      {"host.test", true, "CONNECT host.test:443 HTTP/1.0\r\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.host);
    ScriptedPeer proxy([](ScriptedPeer& peer, int client) {
      peer.ReadHeader(client);
      ScriptedPeer::Write(client, "HTTP/1.0 200 OK\r\n\r\n");
    });
    UseProxy("http", proxy.port(), test.dns);
    const ConnectResult result = Run(TCPConnector::kProxyWhenEnabled, {{test.host, "443"}});
    EXPECT_GE(result.socket, 0);
    EXPECT_EQ(proxy.received(), std::string(test.request_line) + "\r\n");
    CloseSocket(result);
  }
}

TEST_F(TCPConnectorTest, NumericTargetsWhenTheProxyDoesNotResolve) {
  ScriptedPeer proxy([](ScriptedPeer& peer, int client) {
    peer.Read(client, 3);
    ScriptedPeer::Write(client, Bytes({5, 0}));
    peer.Read(client, 10);
    ScriptedPeer::Write(client, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  });
  UseProxy("socks5", proxy.port(), false);
  const ConnectResult result = Run(TCPConnector::kProxyWhenEnabled, {{"localhost", "8080"}});
  ASSERT_GE(result.socket, 0);
  EXPECT_EQ(proxy.received(), Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}));
  CloseSocket(result);
}

TEST_F(TCPConnectorTest, StalledProxyTimesOut) {
  ScriptedPeer proxy([](ScriptedPeer& peer, int) {
    velmora::test::WaitUntil([&] { return peer.stopping(); }, std::chrono::seconds(60));
  });
  UseProxy("socks5", proxy.port(), true);
  const auto start = std::chrono::steady_clock::now();
  const ConnectResult result = Run(TCPConnector::kProxyWhenEnabled, {{"host.test", "443"}}, {30000, 1500});
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.socket, Tools::kNoSocket);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Failed to connect to 'host.test:443' via socks5 Proxy"));
}

}  // namespace
}  // namespace tarvo::Net
