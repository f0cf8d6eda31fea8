#include "platform/service/ServiceManager.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/service/ServiceAccount.h"
#include "platform/service/ServiceControl.h"
#include "platform/text/Unicode.h"
#include "testing/ScopedMachineRoot.h"

namespace platform::service {
namespace {

const ServiceStatusProcess* Find(const std::vector<ServiceStatusProcess>& services, std::u16string_view name) {
  for (const auto& service : services) {
    if (service.name == name) return &service;
  }
  return nullptr;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InstallService({u"velmora", u"Velmora", u"/opt/velmora/velmora"}), registry::ERROR_SUCCESS);
    ASSERT_EQ(InstallService({u"nodrak", u"Nodrak hub", u"nodrak.so", SERVICE_KERNEL_DRIVER}),
              registry::ERROR_SUCCESS);
  }

  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(ServiceManagerTest, ListsWin32ServicesWithTheirProcess) {
  std::vector<ServiceStatusProcess> services;
  ASSERT_EQ(EnumServices(services), registry::ERROR_SUCCESS);
  ASSERT_EQ(services.size(), 1u) << "drivers are not listed";
  EXPECT_EQ(services[0].display_name, u"Velmora");
  EXPECT_EQ(services[0].state, ServiceState::kStopped);
  EXPECT_EQ(services[0].process_id, 0u);

  std::unique_ptr<ServiceProcess> process;
  ASSERT_EQ(ServiceProcess::Register(u"VELMORA", process), registry::ERROR_SUCCESS);
  ASSERT_EQ(EnumServices(services), registry::ERROR_SUCCESS);
  ASSERT_NE(Find(services, u"velmora"), nullptr);
  EXPECT_EQ(Find(services, u"velmora")->state, ServiceState::kRunning);
  EXPECT_EQ(Find(services, u"velmora")->process_id, static_cast<uint32_t>(getpid()));

  std::unique_ptr<ServiceProcess> second;
  EXPECT_EQ(ServiceProcess::Register(u"velmora", second), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(ServiceProcess::Register(u"missing", second), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(ServiceProcess::Register(u"../velmora", second), ERROR_SERVICE_DOES_NOT_EXIST);

  process.reset();
  ASSERT_EQ(EnumServices(services), registry::ERROR_SUCCESS);
  EXPECT_EQ(Find(services, u"velmora")->state, ServiceState::kStopped);
}

TEST_F(ServiceManagerTest, QueriesTheStateOfAnyInstalledServiceDriversIncluded) {
  ServiceState state = ServiceState::kRunning;
  EXPECT_EQ(QueryServiceState(u"missing", state), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(state, ServiceState::kStopped);
  state = ServiceState::kRunning;
  ASSERT_EQ(QueryServiceState(u"nodrak", state), registry::ERROR_SUCCESS);
  EXPECT_EQ(state, ServiceState::kStopped);
  std::unique_ptr<ServiceProcess> process;
  ASSERT_EQ(ServiceProcess::Register(u"nodrak", process), registry::ERROR_SUCCESS);
  ASSERT_EQ(QueryServiceState(u"Nodrak", state), registry::ERROR_SUCCESS);
  EXPECT_EQ(state, ServiceState::kRunning);
}

TEST_F(ServiceManagerTest, AServicesAccountIsTheMachineRootsOwnerOrTheUserItNames) {
  std::u16string account;
  EXPECT_EQ(QueryServiceAccount(u"missing", account), ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_EQ(QueryServiceAccount(u"velmora", account), registry::ERROR_SUCCESS);
  EXPECT_EQ(account, u"LocalSystem");
  // A driver's record names no account.
  registry::Key driver;
  ASSERT_EQ(registry::Key::Open(registry::Hive::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\nodrak",
                                registry::KEY_READ, driver),
            registry::ERROR_SUCCESS);
  EXPECT_NE(driver.GetString(u"ObjectName", account), registry::ERROR_SUCCESS);

  const passwd* nobody = getpwnam("nobody");
  const std::optional<uint32_t> nobody_uid =
      nobody ? std::optional<uint32_t>(nobody->pw_uid) : std::optional<uint32_t>();
  const struct Case {
    const char16_t* account;  // null: the service is not installed
    std::optional<uint32_t> user;
  } kCases[] = {
      {u"LocalSystem", geteuid()},  // the test made the machine root
      {u"localsystem", geteuid()},
      {u".\\LocalSystem", geteuid()},
      {nullptr, geteuid()},  // run by hand, in the machine's account
      {u"nobody", nobody_uid},
      {u".\\nobody", nobody_uid},
      {u"no-such-user-here", std::nullopt},
      {u"NT AUTHORITY\\LocalService", std::nullopt},
      {u"", geteuid()},  // a record that names none
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.account ? text::Utf16ToUtf8(c.account) : "not installed");
    if (c.account) {
      ServiceConfig config{u"probe", u"Probe", u"/bin/true"};
      config.account = c.account;
      ASSERT_EQ(InstallService(config), registry::ERROR_SUCCESS);
    } else {
      DeleteService(u"probe");
    }
    EXPECT_EQ(ServiceUser(u"probe"), c.user);
  }
}

TEST_F(ServiceManagerTest, CreateRefusesAnExistingServiceAndDeleteRemovesIt) {
  EXPECT_EQ(CreateService({u"velmora", u"Again", u"/bin/true"}), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(ErrorMessage(ERROR_SERVICE_EXISTS), "The specified service already exists.");
  EXPECT_EQ(ErrorMessage(4242), "");
  ASSERT_EQ(SetFailureActions(u"velmora", 3600, {{FailureAction::Kind::kRestart, 5000}, {FailureAction::Kind::kNone, 5000}}),
            registry::ERROR_SUCCESS);
  ASSERT_EQ(DeleteService(u"velmora"), registry::ERROR_SUCCESS);
  EXPECT_EQ(DeleteService(u"velmora"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(SetFailureActions(u"velmora", 0, {}), ERROR_SERVICE_DOES_NOT_EXIST);
  ServiceState state;
  EXPECT_EQ(QueryServiceState(u"velmora", state), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(CreateService({u"velmora", u"Again", u"/bin/true"}), registry::ERROR_SUCCESS);
}

TEST_F(ServiceManagerTest, ServiceProcessThatDiesCountsAsStopped) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<ServiceProcess> process;
    const char result = ServiceProcess::Register(u"velmora", process) == registry::ERROR_SUCCESS ? 'y' : 'n';
    if (write(ready[1], &result, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  ASSERT_EQ(result, 'y');
  std::vector<ServiceStatusProcess> services;
  ASSERT_EQ(EnumServices(services), registry::ERROR_SUCCESS);
  EXPECT_EQ(Find(services, u"velmora")->process_id, static_cast<uint32_t>(child));

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(EnumServices(services), registry::ERROR_SUCCESS);
  EXPECT_EQ(Find(services, u"velmora")->state, ServiceState::kStopped);
}

// A start finds the service running while its process holds on. Once the
// service reported STOPPED it is stopped, and the start waits (within its
// time) for the process to end; otherwise the start is refused at once. The
// installed image does not exist, so a start that goes on ends in a time-out.
TEST_F(ServiceManagerTest, StartWaitsOnlyForAStoppedServicesProcessToEnd) {
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    uint32_t last_report;
    std::chrono::milliseconds process_ends_after;
    uint32_t timeout_ms;
    Status result;
  } cases[] = {
      {"stopped, process ends soon", SERVICE_STOPPED, 200ms, 2000, ERROR_SERVICE_REQUEST_TIMEOUT},
      {"stopped, process outlasts the start", SERVICE_STOPPED, 1500ms, 300, ERROR_SERVICE_ALREADY_RUNNING},
      {"running", SERVICE_RUNNING, 200ms, 2000, ERROR_SERVICE_ALREADY_RUNNING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ServiceProcess> process;
    ASSERT_EQ(ServiceProcess::Register(u"velmora", process), registry::ERROR_SUCCESS);
    std::ofstream(ServiceFilePath(u"velmora", ".status"), std::ios::trunc)
        << SERVICE_RUNNING << " 0 0 0 0\n" << c.last_report << " 0 0 0 0\n";
    std::thread ending([&process, &c] {
      std::this_thread::sleep_for(c.process_ends_after);
      process.reset();
    });
    EXPECT_EQ(StartService(u"velmora", c.timeout_ms), c.result);
    ending.join();
  }
}

// Whoever looks at a service's state (its lock) while the service's process
// registers must not make the registration fail as if another process ran
// the service.
TEST_F(ServiceManagerTest, ALookAtTheStateNeverFailsARegistration) {
  std::atomic<bool> done{false};
  std::thread looking([&done] {
    std::vector<ServiceStatusProcess> services;
    while (!done) EnumServices(services);
  });
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::unique_ptr<ServiceProcess> process;
    if (ServiceProcess::Register(u"velmora", process) != registry::ERROR_SUCCESS) ++refused;
  }
  done = true;
  looking.join();
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace platform::service
