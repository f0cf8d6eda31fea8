/*
 * Starts real proxy programs with throw-away configurations and drives the connector through them
 * to a TLS echo server. Each starter receives a folder and a RunningProxy whose port is already
 * chosen, writes its configuration there, appends its daemons and records the credentials, or sets
 * failure and returns. The test body then waits for the port, stores the proxy settings, connects,
 * and checks either the echoed text or the logged failure. System users are made and removed under
 * a lock shared between processes.
 */
#include "common/Net/connect/testing/ProxyPeers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/Net/connect/TCPConnector.h"
#include "common/Net/connect/testing/ConnectorRun.h"
#include "common/Net/connect/testing/TLSEchoServer.h"
#include "common/Net/testing/TestCA.h"
#include "testing/LogCapture.h"

namespace tarvo::Net::Testing {

using velmora::test::TempFolder;

const char kDante[] = "/usr/sbin/danted";
const char kMicrosocks[] = "/usr/bin/microsocks";
const char kSshd[] = "/usr/sbin/sshd";
const char kSsh[] = "/usr/bin/ssh";
const char kTinyproxy[] = "/usr/bin/tinyproxy";

namespace {

// The user database is changed by several test processes at once; the
// account tools and PAM's password update do not all lock it alike, so a
// concurrent userdel could write back a file without a fresh password.
// Every change made here holds this lock.
class UserDatabaseLock {
 public:
  // flock blocks until the other holder lets go. If the file cannot be opened, fd_ is -1 and the
  // change goes ahead without the lock. O_CLOEXEC keeps programs started meanwhile from inheriting
  // the descriptor and with it the lock.
  UserDatabaseLock() : fd_(open("/tmp/velmora-test-userdb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~UserDatabaseLock() {
    // Closing the descriptor releases the lock; the file stays in place for the next holder.
    if (fd_ >= 0) close(fd_);
  }
  UserDatabaseLock(const UserDatabaseLock&) = delete;
  UserDatabaseLock& operator=(const UserDatabaseLock&) = delete;

 private:
  int fd_;
};

}  // namespace

// The owner's id keeps parallel test processes apart: owner 1234 gets the user "vlmproxy1234" with
// the password "Pw-1234".
SystemUser::SystemUser(pid_t owner)
    : name_(kSystemUserPrefix + std::to_string(owner)), password_("Pw-" + std::to_string(owner)) {
  UserDatabaseLock lock;
  created_ = RunShell("useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1");
  // The password is set only for an account made just now, so an existing user of that name keeps
  // its own and ok() is false.
  has_password_ = created_ && RunShell("echo '" + name_ + ":" + password_ + "' | chpasswd >/dev/null 2>&1");
}

SystemUser::~SystemUser() {
  UserDatabaseLock lock;
  // This depends on created_ alone, so an account whose password could not be set is removed too,
  // and one that was there before is left.
  if (created_) RunShell("userdel " + name_ + " >/dev/null 2>&1");
}

bool SystemUserExists(const std::string& name) { return RunShell("getent passwd " + name + " >/dev/null"); }


RunningProxy::RunningProxy() = default;
RunningProxy::~RunningProxy() = default;

namespace {

void StartDante(const TempFolder& folder, RunningProxy& proxy, bool with_user) {
  std::string methods = "socksmethod: none\n";
  if (with_user) {
    proxy.system_user = std::make_unique<SystemUser>();
    // Returning here leaves daemons empty. The test body therefore checks failure before it asks
    // daemons.back() for a log.
    if (!proxy.system_user->ok()) {
      proxy.failure = "cannot make a system user for Dante (needs root)";
      return;
    }
    proxy.user = proxy.system_user->name();
    proxy.password = proxy.system_user->password();
    // Replaces the "none" method, so that a client has to offer a name and password. Dante checks
    // them against the system's accounts, for which it needs the privileged user.
    methods = "socksmethod: username\nuser.privileged: root\nuser.unprivileged: nobody\n";
  }
  const std::string config = folder.Write(
      "danted.conf", "logoutput: " + folder.path() + "/danted.log\n" + "internal: 127.0.0.1 port = " +
                         std::to_string(proxy.port) + "\nexternal: 127.0.0.1\n" + methods +
                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
  proxy.daemons.push_back(std::make_unique<Daemon>(
      std::vector<std::string>{kDante, "-f", config, "-N", "1", "-p", folder.path() + "/danted.pid"},
      folder.path() + "/danted.out"));
}

void StartMicrosocks(const TempFolder& folder, RunningProxy& proxy) {
  proxy.user = "mike";
  // The space needs no quoting, because Daemon hands the arguments to execv without a shell in
  // between.
  proxy.password = "m1cro pass";
  proxy.daemons.push_back(std::make_unique<Daemon>(
      std::vector<std::string>{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(proxy.port), "-u", proxy.user,
                               "-P", proxy.password},
      folder.path() + "/microsocks.out"));
}

// ssh -D: an SSH server of the test's own on loopback, and a client that
// forwards SOCKS connections through it.
void StartSshForwarding(const TempFolder& folder, RunningProxy& proxy) {
  const std::string& dir = folder.path();
  // The client's public key becomes the whole authorized_keys file, so this key pair is what sshd
  // accepts for the login.
  if (!RunShell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " +
                         dir + "/client_key && cp " + dir + "/client_key.pub " + dir + "/authorized_keys")) {
    proxy.failure = "ssh-keygen failed";
    return;
  }
  if (geteuid() == 0) RunShell("mkdir -p /run/sshd");  // sshd's privilege separation folder
  // Two ports are in play: sshd listens on this one, while the ssh client listens for SOCKS on
  // proxy.port.
  const int ssh_port = FreeLoopbackPort();
  // StrictModes is off because sshd would otherwise refuse the keys when the folder's owner or
  // permissions do not suit it. Root may log in, but by key only.
  const std::string config = folder.Write(
      "sshd_config", "Port " + std::to_string(ssh_port) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
                         "/host_key\nAuthorizedKeysFile " + dir +
                         "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                         "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nPidFile " + dir + "/sshd.pid\n");
  proxy.daemons.push_back(
      std::make_unique<Daemon>(std::vector<std::string>{kSshd, "-D", "-e", "-f", config}, dir + "/sshd.out"));
  // The client does not keep retrying a refused connection, so sshd has to be listening before ssh
  // starts.
  if (!WaitForListener(ssh_port)) {
    proxy.failure = "sshd did not listen: " + proxy.daemons.back()->Log();
    return;
  }
  const char* login = getlogin();
  const std::string user = geteuid() == 0 ? "root" : (login ? login : "");
  // BatchMode makes ssh fail instead of prompting, and the host key, new on each run, is neither
  // checked nor remembered. ExitOnForwardFailure ends ssh if it cannot listen on proxy.port. This
  // daemon is added last, so daemons.back() is the one that serves the proxy port.
  proxy.daemons.push_back(std::make_unique<Daemon>(
      std::vector<std::string>{kSsh, "-F", "/dev/null", "-N", "-D", "127.0.0.1:" + std::to_string(proxy.port), "-i",
                               dir + "/client_key", "-p", std::to_string(ssh_port), "-o", "StrictHostKeyChecking=no",
                               "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                               "-o", "ExitOnForwardFailure=yes", user + "@127.0.0.1"},
      dir + "/ssh.out"));
}

void StartTinyproxy(const TempFolder& folder, RunningProxy& proxy) {
  proxy.user = "tina";
  proxy.password = "t1ny-pass";
  const std::string config = folder.Write(
      "tinyproxy.conf", "Port " + std::to_string(proxy.port) +
                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\nLogLevel Info\n"
                            "BasicAuth " + proxy.user + " " + proxy.password + "\n");
  proxy.daemons.push_back(std::make_unique<Daemon>(std::vector<std::string>{kTinyproxy, "-d", "-c", config},
                                                   folder.path() + "/tinyproxy.out"));
}

}  // namespace

// Starter takes two arguments, so the two Dante variants bind with_user in a lambda; the other
// starters already have the right signature.
const Starter kStartDante = [](const TempFolder& folder, RunningProxy& proxy) { StartDante(folder, proxy, false); };
const Starter kStartDanteWithUser = [](const TempFolder& folder, RunningProxy& proxy) {
  StartDante(folder, proxy, true);
};
const Starter kStartMicrosocks = StartMicrosocks;
const Starter kStartSshForwarding = StartSshForwarding;
const Starter kStartTinyproxy = StartTinyproxy;

void PrintTo(const PeerCase& scenario, std::ostream* out) { *out << scenario.name; }

void ProxyPeerTest::ReachEchoServerThroughProxy() {
  const PeerCase& scenario = GetParam();
  for (const char* program : scenario.programs) {
    // GTEST_SKIP returns from this function, so nothing has been started when a program is absent.
    if (!HasProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/deps/proxy.txt)";
  }
  // Destruction runs in reverse order of these declarations: the proxy's daemons stop first, then
  // the folder with their files goes, and the echo server ends last.
  TLSEchoServer echo;
  TempFolder folder("velmora-proxy");
  RunningProxy proxy;
  proxy.port = FreeLoopbackPort();
  scenario.start(folder, proxy);
  ASSERT_TRUE(proxy.failure.empty()) << proxy.failure;
  ASSERT_TRUE(WaitForListener(proxy.port)) << scenario.name << " did not start:\n" << proxy.daemons.back()->Log();

  switch (scenario.credentials) {
    case Credentials::kRight:
      UseProxy(scenario.type, proxy.port, scenario.dns, proxy.user, proxy.password);
      break;
    case Credentials::kWrong:
      // The suffix makes sure the password differs from the accepted one: "t1ny-pass" becomes
      // "t1ny-pass-wrong".
      UseProxy(scenario.type, proxy.port, scenario.dns, proxy.user, proxy.password + "-wrong");
      break;
    case Credentials::kNone:
      UseProxy(scenario.type, proxy.port, scenario.dns);
      break;
  }
  const auto result = RunConnector(TCPConnector::Create(TCPConnector::kProxyWhenEnabled),
                                   {{scenario.target_host, std::to_string(echo.port())}});
  ASSERT_TRUE(result.completed);
  // Tests the first character, so an empty string, whose first character is the terminator, means
  // that success is expected.
  if (*scenario.failure_logged) {
    EXPECT_EQ(result.socket, Tools::kNoSocket);
    EXPECT_TRUE(velmora::test::LogCapture::Get().Contains("", scenario.failure_logged)) << scenario.failure_logged;
    // Besides the missing socket and the logged line, no TLS client may have been counted at the
    // target.
    EXPECT_EQ(echo.connections(), 0);
    return;
  }
  ASSERT_GE(result.socket, 0) << "proxy output:\n" << proxy.daemons.front()->Log();
  const std::string text = std::string("echo through ") + scenario.name;
  EXPECT_EQ(EchoOverTLS(result.socket, text), text);
  // The server counts a client before it echoes, so the count is already up to date once the text
  // has come back.
  EXPECT_EQ(echo.connections(), 1);
}

}  // namespace tarvo::Net::Testing
