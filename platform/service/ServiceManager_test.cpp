/*
 * Checks the service manager's records, running state and failure actions. ServiceManagerTest
 * mostly plays the service itself: it registers the test process or a forked child and compares
 * what the queries report. FailureActionsTest starts a real probe program, kills or stops it, and
 * follows its process and the watcher above it through /proc. The steps there depend on order: the
 * watcher is found as the parent of the live probe process, so it must be looked up before that
 * process ends.
 */
#include "platform/service/ServiceManager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/service/ServiceAccount.h"
#include "platform/service/ServiceControl.h"
#include "platform/text/Unicode.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace platform::service {
namespace {

// Compares the case exactly, since EnumServices gives names as they are in the registry. The
// pointer goes into the given vector, so it is invalid once that vector is filled again; null
// means not listed.
const ServiceStatusProcess* Find(const std::vector<ServiceStatusProcess>& services, std::u16string_view name) {
  for (const auto& service : services) {
    if (service.name == name) return &service;
  }
  return nullptr;
}

// One Win32 service and one driver, so that a test can see both what a listing contains and what
// it leaves out.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InstallService({u"velmora", u"Velmora", u"/opt/velmora/velmora"}), registry::ERROR_SUCCESS);
    ASSERT_EQ(InstallService({u"nodrak", u"Nodrak hub", u"nodrak.so", SERVICE_KERNEL_DRIVER}),
              registry::ERROR_SUCCESS);
  }

  // Constructed before SetUp installs the records and destroyed only after TearDown.
  velmora::test::ScopedMachineRoot machine_;
};

// Follows one service from stopped to running and back, with the refused registrations tried while
// its lock is held.
TEST_F(ServiceManagerTest, ListsWin32ServicesWithTheirProcess) {
  std::vector<ServiceStatusProcess> services;
  ASSERT_EQ(EnumServices(services), registry::ERROR_SUCCESS);
  ASSERT_EQ(services.size(), 1u) << "drivers are not listed";
  EXPECT_EQ(services[0].display_name, u"Velmora");
  EXPECT_EQ(services[0].state, ServiceState::kStopped);
  EXPECT_EQ(services[0].process_id, 0u);

  std::unique_ptr<ServiceProcess> process;
  // The upper-case name has to find the record "velmora" and lock the same file,
  // services/velmora.run, that the listing looks at.
  ASSERT_EQ(ServiceProcess::Register(u"VELMORA", process), registry::ERROR_SUCCESS);
  ASSERT_EQ(EnumServices(services), registry::ERROR_SUCCESS);
  ASSERT_NE(Find(services, u"velmora"), nullptr);
  EXPECT_EQ(Find(services, u"velmora")->state, ServiceState::kRunning);
  EXPECT_EQ(Find(services, u"velmora")->process_id, static_cast<uint32_t>(getpid()));

  std::unique_ptr<ServiceProcess> second;
  // The test process holds the lock itself and is still refused: an OFD lock belongs to the open
  // file, whereas a classic fcntl lock would be granted to the same process again.
  EXPECT_EQ(ServiceProcess::Register(u"velmora", second), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(ServiceProcess::Register(u"missing", second), ERROR_SERVICE_DOES_NOT_EXIST);
  // The slash makes the name invalid, so it is refused before a file path is built from it.
  EXPECT_EQ(ServiceProcess::Register(u"../velmora", second), ERROR_SERVICE_DOES_NOT_EXIST);

  // Destroying the object closes the descriptor. The file with the id remains, so the listing can
  // show the service as stopped only by looking at the lock.
  process.reset();
  ASSERT_EQ(EnumServices(services), registry::ERROR_SUCCESS);
  EXPECT_EQ(Find(services, u"velmora")->state, ServiceState::kStopped);
}

TEST_F(ServiceManagerTest, QueriesTheStateOfAnyInstalledServiceDriversIncluded) {
  // Starting from kRunning shows that the call itself sets kStopped, even when it fails.
  ServiceState state = ServiceState::kRunning;
  EXPECT_EQ(QueryServiceState(u"missing", state), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(state, ServiceState::kStopped);
  state = ServiceState::kRunning;
  ASSERT_EQ(QueryServiceState(u"nodrak", state), registry::ERROR_SUCCESS);
  EXPECT_EQ(state, ServiceState::kStopped);
  std::unique_ptr<ServiceProcess> process;
  // Register asks only for a record, not for a type, so a driver can hold a lock too.
  // QueryServiceState shows it, although EnumServices would leave it out.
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
  // The raw value is read here because QueryServiceAccount would answer "LocalSystem" for a record
  // without one.
  ASSERT_EQ(registry::Key::Open(registry::Hive::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\nodrak",
                                registry::KEY_READ, driver),
            registry::ERROR_SUCCESS);
  EXPECT_NE(driver.GetString(u"ObjectName", account), registry::ERROR_SUCCESS);

  const passwd* nobody = getpwnam("nobody");
  // The id is copied at once, since getpwnam may reuse its result on a later call. On a system
  // without this user the rows below expect no user, so the test still holds.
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
  // The rows share one service name: each installs the record again with its own account, and the
  // null row deletes it first so that the lookup finds none.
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

// The order matters: the name is refused while its record exists, the second delete finds nothing,
// and after that the same name can be created again.
TEST_F(ServiceManagerTest, CreateRefusesAnExistingServiceAndDeleteRemovesIt) {
  EXPECT_EQ(CreateService({u"velmora", u"Again", u"/bin/true"}), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(ErrorMessage(ERROR_SERVICE_EXISTS), "The specified service already exists.");
  // A number without an entry in the switch gives an empty message.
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
  // A process of its own is needed here, because SIGKILL ends it without running the
  // ServiceProcess destructor; only the kernel's closing of the descriptors can free the lock.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<ServiceProcess> process;
    const char result = ServiceProcess::Register(u"velmora", process) == registry::ERROR_SUCCESS ? 'y' : 'n';
    // Written only after Register returned, so the parent's read cannot succeed before the lock is
    // taken or refused.
    if (write(ready[1], &result, 1) != 1) _exit(1);
    // Keeps `process`, and with it the lock, alive until the kill. The child leaves with _exit so
    // that it does not run the fixture's cleanup or the rest of the tests.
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
  // kill only sends the signal. Once waitpid returns, the child has ended and its descriptors are
  // closed, so the next listing cannot still find the lock held.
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
  // In the first row the process ends after 200 ms of 2000, so the start goes on and times out on
  // the missing image. In the second it would end after 1500 ms but the start has only 300. In the
  // third the last report is RUNNING, so there is no wait at all.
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
    // No dispatcher runs here, so the reports are written by hand. RUNNING comes first in all
    // rows, which means only the last line tells them apart.
    std::ofstream(ServiceFilePath(u"velmora", ".status"), std::ios::trunc)
        << SERVICE_RUNNING << " 0 0 0 0\n" << c.last_report << " 0 0 0 0\n";
    // Lets go of the lock while StartService is busy on the test's thread. The references stay
    // valid because the thread is joined within the same round.
    std::thread ending([&process, &c] {
      std::this_thread::sleep_for(c.process_ends_after);
      process.reset();
    });
    EXPECT_EQ(StartService(u"velmora", c.timeout_ms), c.result);
    // Joined before `process` goes out of scope; after it the lock is free for the next row's
    // Register.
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
  // Refusals are counted instead of asserted: an ASSERT that returned early would destroy a thread
  // not yet joined, which ends the whole program.
  int refused = 0;
  // Each round takes the lock and frees it when `process` goes out of scope. With the other thread
  // looking all the time, a look that took a lock even briefly would be likely to refuse one of
  // the 300.
  for (int round = 0; round < 300; ++round) {
    std::unique_ptr<ServiceProcess> process;
    if (ServiceProcess::Register(u"velmora", process) != registry::ERROR_SUCCESS) ++refused;
  }
  done = true;
  looking.join();
  EXPECT_EQ(refused, 0);
}

using Kind = FailureAction::Kind;

// Covers the way through the registry text and back, then the choice of an action by failure
// number.
TEST_F(ServiceManagerTest, FailureActionsAreKeptAsSetAndTheLastServesEveryFailurePastTheEnd) {
  const std::vector<FailureAction> product = {{Kind::kRestart, 5000}, {Kind::kRestart, 5000}, {Kind::kNone, 5000}};
  ASSERT_EQ(SetFailureActions(u"velmora", 3600, product), registry::ERROR_SUCCESS);
  uint32_t period = 0;
  std::vector<FailureAction> actions;
  ASSERT_EQ(QueryFailureActions(u"velmora", period, actions), registry::ERROR_SUCCESS);
  EXPECT_EQ(period, 3600u);
  EXPECT_EQ(actions, product);
  EXPECT_EQ(QueryFailureActions(u"missing", period, actions), ERROR_SERVICE_DOES_NOT_EXIST);
  // This record exists but never had actions set, so the query succeeds and also empties the list
  // left by the earlier call.
  ASSERT_EQ(QueryFailureActions(u"nodrak", period, actions), registry::ERROR_SUCCESS);
  EXPECT_TRUE(actions.empty()) << "a record without actions";

  const FailureAction restart{Kind::kRestart, 100};
  const FailureAction none{Kind::kNone, 100};
  // Failure 4 of three actions gives min(4, 3) - 1 = 2, the third one. Failure 7 of two gives
  // min(7, 2) - 1 = 1, the second.
  const struct {
    const char* what;
    std::vector<FailureAction> actions;
    uint32_t failure;
    std::optional<FailureAction> action;
  } cases[] = {
      {"the first failure takes the first action", product, 1, product[0]},
      {"the third, the third", product, 3, product[2]},
      {"past a list ending in none, none", product, 4, product[2]},
      {"past a list ending in restart, restart", {none, restart}, 7, restart},
      {"no list, no action", {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ActionForFailure(c.actions, c.failure), c.action);
  }
}

using namespace std::chrono_literals;
using velmora::test::WaitUntil;

// "/proc/<pid>/stat": "pid (name) state parent ...".
std::optional<std::pair<char, pid_t>> StateAndParent(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name may itself hold spaces and parentheses, so the fields are counted from the last ')'.
  const size_t end_of_name = text.rfind(')');
  // This is also the way out for a process that is gone: its file does not open and the text stays
  // empty.
  if (end_of_name == std::string::npos) return std::nullopt;
  char state = 0;
  pid_t parent = 0;
  if (std::sscanf(text.c_str() + end_of_name + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return std::make_pair(state, parent);
}

// Gone, or a zombie its reaper has yet to collect.
bool HasEnded(pid_t process) {
  const auto state = StateAndParent(process);
  return !state || state->first == 'Z';
}

// Gives 0 both when the probe is not installed and when it does not run.
uint32_t ProbeProcess() {
  std::vector<ServiceStatusProcess> services;
  EnumServices(services);
  const ServiceStatusProcess* probe = Find(services, u"probe");
  return probe ? probe->process_id : 0;
}

// The status is dropped, so callers check for an empty history before they use its last entry.
std::vector<ServiceStatus> ProbeHistory() {
  std::vector<ServiceStatus> history;
  QueryStatusHistory(u"probe", history);
  return history;
}

// The service "probe" (ProbeService.cpp) started by the manager, with
// failure actions of short delays.
class FailureActionsTest : public ::testing::Test {
 protected:
  // The delay before a restart; KillAndSeeWhatFollows checks that no restart comes sooner.
  static constexpr uint32_t kDelayMs = 300;

  void SetUp() override { Install(); }

  // Nothing of the probe outlives the test.
  void TearDown() override { StopForGood(); }

  // Installs the probe anew, so that its failures count from none.
  void Install() {
    // The first call finds no probe to delete, so the result is ignored. The delete is needed
    // because it, unlike an install, drops the failure count.
    DeleteService(u"probe");
    ASSERT_EQ(InstallService({u"probe", u"Probe", text::Utf8ToUtf16(PROBE_SERVICE)}), registry::ERROR_SUCCESS);
  }

  // The probe's process, running, and its watcher.
  struct Run {
    uint32_t process = 0;
    pid_t watcher = 0;
  };

  // StartService returns success only once the probe has reported RUNNING, so its process can be
  // looked up right away. The failures are EXPECTs because an ASSERT cannot leave a function that
  // returns a value; callers see a watcher of 0 instead.
  Run Started() {
    Run run;
    EXPECT_EQ(StartService(u"probe"), registry::ERROR_SUCCESS);
    run.process = ProbeProcess();
    const auto state = StateAndParent(static_cast<pid_t>(run.process));
    EXPECT_TRUE(run.process != 0 && state);
    // The watcher starts the service's process, so it is that process's parent.
    if (state) run.watcher = state->second;
    return run;
  }

  // Polled after a kill. An id of 0 means that no process holds the lock, as during the delay, and
  // the killed id means that the old one has not let go yet. A new id counts only with RUNNING as
  // the last status.
  static bool Restarted(uint32_t killed, Run& next) {
    const std::vector<ServiceStatus> history = ProbeHistory();
    next.process = ProbeProcess();
    if (next.process == 0 || next.process == killed || history.empty() || history.back().state != SERVICE_RUNNING) {
      return false;
    }
    const auto state = StateAndParent(static_cast<pid_t>(next.process));
    next.watcher = state ? state->second : 0;
    return true;
  }

  // Kills the probe's process as a crash does; the run the manager started
  // after it, or none once the watcher ended without one.
  std::optional<Run> KillAndSeeWhatFollows(const Run& run) {
    // Taken before the kill, so the measured time is never shorter than the time since the
    // failure.
    const auto killed = std::chrono::steady_clock::now();
    // SIGKILL leaves the probe no chance to report STOPPED, which is what makes this a failure and
    // not a planned end.
    kill(static_cast<pid_t>(run.process), SIGKILL);
    Run next;
    bool restarted = false;
    // Ends on either outcome, a new run or the end of the watcher. The 60 seconds only limit the
    // wait.
    WaitUntil([&] { return (restarted = Restarted(run.process, next)) || HasEnded(run.watcher); }, 60s);
    if (!restarted) {
      EXPECT_TRUE(HasEnded(run.watcher)) << "the watch neither restarted the service nor ended";
      return std::nullopt;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(kDelayMs)) << "before its delay";
    EXPECT_EQ(next.watcher, run.watcher) << "the same watch goes on";
    // HasEnded would not do here, as it also accepts a zombie. StateAndParent gives nothing only
    // once the watcher has collected the process.
    EXPECT_FALSE(StateAndParent(static_cast<pid_t>(run.process))) << "the killed process is reaped";
    return next;
  }

  void StopForGood() {
    const uint32_t process = ProbeProcess();
    if (process == 0) return;
    // Looked up before the stop, because the watcher can no longer be found through a process that
    // has gone.
    const auto state = StateAndParent(static_cast<pid_t>(process));
    ServiceStatus status;
    EXPECT_EQ(ControlService(u"probe", SERVICE_CONTROL_STOP, status), registry::ERROR_SUCCESS);
    if (state) {
      // Waits for the watcher as well, so that it does not run on into the next case or past the
      // life of the machine root.
      EXPECT_TRUE(WaitUntil([&] { return HasEnded(state->second); }, 30s)) << "the watch ends";
    }
  }

  velmora::test::ScopedMachineRoot machine_;
};

// Kills the probe once for each entry of `restarted`. With {restart, restart, none} the first two
// kills bring a new process under the same watcher; the third takes none, so the watcher ends and
// no process is left.
TEST_F(FailureActionsTest, AKilledServiceIsRestartedAsItsActionsSayForEachFailure) {
  const FailureAction restart{Kind::kRestart, kDelayMs};
  const FailureAction none{Kind::kNone, kDelayMs};
  const struct {
    const char* what;
    std::vector<FailureAction> actions;
    std::vector<bool> restarted;  // after each kill
  } cases[] = {
      {"restart twice, then none (the service's own list)", {restart, restart, none}, {true, true, false}},
      {"the last restart serves every later failure", {restart}, {true, true, true}},
      {"no actions", {}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a new install the failures of the row before would count on, and the first kill
    // would not be failure 1.
    Install();
    ASSERT_EQ(SetFailureActions(u"probe", 3600, c.actions), registry::ERROR_SUCCESS);
    Run run = Started();
    ASSERT_NE(run.watcher, 0);
    for (size_t failure = 0; failure < c.restarted.size(); ++failure) {
      SCOPED_TRACE("failure " + std::to_string(failure + 1));
      const std::optional<Run> next = KillAndSeeWhatFollows(run);
      ASSERT_EQ(next.has_value(), c.restarted[failure]);
      if (!next) {
        EXPECT_EQ(ProbeProcess(), 0u);
        break;
      }
      // A service brought back by its watcher is as running as one started by hand, so a further
      // start is refused.
      EXPECT_EQ(StartService(u"probe", 5000), ERROR_SERVICE_ALREADY_RUNNING);
      // The next kill must hit the new process, not the one already gone.
      run = *next;
    }
    // Needed for the row in which each kill is followed by a restart, as its probe is still
    // running here.
    StopForGood();
  }
}

TEST_F(FailureActionsTest, AServiceThatReportedStoppedIsNotRestarted) {
  // With a restart set for every failure, a planned stop taken for a failure would show as a new
  // run.
  ASSERT_EQ(SetFailureActions(u"probe", 3600, {{Kind::kRestart, kDelayMs}}), registry::ERROR_SUCCESS);
  const struct {
    const char* what;
    uint32_t control;
  } cases[] = {{"stopped through the manager", SERVICE_CONTROL_STOP}, {"stopped by itself", 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Run run = Started();
    ServiceStatus status;
    ASSERT_EQ(ControlService(u"probe", c.control, status), registry::ERROR_SUCCESS);
    // Waiting for the watcher first makes the checks below final, since a watcher that has ended
    // can start nothing more.
    EXPECT_TRUE(WaitUntil([&] { return HasEnded(run.watcher); }, 30s)) << "the watch ends";
    EXPECT_EQ(ProbeProcess(), 0u);
    ASSERT_FALSE(ProbeHistory().empty());
    EXPECT_EQ(ProbeHistory().back().state, SERVICE_STOPPED) << "and no new run began";
  }
}

// During the delay: the service deleted, its machine gone, or started by
// hand (that start's watch takes over).
TEST_F(FailureActionsTest, NothingRestartsAServiceThatWentOrWasStartedDuringItsDelay) {
  const std::string root = machine_.path();
  const std::string away = root + ".away";
  const struct {
    const char* what;
    std::function<void()> meanwhile;
    std::function<void()> after;
  } cases[] = {
      {"deleted", [] { EXPECT_EQ(DeleteService(u"probe"), registry::ERROR_SUCCESS); }, [] {}},
      {"machine root gone", [&] { std::filesystem::rename(root, away); }, [&] { std::filesystem::rename(away, root); }},
      {"started by hand", [] { EXPECT_EQ(StartService(u"probe"), registry::ERROR_SUCCESS); }, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Install();
    // The delay is longer than kDelayMs so that `meanwhile` has time to run before it is over.
    ASSERT_EQ(SetFailureActions(u"probe", 3600, {{Kind::kRestart, 2000}}), registry::ERROR_SUCCESS);
    const Run run = Started();
    kill(static_cast<pid_t>(run.process), SIGKILL);
    // The lock is free only once the killed process has gone. A start by hand before that would be
    // refused as already running.
    ASSERT_TRUE(WaitUntil([&] { return ProbeProcess() == 0; }, 30s));
    c.meanwhile();
    // This is 0 in the first two rows and the id of the new process in the third, so one
    // comparison below serves them all.
    const uint32_t by_hand = ProbeProcess();
    EXPECT_TRUE(WaitUntil([&] { return HasEnded(run.watcher); }, 30s)) << "the watch ends";
    // Puts a renamed machine root back before the probe's state and history are read again.
    c.after();
    EXPECT_EQ(ProbeProcess(), by_hand) << "no start but the one by hand";
    if (by_hand) {
      EXPECT_EQ(StartService(u"probe", 5000), ERROR_SERVICE_ALREADY_RUNNING);
      // Ends the run started by hand, so the next row can install the probe anew.
      StopForGood();
    } else {
      EXPECT_FALSE(ProbeHistory().empty()) << "no new run began";
    }
  }
}

TEST_F(FailureActionsTest, TheFailureCountStartsAgainOnceTheResetPeriodRanOut) {
  constexpr uint32_t kResetPeriodSeconds = 6;
  // The two actions make the count visible: failure 1 restarts the probe and failure 2 does not,
  // so a later restart means that counting began again.
  ASSERT_EQ(SetFailureActions(u"probe", kResetPeriodSeconds, {{Kind::kRestart, kDelayMs}, {Kind::kNone, 0}}),
            registry::ERROR_SUCCESS);
  const auto first_failure = std::chrono::steady_clock::now();
  const std::optional<Run> restarted = KillAndSeeWhatFollows(Started());
  ASSERT_TRUE(restarted) << "the first failure restarts it";
  ASSERT_FALSE(KillAndSeeWhatFollows(*restarted)) << "the second within the period does not";
  // Both failures have to fall within the six seconds, or the second could count as the first of a
  // new period.
  ASSERT_LT(std::chrono::steady_clock::now() - first_failure, std::chrono::seconds(kResetPeriodSeconds))
      << "the machine took the whole period for one restart";

  // Sleeps until 6.5 seconds after the time noted above, half a second past the length of the
  // period.
  std::this_thread::sleep_until(first_failure + std::chrono::seconds(kResetPeriodSeconds) + 500ms);
  EXPECT_TRUE(KillAndSeeWhatFollows(Started())) << "a failure after the period is the first again";
}

// The watcher and the service outlive their starter: they keep none of its
// descriptors, or a reader of its output would wait for them.
TEST_F(FailureActionsTest, TheWatchKeepsNoneOfItsStartersDescriptors) {
  int output[2];
  // pipe sets no close-on-exec flag, so a process started from here inherits both ends unless the
  // start closes them.
  ASSERT_EQ(pipe(output), 0);
  const Run run = Started();
  // With the test's own write end closed, the reader sees the end of the output only if neither
  // the watcher nor the probe holds a copy.
  close(output[1]);
  pollfd entry{output[0], POLLIN, 0};
  // poll reports a pipe without writers through POLLHUP, even though only POLLIN is asked for. If
  // a writer were left, it would return 0 after five seconds, where a bare read would block.
  EXPECT_EQ(poll(&entry, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(read(output[0], &byte, 1), 0) << "the end of the output";
  close(output[0]);
  // Shows that the output ended while the watcher was still running, not because it had exited.
  EXPECT_FALSE(HasEnded(run.watcher));
}

}  // namespace
}  // namespace platform::service
