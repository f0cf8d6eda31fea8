// Node identities against a certificate authority of the test's own: the
// code's requests are signed by `openssl ca` with explicit dates.
#include "common/Net/identity/NodeIdentity.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <future>

#include <unistd.h>

#include "common/Net/SSLTransport.h"
#include "common/Net/identity/Pem.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TestCA.h"
#include "testing/LogCapture.h"

namespace tarvo::SSL {
namespace {

using velmora::test::LogCapture;
using Net::Testing::ReadFile;
using Net::Testing::RunShell;
using Net::Testing::TestCA;

// "YYYYMMDDhhmmssZ" of now + `offset` seconds, as `openssl ca` takes dates.
std::string DateFromNow(int64_t offset) {
  const time_t when = std::time(nullptr) + offset;
  struct tm calendar;
  gmtime_r(&when, &calendar);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &calendar);
  return text;
}

class NodeIdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    Initialize();
    TrustSettings settings = DefaultTrustSettings();
    const std::string root = ca_.RootPem();
    settings.root_certificate = [root] { return root; };
    SetTrustSettings(settings);
    std::ofstream(ca_.folder() + "/ca.cnf") << "[ca]\ndefault_ca = test\n"
                                               "[test]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\n"
                                               "certificate = ca.pem\nprivate_key = ca.key\nserial = serial\n"
                                               "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                                               "[anything]\ndescription = optional\nemailAddress = optional\n"
                                               "commonName = optional\n";
    std::ofstream(ca_.folder() + "/index.txt");
    std::ofstream(ca_.folder() + "/serial") << "01F4\n";
    LogCapture::Get().Clear();
  }
  void TearDown() override { SetTrustSettings(DefaultTrustSettings()); }

  // Makes a key and request with the code under test and has `openssl ca`
  // sign it as "node <id>" with the given validity; the identity text is the
  // certificate, the root and the key. Empty when signing failed.
  std::string SignedIdentity(int64_t starts_in, int64_t ends_in) {
    std::string request, key;
    GenerateCSR(2048, "desk-pc", "_", request, key);
    EXPECT_FALSE(request.empty());
    EXPECT_FALSE(key.empty());
    const std::string name = "node" + std::to_string(++signed_);
    std::ofstream(ca_.folder() + "/" + name + ".csr") << request;
    const bool signed_ok = RunShell("cd '" + ca_.folder() + "' && openssl ca -batch -config ca.cnf -notext -in " +
                                    name + ".csr -out " + name + ".pem -subj '/CN=node 12' -startdate " +
                                    DateFromNow(starts_in) + " -enddate " + DateFromNow(ends_in) +
                                    " >/dev/null 2>&1");
    EXPECT_TRUE(signed_ok);
    if (!signed_ok) return {};
    return ReadFile(ca_.folder() + "/" + name + ".pem") + ca_.RootPem() + key;
  }

  TestCA ca_;
  int signed_ = 0;
};

TEST_F(NodeIdentityTest, RequestHasExactlyTheDescriptionAndEmailEntries) {
  std::string request, key;
  GenerateCSR(2048, "Bürorechner", "_", request, key);
  ASSERT_EQ(0u, request.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0));
  ASSERT_EQ(0u, key.rfind("-----BEGIN PRIVATE KEY-----", 0));

  std::ofstream(ca_.folder() + "/subject.csr") << request;
  ASSERT_TRUE(RunShell("openssl req -in '" + ca_.folder() + "/subject.csr' -noout -verify -nameopt utf8 -text > '" +
                       ca_.folder() + "/subject.txt' 2>&1"));
  const std::string text = ReadFile(ca_.folder() + "/subject.txt");
  EXPECT_NE(std::string::npos, text.find("Subject: description=Bürorechner, emailAddress=_")) << text;
  EXPECT_NE(std::string::npos, text.find("Public-Key: (2048 bit)"));
  EXPECT_NE(std::string::npos, text.find("Exponent: 65537"));
  EXPECT_NE(std::string::npos, text.find("sha256WithRSAEncryption"));
  EXPECT_NE(std::string::npos, text.find("verify OK")) << text;
}

TEST_F(NodeIdentityTest, IdentitySignedByTheRootValidatesAndNamesItsNode) {
  const std::string identity = SignedIdentity(-60, 86400);
  EXPECT_TRUE(ValidateIdentity(identity, true));
  EXPECT_TRUE(LogCapture::Get().Contains("SSL::ValidateIdentity", "Issue  date: "));
  EXPECT_TRUE(LogCapture::Get().Contains("SSL::ValidateIdentity", "Expire date: "));

  std::string value = "unchanged";
  EXPECT_TRUE(GetSubjectEntry(identity, "CN", value));
  EXPECT_EQ("node 12", value);
  EXPECT_TRUE(GetSubjectEntry(identity, "2.5.4.3", value));
  EXPECT_EQ("node 12", value);
  value = "unchanged";
  EXPECT_FALSE(GetSubjectEntry(identity, "emailAddress", value));  // the signer replaced the subject
  EXPECT_FALSE(GetSubjectEntry(identity, "no-such-field", value));
  EXPECT_EQ("unchanged", value);

  int64_t issued = 0, expires = 0;
  ASSERT_TRUE(GetIssueDate(identity, issued, expires));
  EXPECT_NEAR(std::time(nullptr) - 60, issued, 5);
  EXPECT_EQ(expires, GetExpireDate(identity));
  EXPECT_NEAR(std::time(nullptr) + 86400, expires, 5);
}

TEST_F(NodeIdentityTest, IdentitiesThatAreRefused) {
  const std::string good = SignedIdentity(-60, 86400);
  const std::string expired = SignedIdentity(-86400, -1);
  const std::string not_yet = SignedIdentity(3600, 86400);
  const auto certificates = [](const std::string& identity) {
    return identity.substr(0, identity.find("-----BEGIN PRIVATE KEY-----"));
  };
  const std::string other_key = good.substr(good.find("-----BEGIN PRIVATE KEY-----"));
  const std::string own_key = SignedIdentity(-60, 86400);
  const std::string mismatched = certificates(own_key) + other_key;

  TestCA foreign("Foreign Root");
  const TestCA::Issued stranger = foreign.Issue("node 12", 77);
  ASSERT_FALSE(stranger.identity.empty());
  const std::string foreign_chain = ReadFile(stranger.certificate_path) + ca_.RootPem() + ReadFile(stranger.key_path);
  // A node certificate that signed itself, with the root appended after it.
  ASSERT_TRUE(RunShell("cd '" + ca_.folder() + "' && openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 1 "
                       "-keyout self.key -out self.pem -subj '/CN=node 12' >/dev/null 2>&1"));
  const std::string self_signed = ReadFile(ca_.folder() + "/self.pem") + ca_.RootPem() + ReadFile(ca_.folder() + "/self.key");
  const std::string without_root = ReadFile(ca_.folder() + "/node1.pem") + other_key;

  struct Case {
    const char* name;
    std::string identity;
    bool check_key;
    const char* error;
  } const cases[] = {
      {"empty", "", true, "Failing due to: Empty identity"},
      {"garbage", "not a certificate", true, "failed to load x509"},
      {"key of another certificate", mismatched, true, "failed to verify private key"},
      {"no key", certificates(good), true, "failed to read private key"},
      {"chain not ending with the root", without_root, true, "unexpected ca"},
      {"issued by a foreign root", foreign_chain, true, "failed to verify x509_store ("},
      {"self-signed node certificate", self_signed, true, "failed to verify x509_store (self-signed certificate)"},
      {"expired a second ago", expired, true, "Failing due to: Certificate is expired"},
      {"valid only from an hour on", not_yet, true, "Failing due to: Certificate is expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    EXPECT_FALSE(ValidateIdentity(c.identity, c.check_key));
    EXPECT_TRUE(LogCapture::Get().Contains("SSL::ValidateIdentity", c.error));
  }
  // The key check is what refuses a mismatched key; without it the
  // certificates alone are fine.
  EXPECT_TRUE(ValidateIdentity(mismatched, false));
  EXPECT_TRUE(ValidateIdentity(certificates(good), false));
}

TEST(CertificateTime, ReadsUtcAndGeneralizedTimes) {
  struct Case {
    const char* text;
    int type;
    int64_t expected;
  } const cases[] = {
      {"700101000000Z", V_ASN1_UTCTIME, 0},
      {"690101000000Z", V_ASN1_UTCTIME, 3124224000},  // 2069
      {"991231235959Z", V_ASN1_UTCTIME, 946684799},
      {"20261216201530Z", V_ASN1_GENERALIZEDTIME, 1797452130},
      {"20261216201530.25+0100", V_ASN1_GENERALIZEDTIME, 1797452130},  // fraction and zone ignored
      {"2026", V_ASN1_GENERALIZEDTIME, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASN1_TIME* time = ASN1_STRING_type_new(c.type);
    ASN1_STRING_set(time, c.text, -1);
    struct tm calendar {};
    EXPECT_EQ(c.expected, ASN1TimeToTime(time, &calendar));
    if (c.expected == 3124224000) {
      EXPECT_EQ(2069 - 1900, calendar.tm_year);
    }
    ASN1_STRING_free(time);
  }
  int64_t issued = 5, expires = 6;
  EXPECT_FALSE(GetIssueDate("broken", issued, expires));
  EXPECT_EQ(5, issued);
  EXPECT_EQ(6, expires);
  EXPECT_EQ(0, GetExpireDate(""));
}

TEST(CertificateSerial, IsA32BitValueWithLongerSerialsAllOnes) {
  struct Case {
    int64_t serial;
    int32_t expected;
  } const cases[] = {
      {0x1F4, 500},
      {0x7FFFFFFF, INT32_MAX},
      {0x80000000LL, INT32_MIN},  // four bytes, read into 32 bits
      {0x100000000LL, -1},        // five bytes, though a 64-bit long holds it
      {0x7FFFFFFFFFFFFFFFLL, -1},
      {-2, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    X509Ptr certificate(X509_new());
    ASSERT_EQ(1, ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate.get()), c.serial));
    EXPECT_EQ(c.expected, CertificateSerial(certificate.get()));
  }
  EXPECT_EQ(0, CertificateSerial(nullptr));
}

TEST(NodeIdFromCommonName, ReadsTheNodeNumber) {
  struct Case {
    const char* name;
    uint64_t expected;
  } const cases[] = {
      {"node 12", 12}, {"12", 12}, {"12abc", 12}, {"host 12", 0}, {"node x", 0}, {"", 0},
      {"node 18446744073709551615", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, NodeIdFromCommonName(c.name));
  }
}

class ProbePeerTest : public NodeIdentityTest {
 protected:
  // Serves one TLS handshake as `peer` (issued by the test authority) and
  // probes it with a client identity; returns the probe's result.
  bool Probe(const TestCA::Issued& peer, int64_t& serial, uint64_t& node_id) {
    const TestCA::Issued client = ca_.Issue("node 99", 99);
    ContextPtr server_context = CreateContext(peer.identity, "");
    ContextPtr client_context = CreateContext(client.identity, "");
    EXPECT_TRUE(server_context && client_context);
    Net::Testing::LoopbackListener listener;
    // The peer reads until the probe's close notification, then closes too,
    // which is what the probe's shutdown waits for.
    auto server = std::async(std::launch::async, [&] {
      const int handle = listener.Accept();
      auto transport = Net::CreateSSLTransportWithSharedContext("peer", handle, server_context, true);
      if (!transport) {
        ::close(handle);
        return;
      }
      std::promise<void> closed;
      transport->Recv(1, [&](const uint8_t*, size_t, int) { closed.set_value(); });
      closed.get_future().wait();
      transport->Terminate();
    });
    const int handle = Net::Testing::ConnectLoopback(listener.port());
    const bool probed = ProbePeer(handle, client_context, 10000, serial, node_id);
    ::close(handle);
    server.get();
    return probed;
  }
};

TEST_F(ProbePeerTest, IdentifiesTheNodeBehindAnEndpoint) {
  int64_t serial = 0;
  uint64_t node_id = 0;
  EXPECT_TRUE(Probe(ca_.Issue("node 12", 0x1F4), serial, node_id));
  EXPECT_EQ(500, serial);
  EXPECT_EQ(12u, node_id);

  EXPECT_FALSE(Probe(ca_.Issue("host 12", 0x1F5), serial, node_id));
  EXPECT_EQ(501, serial);
  EXPECT_EQ(0u, node_id);
  EXPECT_TRUE(LogCapture::Get().Contains("SSL::ProbePeer", "Unable to parse CN: 'host 12'"));

  // A serial longer than four bytes never matches an announced one.
  EXPECT_TRUE(Probe(ca_.Issue("node 12", 0x1234567890LL), serial, node_id));
  EXPECT_EQ(-1, serial);
}

}  // namespace
}  // namespace tarvo::SSL
