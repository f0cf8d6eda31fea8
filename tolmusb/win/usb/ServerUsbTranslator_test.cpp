// The server translator's own rules: the restart cascade's steps in order
// for each outcome, the instance id read from the filter's registry path,
// and a restart that outlives its wait, which the translator still waits
// for before it goes.

#include "tolmusb/win/usb/ServerUsbTranslator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "platform/win32/DeviceIo.h"
#include "tolmusb/win/devices/WinDevice.h"
#include "testing/LogCapture.h"

namespace tarvo::USB {
namespace {

using velmora::test::LogCapture;

// Steps that answer from a script and note what was asked.
class ScriptedSteps : public ServerUsbTranslator::RestartSteps {
 public:
  // The defaults describe steps that all fail and find nothing, so a row states only what differs.
  bool cycle = false;
  std::vector<std::u16string> names;  // one per round; the last repeats
  bool restart_hub = false;
  std::u16string instance_id;
  bool restart_instance = false;
  std::vector<std::string> asked;

  // Each step notes its name before it answers, so `asked` holds the calls in their order and a
  // test can compare it whole.
  bool CycleUsbPort() override {
    asked.push_back("CycleUsbPort");
    return cycle;
  }
  std::u16string GetDevName() override {
    asked.push_back("GetDevName");
    // With no names scripted the answer is empty. While more than one is left the front one is
    // used up, so {A, B} answers A, then B, then B again.
    std::u16string name = names.empty() ? u"" : names.front();
    if (names.size() > 1) names.erase(names.begin());
    return name;
  }
  bool RestartHub(const std::u16string&) override {
    asked.push_back("RestartHub");
    return restart_hub;
  }
  std::u16string GetInstanceId() override {
    asked.push_back("GetInstanceId");
    return instance_id;
  }
  bool RestartOnInstanceId(const std::u16string&) override {
    asked.push_back("RestartOnInstanceId");
    return restart_instance;
  }
};

TEST(ServerUsbTranslatorTest, TheRestartCascadeTriesItsStepsInOrder) {
  // A round whose name and id both come back empty: neither RestartHub nor RestartOnInstanceId is
  // asked.
  const std::vector<std::string> round_without_id = {"CycleUsbPort", "GetDevName", "GetInstanceId"};
  struct Row {
    const char* what;
    ScriptedSteps steps;
    bool restarted;
    std::vector<std::string> asked;
  };
  auto steps = [](bool cycle, std::vector<std::u16string> names, bool hub, std::u16string id, bool instance) {
    ScriptedSteps s;
    s.cycle = cycle;
    s.names = std::move(names);
    s.restart_hub = hub;
    s.instance_id = std::move(id);
    s.restart_instance = instance;
    return s;
  };
  // Each row fixes the script, the result and the exact calls. In the last row the first name
  // fails to restart a hub and a second round follows; the second name fails too but ends the
  // cascade, so six calls are noted and not nine.
  std::vector<Row> rows = {
      {"the port cycles", steps(true, {}, false, u"", false), true, {"CycleUsbPort"}},
      {"the hub restarts", steps(false, {u"{36fc9e60}\\0001"}, true, u"", false), true,
       {"CycleUsbPort", "GetDevName", "RestartHub"}},
      {"the instance restarts", steps(false, {}, false, u"usb\\vid_fff0&pid_0001\\real0001", true), true,
       {"CycleUsbPort", "GetDevName", "GetInstanceId", "RestartOnInstanceId"}},
      {"the hub does not restart: no second round", steps(false, {u"{36fc9e60}\\0001"}, false, u"", false),
       false, {"CycleUsbPort", "GetDevName", "RestartHub"}},
      {"no name and no id: three rounds", steps(false, {}, false, u"", false), false, {}},
      {"a parameters key name: another round",
       steps(false, {u"Device Parameters", u"{36fc9e60}\\0001"}, false, u"", false), false,
       {"CycleUsbPort", "GetDevName", "RestartHub", "CycleUsbPort", "GetDevName", "RestartHub"}},
  };
  // The row at index 4 expects the same three calls three times, nine in all. It is found by
  // position, so a row put in before it needs this index changed.
  for (int i = 0; i < 3; ++i) {
    rows[4].asked.insert(rows[4].asked.end(), round_without_id.begin(), round_without_id.end());
  }
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this the steps logged for the row before would be matched as well.
    LogCapture::Get().Clear();
    EXPECT_EQ(ServerUsbTranslator::RunRestartSteps(row.steps, 1), row.restarted);
    EXPECT_EQ(row.steps.asked, row.asked);
    // Every step is logged under its name before it runs.
    EXPECT_EQ(LogCapture::Get().Matching({"CycleUsbPort", "GetDevName", "RestartHub", "GetInstanceId",
                                          "RestartOnInstanceId"}),
              row.asked);
  }
}

TEST(ServerUsbTranslatorTest, TheInstanceIdIsTheRegistryPathAfterEnumWithoutItsParametersKey) {
  struct Row {
    std::u16string path;
    std::u16string id;
  } rows[] = {
      {u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_FFF0&PID_0001\\REAL0001\\Device "
       u"Parameters",
       u"usb\\vid_fff0&pid_0001\\real0001"},
      {u"USB\\VID_FFF0&PID_0001\\7&1A2B\\Device Parameters", u"usb\\vid_fff0&pid_0001\\7&1a2b"},
      {u"", u""},
  };
  // Everything up to and including the Enum key is dropped; a path without one is taken from its
  // start. Both forms lose the parameters key and come out in lower case.
  for (const Row& row : rows) EXPECT_EQ(ServerUsbTranslator::InstanceIdOfKeyPath(row.path), row.id);
}

// A translator with a handle that is never used: its restarts run on the
// steps given.
class Unopened : public ServerUsbTranslator {
 public:
  explicit Unopened(ServerTimings timings)
      : ServerUsbTranslator(std::make_shared<WinDevice>(u"hub", 1), timings) {
    set_driver(reinterpret_cast<platform::win32::HANDLE>(uintptr_t{0x1000}));
  }
  // A derived destructor's body runs before the base's, so the base finds the invalid handle and
  // not the made-up 0x1000.
  ~Unopened() override { set_driver(platform::win32::INVALID_HANDLE_VALUE); }
};

// A restart that blocks until released, then reads its translator.
class SlowSteps : public ServerUsbTranslator::RestartSteps {
 public:
  explicit SlowSteps(ServerUsbTranslator* translator)
      : translator_(translator), released_(release.get_future().share()) {}
  bool CycleUsbPort() override {
    // Blocks in the first round only: once the promise is set the shared future stays ready, and
    // later rounds pass straight through.
    released_.wait();
    return false;
  }
  std::u16string GetDevName() override { return {}; }
  bool RestartHub(const std::u16string&) override { return false; }
  std::u16string GetInstanceId() override {
    // Reads the translator from the running restart, which is the access that needs it alive.
    asked += translator_->block_count() > 0 ? 1 : 0;
    return {};
  }
  bool RestartOnInstanceId(const std::u16string&) override { return false; }

  // Declared before `released_`, since members are initialised in declaration order and
  // `released_` takes its future from this promise.
  std::promise<void> release;
  std::atomic<int> asked{0};

 private:
  ServerUsbTranslator* translator_;
  std::shared_future<void> released_;
};

TEST(ServerUsbTranslatorTest, ARestartThatOutlivesItsWaitEndsBeforeTheTranslatorGoes) {
  ServerTimings timings;
  // The steps block until released, so the limit runs out whatever its size; a small one keeps the
  // test short.
  timings.restart_limit = 50;
  timings.after_failed_restart = 1;
  auto translator = std::make_unique<Unopened>(timings);
  // The test keeps its own share of the steps, so the promise and the count outlast the
  // translator.
  auto steps = std::make_shared<SlowSteps>(translator.get());
  translator->SetRestartSteps(steps);
  LogCapture::Get().Clear();
  EXPECT_FALSE(translator->RestartDevice());
  EXPECT_TRUE(LogCapture::Get().Contains("RestartDevice", "timed out."));
  // Destroyed on another thread, because the destructor blocks and this thread has to release the
  // steps. The check below is an EXPECT, so a failure still goes on to the release; leaving early
  // would hang in the destructor of `gone`, which waits for its task.
  auto gone = std::async(std::launch::async, [&] { translator.reset(); });
  // The translator waits for the restart still running.
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  steps->release.set_value();
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Once released, the restart runs the three rounds of a cascade with no name and no id, and each
  // reads the translator once.
  EXPECT_EQ(steps->asked, 3);
}

}  // namespace
}  // namespace tarvo::USB
