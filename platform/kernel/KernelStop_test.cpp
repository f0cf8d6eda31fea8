// What a stopped kernel reports and what it leaves to the next kernel of
// the same process. Each case runs its kernels one after the other inside
// one test, so that it holds under ctest too, where every test case runs
// in a process of its own.

#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/Io.h"
#include "platform/kernel/IrpTracker.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Verifier.h"
#include "platform/kernel/Work.h"
#include "testing/ScopedMachineRoot.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ksim {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

class KernelStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    verifier::SetHandler([this](const Report& report) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(report);
    });
  }
  void TearDown() override { verifier::SetHandler(nullptr); }

  std::vector<Report> TakeReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(reports_);
  }

  velmora::test::ScopedMachineRoot machine_;
  std::mutex mutex_;
  std::vector<Report> reports_;
};

TEST_F(KernelStopTest, RetiredRequestsStayWithTheKernelThatRetiredThem) {
  {
    std::unique_ptr<Kernel> first = Kernel::Create(Kernel::Options{});
    ASSERT_NE(first, nullptr);
    io::FreeIrp(io::AllocateIrp(1, false));
    EXPECT_EQ(first->irps().quarantined(), 1u);
  }
  std::unique_ptr<Kernel> second = Kernel::Create(Kernel::Options{});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->irps().quarantined(), 0u);
  EXPECT_THAT(TakeReports(), ::testing::IsEmpty());
}

// A system thread that runs until the test lets it go; it holds its own
// share of what it uses, since it outlives the kernel that started it.
struct Blocked {
  std::promise<void> started;
  std::promise<void> finished;
  std::shared_future<void> release;
};

void BlockedRoutine(void* context) {
  std::unique_ptr<std::shared_ptr<Blocked>> owned(static_cast<std::shared_ptr<Blocked>*>(context));
  std::shared_ptr<Blocked> blocked = *owned;
  blocked->started.set_value();
  blocked->release.wait();
  blocked->finished.set_value();
}

TEST_F(KernelStopTest, SystemThreadsStillRunningAtTheStopAreReported) {
  std::promise<void> release;
  auto blocked = std::make_shared<Blocked>();
  blocked->release = release.get_future().share();
  std::future<void> started = blocked->started.get_future();
  std::future<void> finished = blocked->finished.get_future();
  {
    Kernel::Options options;
    options.thread_grace_ms = 50;
    std::unique_ptr<Kernel> kernel = Kernel::Create(options);
    ASSERT_NE(kernel, nullptr);
    Handle thread = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    // A thread left behind keeps its thread object: the stopped kernel can
    // no longer free it.
    __lsan::ScopedDisabler left_behind;
#endif
    ASSERT_EQ(ps::CreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, &BlockedRoutine,
                                     new std::shared_ptr<Blocked>(blocked)),
              status::kSuccess);
    zw::Close(thread);
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  EXPECT_THAT(TakeReports(),
              ElementsAre(Field(&Report::text, HasSubstr("1 system thread(s) still running"))));
  // The thread left behind ends on its own once let go.
  release.set_value();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace ksim
