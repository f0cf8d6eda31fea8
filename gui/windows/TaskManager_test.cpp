/*
 * Checks the two queues of the task manager from a test thread that is marked as the window
 * thread. Most tests queue tasks that write their names into one string, drain them with
 * ProcessTasks, and compare the string to see which ran and in what order. Other threads are
 * started to show what is queued rather than run in place, and each is joined before its tasks are
 * drained. The remaining checks cover the modal flag after nested loops and exceptions, and who
 * keeps the manager and its tasks alive.
 */
#include "gui/windows/TaskManager.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {
namespace {

class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::ui::MarkWindowThread(); }

  // The task appends its name when it runs, with a space before it unless the string is still
  // empty. N1 after M1 therefore gives "M1 N1". It holds the fixture by plain pointer, so it must
  // not outlive the test.
  CTaskManager::Task Record(std::string name) {
    return [this, name] { ran_ += (ran_.empty() ? "" : " ") + name; };
  }
  // True when the modal flag was clear (and leaves it clear).
  bool ModalFlagClear() {
    if (!manager_->TryBeginModal()) return false;
    manager_->EndModal();
    return true;
  }

  std::shared_ptr<CTaskManager> manager_ = std::make_shared<CTaskManager>();
  std::string ran_;
};

// The result tells whether the count was used up, not whether work is left. With one modal and one
// normal task, a count of 1 runs M1 and returns true while N1 still waits. With a modal window
// open and a count of 5, N1 runs, the normal queue is then empty, and the answer is false although
// M1 is still queued.
TEST_F(TaskManagerTest, ProcessTasksFollowsTheNormalAndModalRules) {
  struct Case {
    const char* name;
    int normal;
    int modal;
    bool modal_window_open;
    int count;
    const char* ran;
    bool result;
  } const kCases[] = {
      {"empty queues", 0, 0, false, 1, "", false},
      {"a waiting modal task goes first, alone", 1, 1, false, 1, "M1", true},
      {"the next pass runs the normal task", 1, 1, false, 2, "M1 N1", true},
      {"modal tasks wait while a modal window is open", 1, 1, true, 5, "N1", false},
      {"count zero runs nothing", 2, 0, false, 0, "", true},
      {"negative count runs nothing", 2, 0, false, -1, "", true},
      {"normal tasks in order", 3, 0, false, 3, "N1 N2 N3", true},
      {"stops when the normal queue runs dry", 2, 0, false, 5, "N1 N2", false},
      {"one modal task per pass, then dry", 0, 2, false, 5, "M1 M2", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new manager for each row, because rows such as the zero count leave tasks queued.
    manager_ = std::make_shared<CTaskManager>();
    ran_.clear();
    for (int i = 1; i <= c.normal; ++i) manager_->Queue(Record("N" + std::to_string(i)));
    for (int i = 1; i <= c.modal; ++i) manager_->QueueModal(Record("M" + std::to_string(i)));
    if (c.modal_window_open) {
      ASSERT_TRUE(manager_->TryBeginModal());
    }
    EXPECT_EQ(manager_->ProcessTasks(c.count), c.result);
    EXPECT_EQ(ran_, c.ran);
    // Compared after the drain: the flag must stay set when the row set it, and be clear again
    // when only modal tasks had used it.
    EXPECT_EQ(ModalFlagClear(), !c.modal_window_open) << "the modal flag is back as it was";
  }
}

TEST_F(TaskManagerTest, ModalProtocol) {
  EXPECT_TRUE(manager_->TryBeginModal());
  EXPECT_FALSE(manager_->TryBeginModal()) << "a second modal window is refused";
  manager_->QueueModal(Record("M1"));
  EXPECT_FALSE(manager_->ProcessTasks(1));
  EXPECT_EQ(ran_, "");
  manager_->EndModal();
  EXPECT_TRUE(manager_->ProcessTasks(1));
  EXPECT_EQ(ran_, "M1");
}

// A dialog's own loop drains normal tasks through the timer while a modal
// task runs, but never starts a second modal task.
TEST_F(TaskManagerTest, NestedLoopInsideAModalTaskRunsOnlyNormalTasks) {
  manager_->QueueModal([this] {
    ran_ += "M1(";
    // M1 runs with the flag set, so this inner drain passes over M2, runs N1 and returns false at
    // the empty normal queue. N1 finds "M1(" already in the string and adds its space, which gives
    // "M1( N1)". M2 runs only in the later outer call.
    EXPECT_FALSE(manager_->ProcessTasks(10));
    ran_ += ")";
  });
  manager_->QueueModal(Record("M2"));
  manager_->Queue(Record("N1"));
  EXPECT_TRUE(manager_->ProcessTasks(1));
  EXPECT_EQ(ran_, "M1( N1)");
  EXPECT_FALSE(manager_->ProcessTasks(5));
  EXPECT_EQ(ran_, "M1( N1) M2");
}

TEST_F(TaskManagerTest, ThrowingModalTaskLeavesTheModalFlagClear) {
  manager_->QueueModal([] { throw std::runtime_error("task failed"); });
  manager_->QueueModal(Record("M2"));
  // The failed task was taken off the queue before it ran, so the next call goes on with M2 and
  // does not repeat it.
  EXPECT_THROW(manager_->ProcessTasks(1), std::runtime_error);
  EXPECT_TRUE(ModalFlagClear());
  EXPECT_TRUE(manager_->ProcessTasks(1));
  EXPECT_EQ(ran_, "M2");
}

TEST_F(TaskManagerTest, RunOrQueueRunsAtOnceOnlyOnTheWindowThread) {
  manager_->Queue(Record("queued"));
  EXPECT_TRUE(manager_->RunOrQueue(Record("here")));
  EXPECT_EQ(ran_, "here") << "ahead of what was queued";
  std::u16string got;
  EXPECT_TRUE(manager_->RunOrQueueWithString([&](const std::u16string& s) { got = s; }, u"text"));
  EXPECT_EQ(got, u"text");

  // Starts as true, so that the false expected below must have been written by the thread.
  bool elsewhere_result = true;
  std::thread([&] {
    elsewhere_result = manager_->RunOrQueue(Record("there"));
    std::u16string temporary = u"copied";
    manager_->RunOrQueueWithString([&](const std::u16string& s) { got = s; }, temporary);
    // Changed while the task is still queued; a task that kept a reference instead of a copy would
    // not deliver "copied".
    temporary = u"changed later";
  }).join();
  EXPECT_FALSE(elsewhere_result);
  EXPECT_EQ(ran_, "here");
  // Three tasks wait here: "queued", "there" and the string task. The count of 5 is not used up,
  // hence false.
  EXPECT_FALSE(manager_->ProcessTasks(5));
  EXPECT_EQ(ran_, "here queued there");
  EXPECT_EQ(got, u"copied");
}

TEST_F(TaskManagerTest, WrapperKeepsTheManagerAlive) {
  auto wrapped = manager_->WrapForGuiThread(Record("late"));
  auto wrapped_string = manager_->WrapForGuiThreadWithString([this](const std::u16string& s) {
    ran_ += std::string(s.begin(), s.end());
  });
  std::weak_ptr<CTaskManager> weak = manager_;
  // Drops the fixture's own pointer, so from here the two wrappers alone keep the manager alive
  // until weak.lock() below.
  manager_.reset();
  std::thread([&] {
    wrapped();
    wrapped_string(u" +s");
  }).join();
  auto manager = weak.lock();
  ASSERT_TRUE(manager) << "the wrappers hold the manager";
  EXPECT_FALSE(manager->ProcessTasks(5));
  EXPECT_EQ(ran_, "late +s");
  wrapped();  // on the window thread: runs at once
  EXPECT_EQ(ran_, "late +s late");
}

TEST_F(TaskManagerTest, TasksFromSeveralThreadsKeepTheirOrder) {
  constexpr int kEach = 300;
  std::vector<int> first, second;
  auto producer = [this](std::vector<int>& out) {
    for (int i = 0; i < kEach; ++i) manager_->Queue([&out, i] { out.push_back(i); });
  };
  std::thread a(producer, std::ref(first));
  std::thread b(producer, std::ref(second));
  a.join();
  b.join();
  // Exactly 600 tasks wait, so the count runs out together with the queue and the result is true;
  // the next call finds nothing and returns false. The order is checked within each producer
  // alone, since the two may interleave in any way. The tasks fill the vectors on the test thread,
  // so the vectors need no lock.
  EXPECT_TRUE(manager_->ProcessTasks(2 * kEach));
  EXPECT_FALSE(manager_->ProcessTasks(1));
  ASSERT_EQ(first.size(), static_cast<size_t>(kEach));
  ASSERT_EQ(second.size(), static_cast<size_t>(kEach));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(first[i], i);
    EXPECT_EQ(second[i], i);
  }
}

TEST_F(TaskManagerTest, QueuedTasksAreDestroyedUnrunWithTheManager) {
  auto held = std::make_shared<int>(1);
  manager_->Queue([held, this] { ran_ = "ran"; });
  manager_->QueueModal([held, this] { ran_ = "ran"; });
  // One owner here and one in each queued task make 3. The count falls back to 1 only if the
  // manager's end destroys the tasks of both queues.
  EXPECT_EQ(held.use_count(), 3);
  manager_.reset();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(ran_, "");
}

}  // namespace
}  // namespace tarvo::gui
