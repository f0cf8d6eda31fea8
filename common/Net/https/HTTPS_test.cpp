// The HTTPS client against a real TLS server on loopback (openssl s_server
// with a certificate of the test's own authority for "localhost"): the
// exact POST it sends and how it takes each kind of answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/Core/Semaphore.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Net/SSLContext.h"
#include "common/Net/connect/testing/Daemon.h"
#include "common/Net/connect/testing/ProxyFixture.h"
#include "common/Net/https/HTTPSForm.h"
#include "common/Net/https/HTTPSImpl.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/OpenSSLPeer.h"
#include "common/Net/testing/TestCA.h"
#include "common/Net/testing/TricklingPeer.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace tarvo::Net {
namespace {

using Testing::OpenSSLPeer;
using velmora::test::LogCapture;

// The one handler call of a request.
struct Outcome {
  // Set only by the result handler, as error is only by the error handler, so a test can tell
  // which of the two ran even when the text is empty.
  std::optional<unsigned> status;
  std::string body;
  std::optional<std::string> error;
  // Counts both handlers together; 1 shows that the request ended once and not, say, with a
  // time-out and then a late result.
  int calls = 0;
};

// Turns the handler call on the connection thread into a value the test thread can wait for. The
// handlers hold a plain pointer to the waiter, so it must live until the request has made its
// call.
class OutcomeWaiter {
 public:
  HTTPS::ResultHandler OnResult() {
    return [this](unsigned status, const std::string& body) {
      std::lock_guard guard(lock_);
      outcome_.status = status;
      outcome_.body = body;
      ++outcome_.calls;
      done_.Post();
    };
  }
  HTTPS::ErrorHandler OnError() {
    return [this](const std::string& reason) {
      std::lock_guard guard(lock_);
      outcome_.error = reason;
      ++outcome_.calls;
      done_.Post();
    };
  }
  Outcome Wait() {
    // A wait that runs out marks the test as failed but still returns, so the caller can join its
    // threads and clean up.
    EXPECT_TRUE(done_.TimedWait(120000)) << "no handler was called";
    std::lock_guard guard(lock_);
    return outcome_;
  }

 private:
  std::mutex lock_;
  Outcome outcome_;
  Core::Semaphore done_;
};

// Gives each test its own certificate authority, a "localhost" certificate from it and trust
// settings that accept it. StartServer picks the port and stores it in port_, which Post then
// connects to, so a server must be started, or port_ set, before Post.
class HTTPSTest : public Testing::ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    ASSERT_TRUE(ca_.ok());
    SSL::TrustSettings trust = SSL::DefaultTrustSettings();
    // The two closures below capture copies, so the trust settings do not refer back to ca_.
    const std::string root = ca_.RootPem();
    const std::string root_path = ca_.root_path();
    trust.root_certificate = [root] { return root; };
    trust.root_file_path = [root_path] { return root_path; };
    SSL::SetTrustSettings(trust);
    // The name must be the host that Post connects to; a certificate for another name fails the
    // handshake, as a later test shows.
    server_identity_ = ca_.Issue("localhost", 7, "localhost");
    ASSERT_FALSE(server_identity_.certificate_path.empty());
  }
  // The trust settings are set through a free function and not held by the fixture, so they are
  // put back for the tests that follow.
  void TearDown() override { SSL::SetTrustSettings(SSL::DefaultTrustSettings()); }

  // An s_server that writes to the client what the test writes to it.
  std::unique_ptr<OpenSSLPeer> StartServer(const Testing::TestCA::Issued& identity) {
    port_ = Testing::FreeLoopbackPort();
    auto server = std::make_unique<OpenSSLPeer>(std::vector<std::string>{
        "s_server", "-4", "-quiet", "-accept", std::to_string(port_), "-cert", identity.certificate_path, "-key",
        identity.key_path});
    // s_server is a separate program that needs time to start; without this wait the client could
    // connect before it listens and get a refusal.
    EXPECT_TRUE(Testing::WaitForListener(port_));
    return server;
  }

  Outcome Post(const HTTPS::Fields& fields, HTTPSTimeouts timeouts = {}) {
    // Built directly and not through HTTPS::Create, which has no parameter for the time-outs.
    auto request = std::make_shared<HTTPSImpl>("localhost", std::to_string(port_), "/nodes/add", fields, timeouts);
    OutcomeWaiter waiter;
    if (!request->Launch(waiter.OnResult(), waiter.OnError())) return {};
    // The weak pointer watches the request without keeping it alive. Once it has expired, the
    // handlers that point into the local waiter are gone as well, and the function may return.
    std::weak_ptr<HTTPSImpl> held_by_connection = request;
    request.reset();  // the connection thread holds it from here on
    const Outcome outcome = waiter.Wait();
    // The connection thread lets go of the request last of all; the test
    // ends only after that, so that nothing of the exchange outlives it.
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return held_by_connection.expired(); }, std::chrono::seconds(30)));
    return outcome;
  }

  // Posts with a fresh request while `answer` plays the server once the
  // request has arrived whole.
  Outcome Exchange(const std::function<void(OpenSSLPeer& server)>& answer, HTTPSTimeouts timeouts = {}) {
    auto server = StartServer(server_identity_);
    // Post blocks until the request has ended, so the server's part needs a thread of its own.
    std::thread playing([&] {
      // This is the tail of the request: the last header line, the blank line, the body "ver=1"
      // and the closing CR LF. Waiting for it keeps the answer from going out before the request
      // is in.
      if (server->WaitFor("Connection: close\r\n\r\nver=1\r\n", 60000)) answer(*server);
    });
    const Outcome outcome = Post({{"ver", "1"}}, timeouts);
    // The thread uses the server and the answer by reference, so it has to end before they go out
    // of scope.
    playing.join();
    return outcome;
  }

  Testing::TestCA ca_;
  Testing::TestCA::Issued server_identity_;
  int port_ = 0;
};

// A GET sends no body and takes the reply's body whole, up to its own
// limit: a longer Content-Length fails before the body is read.
TEST_F(HTTPSTest, GetsThePathAndRefusesABodyAboveItsLimit) {
  const std::string expected = "GET /avatar/ab.png?s=18&d=404 HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n"
                               "User-Agent: " + Core::Tools::GetUserAgent() + "\r\nConnection: close\r\n\r\n";
  const struct {
    uint64_t limit;
    bool ok;
  } cases[] = {{5, true}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto server = StartServer(server_identity_);
    std::thread playing([&] {
      if (server->WaitFor(expected, 60000)) server->Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nPNG!!");
    });
    auto request = HTTPS::CreateGet("localhost", std::to_string(port_), "/avatar/ab.png?s=18&d=404", c.limit);
    OutcomeWaiter waiter;
    ASSERT_TRUE(request->Launch(waiter.OnResult(), waiter.OnError()));
    // From here only the connection's callback holds the request, which shows that a caller need
    // not keep it.
    request.reset();
    const Outcome outcome = waiter.Wait();
    playing.join();
    if (c.ok) {
      EXPECT_EQ(outcome.status, 200u);
      EXPECT_EQ(outcome.body, "PNG!!");
    } else {
      EXPECT_EQ(outcome.error, "Returned response is too large");
    }
  }
}

TEST_F(HTTPSTest, PostsTheSignedFormAndHandsOverStatusAndBody) {
  auto server = StartServer(server_identity_);
  // The address and the name bring in a blank, an "@" and two accented letters, so the body below
  // shows "+", "%40" and "%C3%A9" in a real request.
  HTTPS::Fields fields{{"ver", "1"}, {"email", "ann example@test.org"}, {"name", "PC \xC3\xA9t\xC3\xA9"}};
  fields["timestamp"] = GetTimestampString();
  SignRequestParams(fields);
  // Key order puts the token between the timestamp and ver, although it was added last. Digits and
  // hex letters need no encoding, so both values go in as they are.
  const std::string body = "email=ann+example%40test.org&name=PC+%C3%A9t%C3%A9&timestamp=" + fields["timestamp"] +
                           "&token=" + fields["token"] + "&ver=1";
  const std::string expected = "POST /nodes/add HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\nUser-Agent: " +
                               Core::Tools::GetUserAgent() +
                               "\r\nContent-Type: application/x-www-form-urlencoded;charset=utf-8\r\n"
                               "Content-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body + "\r\n";
  std::thread playing([&] {
    if (server->WaitFor(expected, 60000)) {
      // The 17 counts the JSON text's 16 characters and its line feed.
      server->Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"nid\": \"12345\"}\n");
    }
  });
  const Outcome outcome = Post(fields);
  playing.join();
  // Looked up again on the test thread so that a mismatch prints what the server really received.
  EXPECT_NE(server->output().find(expected), std::string::npos) << server->output();
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.status.has_value()) << outcome.error.value_or("");
  EXPECT_EQ(*outcome.status, 200u);
  EXPECT_EQ(outcome.body, "{\"nid\": \"12345\"}\n");
  EXPECT_TRUE(LogCapture::Get().Contains("", "Connected to: [localhost]:" + std::to_string(port_)));
}

TEST_F(HTTPSTest, AnErrorStatusStillReachesTheResultHandler) {
  const Outcome outcome = Exchange(
      [](OpenSSLPeer& server) { server.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n"); });
  ASSERT_TRUE(outcome.status.has_value()) << outcome.error.value_or("");
  EXPECT_EQ(*outcome.status, 404u);
  EXPECT_EQ(outcome.body, "not here\n");
}

TEST_F(HTTPSTest, RefusesABodyLargerThanTheBound) {
  // One byte above the bound, 1048577, is the smallest length that must be refused.
  const std::string length = std::to_string(HTTPSImpl::kMaxBodyLength + 1);
  const Outcome outcome = Exchange([&](OpenSSLPeer& server) {
    // The start of the body only: the client stops reading at the header,
    // and s_server would block on a full pipe.
    server.Write("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + std::string(4096, 'x'));
  });
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error.value_or(""), "Returned response is too large");
  EXPECT_FALSE(outcome.status.has_value());
}

TEST_F(HTTPSTest, ABodyAtTheBoundIsAccepted) {
  // Exactly 1048576 bytes: the client refuses only what is greater than the bound, so this body
  // must arrive whole.
  const std::string length = std::to_string(HTTPSImpl::kMaxBodyLength);
  const Outcome outcome = Exchange([&](OpenSSLPeer& server) {
    server.Write("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + std::string(HTTPSImpl::kMaxBodyLength, 'y'));
  });
  ASSERT_TRUE(outcome.status.has_value()) << outcome.error.value_or("");
  EXPECT_EQ(outcome.body.size(), HTTPSImpl::kMaxBodyLength);
}

TEST_F(HTTPSTest, ChunkedReplyWithoutLengthIsRefused) {
  const Outcome outcome = Exchange([](OpenSSLPeer& server) {
    // The refusal comes from the header alone, which has no length line; the chunks after it are
    // not decoded.
    server.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  });
  EXPECT_EQ(outcome.error.value_or(""), "Returned response doesn't have Content-Length");
}

TEST_F(HTTPSTest, ASilentServerEndsInATimeout) {
  HTTPSTimeouts timeouts;
  // The same limit also covers the handshake, which has to succeed within it here; only then does
  // the wait for the header run out and give "@timeout" and not a transport failure.
  timeouts.header_ms = 1500;
  const Outcome outcome = Exchange([](OpenSSLPeer&) {}, timeouts);
  EXPECT_EQ(outcome.error.value_or(""), "@timeout");
  EXPECT_TRUE(LogCapture::Get().Contains("", "Transport failure: 138"));
}

TEST_F(HTTPSTest, APartialBodyEndsInATimeout) {
  HTTPSTimeouts timeouts;
  timeouts.body_ms = 1500;
  // The server sends 11 of the 100 bytes it announced, so the read of the exact length stays open
  // until body_ms ends it. Ending the transport then completes that read late, and the single call
  // checked below shows that this does not reach a handler.
  const Outcome outcome = Exchange(
      [](OpenSSLPeer& server) { server.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part"); }, timeouts);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error.value_or(""), "@timeout");
}

// A server that never answers the handshake, or trickles it a byte at a
// time (each well within the socket's time-out), ends the exchange at the
// header's bound.
TEST_F(HTTPSTest, AServerThatNeverAnswersTheHandshakeEndsTheExchange) {
  for (const bool trickles : {false, true}) {
    SCOPED_TRACE(trickles ? "trickling" : "silent");
    Testing::LoopbackListener server;  // silent: the connection waits in its queue, never served
    port_ = server.port();
    // Declared outside the thread so that the peer goes on trickling after the thread that
    // accepted the connection has ended.
    std::unique_ptr<Testing::TricklingPeer> trickling;
    std::thread serving;
    if (trickles) {
      serving = std::thread([&] {
        const int socket = server.AcceptWithin(10000);
        if (socket >= 0) trickling = std::make_unique<Testing::TricklingPeer>(socket);
      });
    }
    HTTPSTimeouts timeouts;
    timeouts.header_ms = 1500;
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = Post({{"ver", "1"}}, timeouts);
    // Well above the 1.5 second limit to allow for a slow machine, yet far below the default of 60
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Only the trickling round starts a thread; destroying a std::thread that is still joinable
    // would end the program.
    if (serving.joinable()) serving.join();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error.value_or(""), "Failed to create SSL Transport");
  }
}

TEST_F(HTTPSTest, ACertificateForAnotherHostIsRefused) {
  // The certificate comes from the same trusted authority, so the host name is the only thing left
  // that can make the handshake fail.
  auto server = StartServer(ca_.Issue("elsewhere.test", 8, "elsewhere.test"));
  const Outcome outcome = Post({{"ver", "1"}});
  EXPECT_EQ(outcome.error.value_or(""), "Failed to create SSL Transport");
}

TEST_F(HTTPSTest, NoServerGivesTheEndpointItTried) {
  // A port is picked but nothing is started on it, so the connection itself fails and the reason
  // names the endpoint.
  port_ = Testing::FreeLoopbackPort();
  const Outcome outcome = Post({{"ver", "1"}});
  EXPECT_EQ(outcome.error.value_or(""), "Failed to connect to: [localhost]:" + std::to_string(port_));
}

TEST_F(HTTPSTest, GoesThroughTheConfiguredProxy) {
  if (!Testing::HasProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/deps/proxy.txt)";
  const int proxy_port = Testing::FreeLoopbackPort();
  velmora::test::TempFolder folder;
  Testing::Daemon proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy_port), "-u", "hugo",
                         "-P", "h-pass"},
                        folder.path() + "/microsocks.out");
  ASSERT_TRUE(Testing::WaitForListener(proxy_port));
  // Set before Exchange, because the connector that Launch creates uses the proxy only when it is
  // enabled. The name and password match those microsocks was started with.
  UseProxy("socks5", proxy_port, true, "hugo", "h-pass");
  const Outcome outcome =
      Exchange([](OpenSSLPeer& server) { server.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"); });
  ASSERT_TRUE(outcome.status.has_value()) << outcome.error.value_or("");
  // A direct connection would give the same status 200, so only this log line proves that the
  // proxy was used.
  EXPECT_TRUE(LogCapture::Get().Contains("", "Connected via SOCKS5 proxy to '[localhost]:" + std::to_string(port_) + "'."));
}

}  // namespace
}  // namespace tarvo::Net
