// TLS contexts against real OpenSSL peers (s_client, s_server) and our own
// acceptor, with a certificate authority made by the test.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>

#include "common/Core/Semaphore.h"
#include "common/Core/System/DataFolder.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/TCPAcceptor.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/OpenSSLPeer.h"
#include "common/Net/testing/TestCA.h"
#include "platform/registry/Registry.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace tarvo::Net {
namespace {

using velmora::test::LogCapture;
using Testing::OpenSSLPeer;
using Testing::TestCA;

// Upper bound, in milliseconds, of the waits for a connection, for a server's port to open and for
// a line to arrive; a wait that ends early costs nothing, so only a failing test takes the full 20
// seconds.
constexpr uint64_t kWaitMs = 20000;
// The suite authenticates neither end, and OpenSSL refuses such suites from security level 1 up,
// so the peer program must be lowered to level 0 or it would have no cipher to offer.
const char* const kAnonymousCipher = "ADH-AES256-SHA:@SECLEVEL=0";

// Fixture that puts one end of a connection in this process and the other in an openssl program.
// ServeWith covers the accepting side: its callback stores the outcome under `lock_` and posts the
// semaphore, and WaitAccepted collects it. ConnectWith covers the connecting side. The callback
// captures `this`, so a test that calls ServeWith terminates the acceptor before it ends.
class TLSTest : public testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    SSL::Initialize();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an authority
    // that could not be made.
    ASSERT_TRUE(ca_.ok());
    // The root-certificate file is deliberately a path that does not exist: host contexts then
    // trust the test's root plus the system store, unless a test calls UseTrust again.
    UseTrust(ca_.RootPem(), ca_.folder() + "/no-such-cacert.pem", "/etc/ssl/certs/ca-certificates.crt");
  }
  // The settings belong to the whole process, so they are put back here; otherwise the next test
  // would still see this authority's root and paths into its folder.
  void TearDown() override { SSL::SetTrustSettings(SSL::DefaultTrustSettings()); }

  // The lambdas capture copies of the strings, so the settings stay valid after the arguments are
  // gone. Call this before making a context, since the trust is applied when a context is made.
  void UseTrust(const std::string& root, const std::string& root_file, const std::string& system_store) {
    SSL::TrustSettings settings;
    settings.root_certificate = [root] { return root; };
    settings.root_file_path = [root_file] { return root_file; };
    settings.system_store_path = system_store;
    SSL::SetTrustSettings(settings);
  }

  // Launches an acceptor whose callback runs the server handshake with
  // `context` and keeps the transport (or nothing) with the peer's serial.
  void ServeWith(SSL::ContextPtr context) {
    port_ = Testing::FreeLoopbackPort();
    acceptor_ = TCPAcceptor::Create();
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // and fails again in WaitAccepted.
    ASSERT_TRUE(acceptor_->Launch(
        [this, context](int socket, const std::string& peer) {
          // A marker that differs from the serials these tests expect (500, -1 and 0), so a serial
          // that was never written shows up as -7.
          int32_t serial = -7;
          auto transport = CreateSSLTransportWithSharedContext(peer, socket, context, true, &serial);
          // The transport takes over the socket only when it was made; after a refused handshake
          // the socket still belongs to this callback, which has to close it.
          if (!transport) ::close(socket);
          // Both results are stored before the post, so a woken waiter finds them complete. A
          // refused handshake posts too, with an empty transport, which lets a test tell a refusal
          // from a connection that never came.
          std::lock_guard guard(lock_);
          accepted_ = transport;
          accepted_serial_ = serial;
          accepted_signal_.Post();
        },
        std::to_string(port_), "127.0.0.1", true));
  }
  // Uses up one post, so call it once for each connection. Empty means either a refused handshake
  // or a timeout, but the timeout also records a test failure, so EXPECT_FALSE on the result
  // cannot pass just because nobody connected. Once it returns, `accepted_serial_` belongs to the
  // same connection until the next one arrives.
  std::shared_ptr<IO::Transport> WaitAccepted() {
    EXPECT_TRUE(accepted_signal_.TimedWait(kWaitMs)) << "no connection came";
    std::lock_guard guard(lock_);
    return accepted_;
  }
  // A client transport to a server on `port` (s_server), or empty.
  std::shared_ptr<IO::Transport> ConnectWith(const SSL::ContextPtr& context, int port) {
    int handle = -1;
    // s_server may still be starting.
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return (handle = Testing::ConnectLoopback(port)) >= 0; },
                                         std::chrono::milliseconds(kWaitMs)));
    // The `false` takes the connecting side of the handshake, where ServeWith passes `true`. The
    // handshake has ended when this returns, so a refused server shows as an empty transport.
    auto transport = CreateSSLTransportWithSharedContext("s_server", handle, context, false);
    if (!transport) ::close(handle);
    return transport;
  }
  // The returned line keeps its '\n'. Failures come back as "error" or "timeout", which match no
  // expected line, so the caller's EXPECT_EQ fails and prints the cause.
  static std::string ReadLine(const std::shared_ptr<IO::Transport>& transport) {
    std::promise<std::string> line;
    EXPECT_TRUE(transport->RecvUntil('\n', [&](const uint8_t* data, size_t count, int error) {
      line.set_value(error == 0 ? std::string(reinterpret_cast<const char*>(data), count) : "error");
    }));
    // The future may be taken after the callback has already run: the promise keeps the value
    // until it is asked for.
    auto future = line.get_future();
    if (future.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) return "timeout";
    return future.get();
  }

  TestCA ca_;
  int port_ = 0;
  // Declared before the lock, the results and the semaphore, so it is destroyed after them, while
  // its callback uses all three; that is why tests terminate it explicitly.
  std::shared_ptr<TCPAcceptor> acceptor_;
  std::mutex lock_;
  std::shared_ptr<IO::Transport> accepted_;
  int32_t accepted_serial_ = -7;
  Core::Semaphore accepted_signal_;
};

TEST_F(TLSTest, OpenSSLClientTalksToTheAcceptorWithTheAnonymousContext) {
  ServeWith(SSL::CreateContextDH());
  OpenSSLPeer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-cipher", kAnonymousCipher,
                      "-brief"});
  auto transport = WaitAccepted();
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->GetMode(), 1);
  EXPECT_EQ(transport->GetName(), "[127.0.0.1]:" + transport->GetName().substr(transport->GetName().rfind(':') + 1));
  ASSERT_TRUE(client.WaitFor("Ciphersuite: ADH-AES256-SHA")) << client.output();
  EXPECT_NE(client.output().find("TLSv1.2"), std::string::npos);

  client.Write("ping\n");
  EXPECT_EQ(ReadLine(transport), "ping\n");
  EXPECT_EQ(transport->Send("pong\n", 5), 5);
  EXPECT_TRUE(client.WaitFor("pong")) << client.output();
  acceptor_->Terminate();
  transport->Terminate();
}

TEST_F(TLSTest, OpenSSLServerServesTheAnonymousClientSide) {
  int port = 0;
  // `port` is filled in by the call. The server can run with no certificate only because the
  // anonymous suite needs none.
  const auto server = Testing::StartOpenSSLServer({"-nocert", "-cipher", kAnonymousCipher}, port);
  ASSERT_TRUE(server) << "openssl s_server did not start";
  auto transport = ConnectWith(SSL::CreateContextDH(), port);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->GetMode(), 2);
  EXPECT_EQ(transport->Send("hello\n", 6), 6);
  EXPECT_TRUE(server->WaitFor("hello")) << server->output();
  server->Write("world\n");
  EXPECT_EQ(ReadLine(transport), "world\n");
  transport->Terminate();
}

// The second pair shakes hands while the first is still open, so four contexts are alive together;
// data then crosses the first pair.
TEST_F(TLSTest, AnonymousContextsAtBothEndsWorkIndependently) {
  auto first = Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
  auto second = Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
  ASSERT_TRUE(first.client && first.server && second.client && second.server);
  EXPECT_EQ(first.client->Send("a\n", 2), 2);
  EXPECT_EQ(ReadLine(first.server), "a\n");
  for (auto& pair : {first, second}) {
    pair.client->Terminate();
    pair.server->Terminate();
  }
}

// The serial of a client certificate identifies the peer; the rule for
// serials longer than four bytes holds with Linux's 64-bit long.
TEST_F(TLSTest, ClientCertificateFromTheTestAuthorityIsIdentifiedBySerial) {
  const TestCA::Issued server_identity = ca_.Issue("node 7", 77, "localhost");
  ServeWith(SSL::CreateContext(server_identity.identity, ""));
  // 500 fits the 32-bit serial and comes through unchanged; 0x1122334455 takes five bytes, so it
  // is reported as -1 rather than cut down to its low four bytes.
  struct Case {
    long serial;
    int32_t expected;
  } const kCases[] = {{500, 500}, {0x1122334455L, -1}};
  // One acceptor serves both clients in turn, and each round collects its own connection before
  // the next client starts.
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.serial);
    const TestCA::Issued client_identity = ca_.Issue("node 12", test.serial);
    // With -verify_return_error s_client gives up when the server's certificate does not verify,
    // where it would otherwise carry on, so a working link shows that both ends accepted each
    // other.
    OpenSSLPeer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-cert",
                        client_identity.certificate_path, "-key", client_identity.key_path, "-CAfile", ca_.root_path(),
                        "-verify_return_error", "-brief"});
    auto transport = WaitAccepted();
    ASSERT_TRUE(transport);
    EXPECT_EQ(accepted_serial_, test.expected);
    EXPECT_TRUE(LogCapture::Get().Contains("Net::CreateSSLTransport", "Cert serial of '" + transport->GetName() +
                                                                          "' is " + std::to_string(test.expected)));
    client.Write("id\n");
    EXPECT_EQ(ReadLine(transport), "id\n");
    transport->Terminate();
  }
  acceptor_->Terminate();
}

TEST_F(TLSTest, IdentityServerRefusesAClientWithoutCertificate) {
  ServeWith(SSL::CreateContext(ca_.Issue("node 7", 77).identity, ""));
  OpenSSLPeer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-CAfile", ca_.root_path(),
                      "-brief"});
  client.Write("x\n");
  EXPECT_FALSE(WaitAccepted());
  // The serial is 0 and not the -7 marker: it is written even when the handshake fails, so 0
  // stands for no identified peer.
  EXPECT_EQ(accepted_serial_, 0);
  EXPECT_TRUE(LogCapture::Get().Contains("Net::CreateSSL", "Failed to perform SSL accept"));
  acceptor_->Terminate();
}

// The foreign certificate is properly issued, but by a root the identity context does not trust,
// so the connecting side must give up.
TEST_F(TLSTest, IdentityClientRefusesAServerOfAnotherAuthority) {
  TestCA other("Another Root");
  const TestCA::Issued foreign = other.Issue("node 9", 9);
  int port = 0;
  const auto server = Testing::StartOpenSSLServer({"-cert", foreign.certificate_path, "-key", foreign.key_path}, port);
  ASSERT_TRUE(server) << "openssl s_server did not start";
  EXPECT_FALSE(ConnectWith(SSL::CreateContext(ca_.Issue("node 12", 12).identity, ""), port));
  EXPECT_TRUE(LogCapture::Get().Contains("Net::CreateSSL", "Failed to perform SSL connect"));
}

// The server's certificate is issued by the trusted root in both cases, so the name alone decides
// the outcome.
TEST_F(TLSTest, HostContextChecksTheServerName) {
  const TestCA::Issued server_identity = ca_.Issue("localhost", 3, "localhost");
  struct Case {
    const char* expected_host;
    bool connects;
  } const kCases[] = {{"localhost", true}, {"other.example", false}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.expected_host);
    int port = 0;
    const auto server = Testing::StartOpenSSLServer(
        {"-cert", server_identity.certificate_path, "-key", server_identity.key_path}, port);
    ASSERT_TRUE(server) << "openssl s_server did not start";
    auto context = SSL::CreateContext("", test.expected_host);
    ASSERT_TRUE(context);
    auto transport = ConnectWith(context, port);
    EXPECT_EQ(static_cast<bool>(transport), test.connects);
    EXPECT_TRUE(LogCapture::Get().Contains("SSL::VerifyCB", std::string("hostname: '") + test.expected_host + "'"));
    if (transport) transport->Terminate();
  }
  // The log is not cleared between the cases, so these two lines look at both: the result 0 comes
  // from "other.example", the matching peer name from "localhost".
  EXPECT_TRUE(LogCapture::Get().Contains("SSL::VerifyCB", "X509_check_host result = 0"));
  EXPECT_TRUE(LogCapture::Get().Contains("SSL::VerifyCB", "matching peername: localhost"));
}

// A wildcard stands for a whole label only: "f*.velmora.example" names no
// host.
TEST_F(TLSTest, HostContextRefusesPartialLabelWildcards) {
  struct Case {
    const char* certificate_name;
    bool connects;
  } const kCases[] = {
      {"*.velmora.example", true}, {"f*.velmora.example", false}, {"*oo.velmora.example", false}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.certificate_name);
    const TestCA::Issued identity = ca_.Issue("wildcard", 9, test.certificate_name);
    ASSERT_FALSE(identity.certificate_path.empty());
    int port = 0;
    const auto server =
        Testing::StartOpenSSLServer({"-cert", identity.certificate_path, "-key", identity.key_path}, port);
    ASSERT_TRUE(server) << "openssl s_server did not start";
    auto context = SSL::CreateContext("", "foo.velmora.example");
    ASSERT_TRUE(context);
    auto transport = ConnectWith(context, port);
    EXPECT_EQ(static_cast<bool>(transport), test.connects);
    if (transport) transport->Terminate();
  }
}

TEST_F(TLSTest, HostContextTrustsTheRootCertificateFile) {
  TestCA other("File Root");
  const TestCA::Issued server_identity = other.Issue("localhost", 4, "localhost");
  // The server's issuer is found only in the root-certificate file: the root setting names a
  // different authority and the system store does not exist, so a connection proves the file was
  // used.
  UseTrust(ca_.RootPem(), other.root_path(), "/nonexistent");
  int port = 0;
  const auto server = Testing::StartOpenSSLServer(
      {"-cert", server_identity.certificate_path, "-key", server_identity.key_path}, port);
  ASSERT_TRUE(server) << "openssl s_server did not start";
  auto transport = ConnectWith(SSL::CreateContext("", "localhost"), port);
  ASSERT_TRUE(transport);
  transport->Terminate();
}

TEST_F(TLSTest, HostContextFallsBackToTheSystemStore) {
  const std::string garbage = ca_.folder() + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  const std::string empty_store = ca_.folder() + "/empty-store.pem";
  // The flush call makes this an expression that creates the empty file; without it the line would
  // declare a second variable named `empty_store`.
  std::ofstream(empty_store).flush();
  // An unusable root-certificate file only costs a warning as long as the system store can be
  // read, even if that store is empty. When neither can be used, no context is made.
  struct Case {
    std::string root_file, system_store, warning;
    bool made;
  } const kCases[] = {
      {ca_.folder() + "/missing.pem", "/etc/ssl/certs/ca-certificates.crt", "Unable to open cacert.pem", true},
      {garbage, "/etc/ssl/certs/ca-certificates.crt", "Unable to add Mozilla's root CAs", true},
      {garbage, empty_store, "Unable to add Mozilla's root CAs", true},  // only the root is trusted then
      {garbage, ca_.folder() + "/missing-store.pem", "Unable to add root CAs from system store", false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.root_file + " " + test.system_store);
    // Two cases expect the same warning, so a message left over from the earlier one would satisfy
    // the later check.
    LogCapture::Get().Clear();
    UseTrust(ca_.RootPem(), test.root_file, test.system_store);
    EXPECT_EQ(static_cast<bool>(SSL::CreateContext("", "localhost")), test.made);
    EXPECT_TRUE(LogCapture::Get().Contains("SSL::", test.warning));
  }
}

TEST_F(TLSTest, ContextArgumentsAndIdentitiesThatAreRefused) {
  const TestCA::Issued node = ca_.Issue("node 12", 12);
  // In order: neither text given, both given, a certificate without its key, and a key without a
  // certificate.
  struct Case {
    std::string identity, host, error;
  } const kCases[] = {
      {"", "", "bad arguments"},
      {node.identity, "localhost", "bad arguments"},
      {Testing::ReadFile(node.certificate_path), "", "Failed to load Identity"},
      {Testing::ReadFile(node.key_path), "", "Failed to load Identity"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.error);
    LogCapture::Get().Clear();
    EXPECT_FALSE(SSL::CreateContext(test.identity, test.host));
    EXPECT_TRUE(LogCapture::Get().Contains("SSL::", test.error));
  }
  // The identity that is complete now fails for want of a root. This comes last because the empty
  // trust stays in force for the rest of the test.
  UseTrust("", "", "");
  EXPECT_FALSE(SSL::CreateContext(node.identity, ""));
  EXPECT_TRUE(LogCapture::Get().Contains("SSL::", "Failed to load CA certificate"));
}

TEST_F(TLSTest, IdentityChainIsInstalledInTextOrderWithTheKeyAnywhere) {
  const TestCA::Issued node = ca_.Issue("node 12", 12);
  // The key comes first, then the node's certificate, then the root. The first certificate becomes
  // the node's own and the rest form the chain, hence a chain of one below.
  const std::string identity = Testing::ReadFile(node.key_path) + Testing::ReadFile(node.certificate_path) +
                               ca_.RootPem();
  auto context = SSL::CreateContext(identity, "");
  ASSERT_TRUE(context);
  STACK_OF(X509)* chain = nullptr;
  // The chain still belongs to the context and must not be freed here.
  SSL_CTX_get_extra_chain_certs(context.get(), &chain);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 1);

  // Both ends with identities of the same authority: the server sees the
  // client's serial.
  auto pair = Testing::MakeTransportPair(context, SSL::CreateContext(ca_.Issue("node 13", 0x1F4).identity, ""));
  ASSERT_TRUE(pair.client && pair.server);
  // 0x1F4 is 500, the serial of "node 13", whose context was the second argument and so is the
  // client's; a 12 here would mean the ends were swapped.
  EXPECT_EQ(pair.server_seen_serial, 500);
  pair.client->Terminate();
  pair.server->Terminate();
}

TEST_F(TLSTest, NoContextGivesNoTransport) {
  int32_t serial = -7;
  EXPECT_FALSE(CreateSSLTransport("none", 0, nullptr, true, &serial));
  // The serial is overwritten even though no transport was made, so a caller must look at the
  // transport before it reads anything into the serial.
  EXPECT_EQ(serial, 0);
  EXPECT_TRUE(LogCapture::Get().Contains("Net::CreateSSL", "No SSL Context provided"));
  EXPECT_TRUE(LogCapture::Get().Contains("Net::CreateSSLTransport", "Failed to create SSL object"));
}

TEST(TrustSettingsTest, RootFileComesFromTheSettingOrElseTheDataFolder) {
  velmora::test::ScopedMachineRoot machine;
  // The settings are taken once and asked twice, before and after the registry value is set. The
  // second answer differs, which shows that the path is looked up on each call and not fixed when
  // the settings are made.
  const SSL::TrustSettings settings = SSL::DefaultTrustSettings();
  EXPECT_EQ(Core::Tools::GetDataFolder(true) + "/cacert.pem", settings.root_file_path());
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::ERROR_SUCCESS,
            platform::registry::Key::Create(platform::registry::Hive::kLocalMachine, u"Software\\Nembris\\Velmora",
                                            platform::registry::KEY_ALL_ACCESS | platform::registry::KEY_WOW64_64KEY,
                                            key));
  ASSERT_EQ(platform::registry::ERROR_SUCCESS, key.SetString(u"cacertpem", u"/opt/roots/cacert.pem"));
  EXPECT_EQ("/opt/roots/cacert.pem", settings.root_file_path());
}

}  // namespace
}  // namespace tarvo::Net
