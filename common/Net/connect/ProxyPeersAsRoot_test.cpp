// The connector against the real proxies that need root: Dante checking a
// system user's name and password (the test makes the user), and OpenSSH's
// dynamic forwarding (sshd). Labelled "root"; they skip when not root.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Net/connect/testing/ProxyPeers.h"
#include "common/Net/testing/TestCA.h"  // RunShell

namespace tarvo::Net::Testing {
namespace {

constexpr char kNeedsRoot[] = "needs root (system users, sshd): run the tests as root to include it";

TEST_P(ProxyPeerTest, ReachesTheTLSEchoServerOrFailsAsTheProxySays) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  ReachEchoServerThroughProxy();
}

// A test killed at its timeout leaves its user behind; the cleanup that
// ctest runs after these tests removes it, and only it: a user whose test
// still runs stays.
TEST(StaleTestUsers, TheCleanupRemovesOnlyUsersWhoseProcessEnded) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  SystemUser left_behind(ended);
  SystemUser running;
  ASSERT_TRUE(left_behind.ok());
  ASSERT_TRUE(running.ok());

  ASSERT_TRUE(RunShell(REMOVE_STALE_TEST_USERS));
  EXPECT_FALSE(SystemUserExists(left_behind.name()));
  EXPECT_TRUE(SystemUserExists(running.name()));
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
