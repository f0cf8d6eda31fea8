// The connector against the real proxies that need root: Dante checking a
// system user's name and password (the test makes the user), and OpenSSH's
// dynamic forwarding (sshd). Labelled "root"; they skip when not root.
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Net/connect/testing/ProxyPeers.h"

namespace tarvo::Net::Testing {
namespace {

TEST_P(ProxyPeerTest, ReachesTheTLSEchoServerOrFailsAsTheProxySays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (system users, sshd): run the tests as root to include it";
  ReachEchoServerThroughProxy();
}

INSTANTIATE_TEST_SUITE_P(
    RootPeers, ProxyPeerTest,
    testing::Values(
        PeerCase{"DanteSOCKS5WithUser", {kDante}, kStartDanteWithUser, "socks5", true, "localhost",
                 Credentials::kRight, ""},
        PeerCase{"DanteSOCKS5NumericTarget", {kDante}, kStartDanteWithUser, "socks5", false, "localhost",
                 Credentials::kRight, ""},
        PeerCase{"DanteSOCKS5WrongPassword", {kDante}, kStartDanteWithUser, "socks5", true, "localhost",
                 Credentials::kWrong, "Unable to authenticate on SOCKS5 proxy server."},
        PeerCase{"OpenSSHSOCKS4a", {kSshd, kSsh}, kStartSshForwarding, "socks4", true, "localhost",
                 Credentials::kNone, ""}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::Net::Testing
