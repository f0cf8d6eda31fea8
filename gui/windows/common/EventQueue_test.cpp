// The event queue's debouncing and deduplication, timed by a clock the test
// moves by hand.
#include <gtest/gtest.h>

#include <atomic>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Net/testing/LoopbackPair.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllEvents.h"
#include "gui/windows/common/DllModel.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace tarvo::control {
namespace {

std::atomic<int> fired{0};
void CountFire() { ++fired; }

// A callback that takes itself away, as a client that stops listening does.
CDllController* self_clearing = nullptr;
std::atomic<bool> cleared{false};
void ClearItself() {
  self_clearing->SetEventCallback(nullptr);
  cleared = true;
}

class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No service: the link only runs its loop, and its timer waits on the
    // test's clock.
    Core::Config::SetUtf8("gui_port", std::to_string(Net::Testing::FreeLoopbackPort()));
    controller_->SetClock(clock_);
    controller_->SetModel(model_);
    controller_->EnableEventCallback(true);
    controller_->SetEventCallback(&CountFire);
    controller_->Start();
    // The failed first connection made a status event: take it.
    clock_->Advance(10);
    controller_->GetEvents(-1);
    fired = 0;
  }
  void TearDown() override {
    if (controller_) controller_->Stop();
  }

  Json::Value Events(int maximum = -1) {
    Json::Value events(Json::arrayValue);
    const std::string text = controller_->GetEvents(maximum);
    if (!text.empty()) {
      EXPECT_EQ(Core::JsonText::Read(text, events), Core::JsonText::ReadResult::kRead);
    }
    return events;
  }

  velmora::test::ScopedMachineRoot machine_;
  std::shared_ptr<velmora::test::ManualClock> clock_ = std::make_shared<velmora::test::ManualClock>();
  std::shared_ptr<CDllModel> model_ = std::make_shared<CDllModel>();
  std::shared_ptr<CDllController> controller_ = std::make_shared<CDllController>();
};

TEST_F(EventQueueTest, ABurstFiresOnceTenMillisecondsAfterItsLastEvent) {
  controller_->OnModelNodeChanged("a");
  clock_->Advance(6);
  controller_->OnModelNodeChanged("b");  // moves the fire to 10 ms from now
  clock_->Advance(9);
  EXPECT_EQ(fired, 0);
  clock_->Advance(1);
  EXPECT_EQ(fired, 1);
  clock_->Advance(50);
  EXPECT_EQ(fired, 1) << "one call per burst";
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(EventQueueTest, AStreamIsMovedTenTimesAtMost) {
  // Twelve events at one instant: the tenth arming is the last one.
  for (int i = 0; i < 12; ++i) controller_->OnModelNodeChanged("n" + std::to_string(i));
  EXPECT_EQ(clock_->Pending().size(), 2u) << "the fire and the link's own timer";
  clock_->Advance(10);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(Events().size(), 12u);
  // A steady stream, an event every 5 ms: it still fires once the tenth
  // arming falls due, not only when the stream stops.
  for (int i = 0; i < 12 && fired == 1; ++i) {
    controller_->OnModelNodeChanged("s" + std::to_string(i));
    clock_->Advance(5);
  }
  EXPECT_EQ(fired, 2);
}

TEST_F(EventQueueTest, AStreamFiresTenMillisecondsAfterItsTenthEvent) {
  // An event every 5 ms: the tenth (at 45 ms) arms the fire for 55 ms, the
  // eleventh (at 50 ms) moves it no more.
  int pushed = 0;
  for (int i = 0; i < 20 && fired == 0; ++i) {
    controller_->OnModelNodeChanged("s" + std::to_string(i));
    ++pushed;
    clock_->Advance(5);
  }
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(pushed, 11) << "the fire came " << pushed * 5 << " ms after the first event, not 55";
}

TEST_F(EventQueueTest, ACallbackThatClearsItselfLeavesTheLoopRunning) {
  self_clearing = controller_.get();
  controller_->SetEventCallback(&ClearItself);
  controller_->OnModelNodeChanged("a");
  clock_->AdvanceAndPost(10);
  if (!velmora::test::WaitUntil([] { return cleared.load(); }, std::chrono::seconds(10))) {
    // The loop is stuck inside the callback: it can be neither stopped nor
    // joined, so the controller is left to the end of the process.
    new std::shared_ptr<CDllController>(std::move(controller_));
    FAIL() << "the callback never returned from clearing itself";
  }
  // The loop still runs what it is given.
  std::atomic<bool> ran{false};
  controller_->GetWorkLoop()->Post([&ran] { ran = true; });
  EXPECT_TRUE(velmora::test::WaitUntil([&ran] { return ran.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(EventQueueTest, AFullQueueDropsNewEventsUntilItIsRead) {
  auto& log = velmora::test::LogCapture::Get();
  const size_t full_before = log.Count("event queue full");
  const size_t bound = CDllController::kMaxQueuedEvents;
  for (size_t i = 0; i < bound + 3; ++i) controller_->OnModelNodeChanged(std::to_string(i));
  const Json::Value events = Events();
  ASSERT_EQ(events.size(), bound);
  EXPECT_EQ(events[0]["id_comp"].asString(), "0");
  EXPECT_EQ(events[static_cast<int>(bound - 1)]["id_comp"].asString(), std::to_string(bound - 1))
      << "the oldest are kept";
  EXPECT_EQ(log.Count("event queue full"), full_before + 1) << "one line per run of drops";
  controller_->OnModelNodeChanged("after");
  const Json::Value after = Events();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id_comp"].asString(), "after");
}

TEST_F(EventQueueTest, EqualWaitingEventsAreQueuedOnce) {
  controller_->OnModelStatusChanged();
  controller_->OnModelStatusChanged();
  controller_->OnModelNodeChanged("x");
  controller_->OnModelNodeChanged("x");
  controller_->OnModelNodeChanged("y");
  Json::Value status(Json::objectValue);
  status["id_connection"] = "c1";
  controller_->OnConnectionStatus(status);
  controller_->OnConnectionStatus(status);
  controller_->OnChatMessage(status);
  controller_->OnChatMessage(status);
  const Json::Value events = Events();
  std::string names;
  for (const Json::Value& event : events) names += event["event"].asString() + " ";
  EXPECT_EQ(names,
            "status_changed computer_changed computer_changed connection_status connection_status chat_message "
            "chat_message ");
  EXPECT_EQ(events[0]["status"]["pipe"].asString(), "disconnected");
  EXPECT_EQ(events[1]["comp_info"], Json::Value(Json::objectValue)) << "a node the model does not hold";
}

TEST_F(EventQueueTest, ALimitTakesTheOldestAndLeavesTheRest) {
  for (const char* id : {"1", "2", "3", "4", "5"}) controller_->OnModelNodeChanged(id);
  const Json::Value first = Events(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["id_comp"].asString(), "1");
  EXPECT_EQ(first[1]["id_comp"].asString(), "2");
  EXPECT_EQ(Events().size(), 3u);
  EXPECT_EQ(controller_->GetEvents(-1), "") << "an empty queue gives the empty text, not []";
}

TEST_F(EventQueueTest, DisabledEventsAreNotQueuedButStillNoticed) {
  controller_->EnableEventCallback(false);
  EXPECT_FALSE(controller_->PushEvent(std::make_shared<CDllEventStatus>()));
  controller_->PushEvent(std::make_shared<CDllEventComputer>("z"));
  clock_->Advance(10);
  EXPECT_EQ(fired, 1) << "a bare notice that something changed";
  clock_->Advance(50);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(controller_->GetEvents(-1), "");
}

TEST(EventQueueCallbackTest, ANullCallbackDisablesUnlessEnabledExplicitly) {
  auto controller = std::make_shared<CDllController>();
  controller->SetEventCallback(&CountFire);
  EXPECT_TRUE(controller->IsEventCallbackEnabled());
  controller->SetEventCallback(nullptr);
  EXPECT_FALSE(controller->IsEventCallbackEnabled());
  controller->EnableEventCallback(true);
  controller->SetEventCallback(nullptr);
  EXPECT_TRUE(controller->IsEventCallbackEnabled());
}

}  // namespace
}  // namespace tarvo::control
