#pragma once

// The connector against real proxies from Debian, each started by the test
// on loopback with a configuration of its own: Dante (SOCKS4, SOCKS5 with a
// system user's name and password), microsocks (SOCKS5 with user and
// password), OpenSSH's dynamic forwarding (SOCKS4a, which neither Dante nor
// microsocks speaks) and tinyproxy (HTTP CONNECT with Basic authorisation).
// Through each the connector reaches a TLS echo server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/Net/connect/testing/Daemon.h"
#include "common/Net/connect/testing/ProxyFixture.h"
#include "testing/TempFolder.h"

namespace tarvo::Net::Testing {

// The prefix of the system users the tests make ("vlmproxy" and the test
// process's id); testing/remove-stale-test-users removes those whose
// process is gone.
inline constexpr char kSystemUserPrefix[] = "vlmproxy";

// A throw-away system user with a password, for Dante's user/password
// method, which checks the system's user database. Named after `owner`, the
// test process it belongs to.
class SystemUser {
 public:
  explicit SystemUser(pid_t owner = getpid());
  ~SystemUser();
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  bool ok() const { return created_ && has_password_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
  bool created_ = false;
  bool has_password_ = false;
};

bool SystemUserExists(const std::string& name);

// A proxy the test started, with the credentials it accepts.
struct RunningProxy {
  RunningProxy();
  ~RunningProxy();
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::unique_ptr<SystemUser> system_user;
  std::string user;
  std::string password;
  int port = 0;
  std::string failure;  // why it could not be started
};

using Starter = std::function<void(const velmora::test::TempFolder& folder, RunningProxy& proxy)>;

extern const Starter kStartDante;
extern const Starter kStartDanteWithUser;  // needs root: makes a system user
extern const Starter kStartMicrosocks;
extern const Starter kStartSshForwarding;  // needs root: runs sshd
extern const Starter kStartTinyproxy;

extern const char kDante[];
extern const char kMicrosocks[];
extern const char kSshd[];
extern const char kSsh[];
extern const char kTinyproxy[];

enum class Credentials { kRight, kWrong, kNone };

struct PeerCase {
  const char* name;
  std::vector<const char*> programs;
  Starter start;
  const char* type;
  bool dns;
  const char* target_host;
  Credentials credentials;
  // Empty when the echo must come through; else a line the failure logs.
  const char* failure_logged;
};

void PrintTo(const PeerCase& scenario, std::ostream* out);

class ProxyPeerTest : public ProxyFixture, public testing::WithParamInterface<PeerCase> {
 protected:
  // Starts the case's proxy and connects through it to a TLS echo server:
  // the echo comes through, or the connection fails as the case says.
  void ReachEchoServerThroughProxy();
};

}  // namespace tarvo::Net::Testing
