// The connector against the real proxies that run without root; the others
// are in ProxyPeersAsRoot_test.cpp.
#include <gtest/gtest.h>

#include "common/Net/connect/testing/ProxyPeers.h"

namespace tarvo::Net::Testing {
namespace {

// The body is shared with the root-only test, which differs just in its geteuid check; everything
// particular to a proxy is in its PeerCase.
TEST_P(ProxyPeerTest, ReachesTheTLSEchoServerOrFailsAsTheProxySays) { ReachEchoServerThroughProxy(); }

// The non-empty last texts are word for word what SOCKS5Authenticate and InitHTTP log, so a
// rewording there has to be carried over here. Wrong and absent credentials share one text for
// Tinyproxy because InitHTTP logs the same line for every refusal. The lambda makes the case name
// part of the test name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Peers, ProxyPeerTest,
    testing::Values(
        PeerCase{"DanteSOCKS4", {kDante}, kStartDante, "socks4", false, "127.0.0.1", Credentials::kNone, ""},
        PeerCase{"MicrosocksSOCKS5WithUser", {kMicrosocks}, kStartMicrosocks, "socks5", true, "localhost",
                 Credentials::kRight, ""},
        PeerCase{"MicrosocksSOCKS5NumericTarget", {kMicrosocks}, kStartMicrosocks, "socks5", false, "127.0.0.1",
                 Credentials::kRight, ""},
        PeerCase{"MicrosocksSOCKS5WrongPassword", {kMicrosocks}, kStartMicrosocks, "socks5", true, "localhost",
                 Credentials::kWrong, "Unable to authenticate on SOCKS5 proxy server."},
        PeerCase{"TinyproxyBasicAuthorisation", {kTinyproxy}, kStartTinyproxy, "http", true, "localhost",
                 Credentials::kRight, ""},
        PeerCase{"TinyproxyWrongPassword", {kTinyproxy}, kStartTinyproxy, "http", true, "localhost",
                 Credentials::kWrong, "Unable to connect via http proxy."},
        PeerCase{"TinyproxyWithoutCredentials", {kTinyproxy}, kStartTinyproxy, "http", true, "localhost",
                 Credentials::kNone, "Unable to connect via http proxy."}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::Net::Testing
