// The kernel stand-in driving a real (toy) control driver the way the
// service drives ours: user process, device I/O control, cancel, death, and
// the verifier catching what a driver gets wrong.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/InProcessLink.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/testing/ToyControlDriver.h"
#include "testing/WaitUntil.h"

namespace ksim {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr auto kCompletionTimeout = std::chrono::seconds(20);

class ToyControlDriverTest : public testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    image_ = LoadDriver("ksimtoy", &toy::DriverEntry);
    ASSERT_NE(image_, nullptr);
    process_ = NewUserProcess("service");
    ASSERT_EQ(process_->Open("\\\\.\\KsimToy", &handle_), status::kSuccess);
    toy::ClearJournal();
  }

  // The majors (and cancel marks) the driver saw, in order.
  std::vector<uint32_t> JournalMajors() {
    std::vector<uint32_t> majors;
    for (int i = 0; i < toy::JournalSize(); ++i) {
      toy::JournalEntry entry = toy::JournalAt(i);
      majors.push_back(entry.code == toy::kJournalCancel ? toy::kJournalCancel : entry.major);
    }
    return majors;
  }

  Image* image_ = nullptr;
  std::shared_ptr<UserProcess> process_;
  Handle handle_ = nullptr;
};

std::vector<uint8_t> SumInput(uint32_t count, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> input(4);
  memcpy(input.data(), &count, 4);
  input.insert(input.end(), bytes.begin(), bytes.end());
  return input;
}

std::vector<uint8_t> U32Bytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  memcpy(bytes.data(), &value, 4);
  return bytes;
}

TEST_F(ToyControlDriverTest, SynchronousControlCases) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t output_length;
    NtStatus status;
    uint64_t information;
    std::vector<uint8_t> output;  // the whole caller buffer afterwards (pre-filled with 0xEE)
  } cases[] = {
      // Only `information` bytes come back; the rest of the caller's buffer is untouched.
      {"buffered copy-back", toy::kIoctlTransform, {0x00, 0x5A, 0xFF}, 5, status::kSuccess, 3,
       {0x5A, 0x00, 0xA5, 0xEE, 0xEE}},
      // An error status copies nothing back.
      {"buffered error copies nothing", toy::kIoctlTransform, {1, 2, 3}, 2,
       status::kBufferTooSmall, 0, {0xEE, 0xEE}},
      {"neither within the input", toy::kIoctlSumNeither, SumInput(3, {1, 2, 3}), 4,
       status::kSuccess, 4, U32Bytes(6)},
      // The driver trusts the count and reads past the caller's bytes: the
      // guard page behind them turns that into an exception it catches.
      {"neither over-read caught", toy::kIoctlSumNeither, SumInput(9000, {1, 2, 3}), 4,
       status::kAccessViolation, 0, {0xEE, 0xEE, 0xEE, 0xEE}},
      // Direct output: the caller's whole buffer goes through the shadow.
      {"out-direct fill", toy::kIoctlFillDirect, U32Bytes(2), 4, status::kSuccess, 2,
       {0xA5, 0xA5, 0xEE, 0xEE}},
      {"unknown code", toy::Code(0x8FF, IoctlMethod::kBuffered), {}, 0,
       status::kInvalidDeviceRequest, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> output(c.output_length, 0xEE);
    uint64_t information = 0xBAD;
    NtStatus result = process_->DeviceIoControl(
        handle_, c.code, c.input.data(), static_cast<uint32_t>(c.input.size()), output.data(),
        c.output_length, &information, nullptr);
    EXPECT_EQ(result, c.status);
    EXPECT_EQ(information, c.information);
    EXPECT_THAT(output, ElementsAreArray(c.output));
  }
}

TEST_F(ToyControlDriverTest, PendingRequestFlows) {
  enum class Ending { kCancelIoEx, kKillProcess, kCloseHandle };
  struct Case {
    const char* name;
    uint32_t code;
    Ending ending;
    std::vector<uint32_t> journal;  // after the control request itself
    uint8_t cancel_irql;            // checked when the journal shows a cancel
  } cases[] = {
      {"CancelIoEx runs the cancel routine at DISPATCH", toy::kIoctlPend, Ending::kCancelIoEx,
       {toy::kJournalCancel}, kDispatchLevel},
      // Death cancels first, then closes: CLEANUP, then CLOSE.
      {"death cancels then cleans up and closes", toy::kIoctlPend, Ending::kKillProcess,
       {toy::kJournalCancel, MajorFunction::kCleanup, MajorFunction::kClose}, kDispatchLevel},
      // Nothing to cancel: CLEANUP finishes the request, and CLOSE waits for it.
      {"death with an uncancellable request", toy::kIoctlPendUntilCleanup, Ending::kKillProcess,
       {MajorFunction::kCleanup, MajorFunction::kClose}, 0},
      {"close with an uncancellable request", toy::kIoctlPendUntilCleanup, Ending::kCloseHandle,
       {MajorFunction::kCleanup, MajorFunction::kClose}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = NewUserProcess(c.name);
    Handle handle = nullptr;
    ASSERT_EQ(process->Open("\\\\.\\KsimToy", &handle), status::kSuccess);
    toy::ClearJournal();
    Overlapped overlapped;
    uint8_t output[4] = {};
    ASSERT_EQ(process->DeviceIoControl(handle, c.code, nullptr, 0, output, sizeof(output),
                                       nullptr, &overlapped),
              status::kPending);
    EXPECT_FALSE(overlapped.done());
    switch (c.ending) {
      case Ending::kCancelIoEx:
        EXPECT_TRUE(process->CancelIoEx(handle, &overlapped));
        ASSERT_TRUE(overlapped.Wait(kCompletionTimeout));
        EXPECT_EQ(overlapped.status(), status::kCancelled);
        EXPECT_EQ(process->Close(handle), status::kSuccess);
        break;
      case Ending::kKillProcess:
        process->Kill();
        // A dead process hears nothing more.
        EXPECT_FALSE(overlapped.done());
        break;
      case Ending::kCloseHandle:
        EXPECT_EQ(process->Close(handle), status::kSuccess);
        ASSERT_TRUE(overlapped.Wait(kCompletionTimeout));
        EXPECT_EQ(overlapped.status(), status::kCancelled);
        break;
    }
    kernel().Flush();
    std::vector<uint32_t> expected = {MajorFunction::kDeviceControl};
    expected.insert(expected.end(), c.journal.begin(), c.journal.end());
    if (c.ending == Ending::kCancelIoEx) {
      expected.push_back(MajorFunction::kCleanup);
      expected.push_back(MajorFunction::kClose);
    }
    EXPECT_THAT(JournalMajors(), ElementsAreArray(expected));
    for (int i = 0; i < toy::JournalSize(); ++i) {
      if (toy::JournalAt(i).code == toy::kJournalCancel) {
        EXPECT_EQ(toy::JournalAt(i).irql, c.cancel_irql);
      }
      if (toy::JournalAt(i).major == MajorFunction::kCleanup) {
        EXPECT_EQ(toy::JournalAt(i).count, c.journal[0] == toy::kJournalCancel ? 0 : 1);
      }
    }
  }
}

TEST_F(ToyControlDriverTest, VerifierCases) {
  struct Case {
    const char* name;
    uint32_t code;
    Check check;
    const char* text;
  } cases[] = {
      {"double completion", toy::kIoctlCompleteTwice, Check::kDoubleCompletion, "completed twice"},
      {"blocking wait at DISPATCH", toy::kIoctlWaitAtDispatch, Check::kBlockingWait, "IRQL 2"},
      {"spin lock not released", toy::kIoctlKeepSpinLock, Check::kSpinLock,
       "dispatch routine returned holding 1 spin lock"},
      {"pool freed with a live timer", toy::kIoctlFreeLiveTimer, Check::kPoolFreeLive,
       "waiting timer"},
      {"PENDING returned without the mark", toy::kIoctlPendUnmarked, Check::kDispatchResult,
       "without marking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_->DeviceIoControl(handle_, c.code, nullptr, 0, nullptr, 0, nullptr, nullptr);
    std::vector<Report> reports = TakeReports();
    ASSERT_THAT(ChecksOf(reports), ElementsAre(c.check));
    EXPECT_THAT(reports[0].text, HasSubstr(c.text));
  }
  // The kernel stays usable after every report.
  uint8_t input[1] = {1};
  uint8_t output[1] = {};
  EXPECT_EQ(process_->DeviceIoControl(handle_, toy::kIoctlTransform, input, 1, output, 1, nullptr,
                                      nullptr),
            status::kSuccess);
}

TEST_F(ToyControlDriverTest, LeakedPoolTagNamedAtUnload) {
  ASSERT_EQ(process_->DeviceIoControl(handle_, toy::kIoctlLeakPool, nullptr, 0, nullptr, 0,
                                      nullptr, nullptr),
            status::kSuccess);
  ASSERT_EQ(process_->Close(handle_), status::kSuccess);
  UnloadDriver(image_);
  std::vector<Report> reports = TakeReports();
  ASSERT_THAT(ChecksOf(reports), ElementsAre(Check::kLeak));
  EXPECT_THAT(reports[0].text, HasSubstr("ksimtoy"));
  EXPECT_THAT(reports[0].text, HasSubstr("'Leak'"));
  EXPECT_THAT(reports[0].text, HasSubstr("1 block(s), 48 bytes"));
}

// Requests that end at once, from several threads of one program: each
// call still looks at its own request after the driver finished it, while
// another thread's next request drops the finished ones.
TEST_F(ToyControlDriverTest, RequestsEndingAtOnceFromThreadsOfOneLink) {
  InProcessLink link(NewUserProcess("threads"));
  uintptr_t handle = 0;
  ASSERT_EQ(link.Open(u"\\\\.\\KsimToy", &handle), 0u);
  constexpr int kThreads = 4;
  constexpr int kRequests = 300;
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        uint8_t input[1] = {1};
        uint8_t output[1] = {};
        const bool pending = link.DeviceIoControl(handle, toy::kIoctlTransform, input, 1, output, 1, nullptr,
                                                  [&](uint32_t status, uint64_t) {
                                                    if (status == 0) ++completed;
                                                  });
        EXPECT_FALSE(pending);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(completed, kThreads * kRequests);
  EXPECT_EQ(link.Close(handle), 0u);
}

// A program's thread may close a handle while another still sends device
// controls on it: each control reaches the driver before the file's CLOSE or
// is refused as sent on a closed handle; none comes after the CLOSE or finds
// the file freed.
TEST_F(ToyControlDriverTest, AHandleClosedWhileControlsAreSentOnItTakesNoneAfterItsClose) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Handle handle = nullptr;
    ASSERT_EQ(process_->Open("\\\\.\\KsimToy", &handle), status::kSuccess);
    toy::ClearJournal();
    std::atomic<bool> closed{false};
    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    // At most this many before the close, so that the driver's journal
    // holds them all with the CLEANUP and CLOSE that follow.
    constexpr int kMostBefore = 40;
    std::thread sender([&] {
      // Some more after the close: those are refused.
      for (int after = 0; after < 3;) {
        if (closed.load()) {
          ++after;
        } else if (sent.load() >= kMostBefore) {
          std::this_thread::yield();
          continue;
        }
        uint8_t input[1] = {1};
        uint8_t output[1] = {};
        uint64_t information = 0;
        const NtStatus result =
            process_->DeviceIoControl(handle, toy::kIoctlTransform, input, 1, output, 1, &information, nullptr);
        if (result == status::kInvalidHandle) ++refused;
        ++sent;
      }
    });
    // Closed after a different number of controls each round, while more
    // are being sent.
    ASSERT_TRUE(velmora::test::WaitUntil([&] { return sent.load() >= round % 20; }, std::chrono::seconds(10)));
    ASSERT_EQ(process_->Close(handle), status::kSuccess);
    closed = true;
    sender.join();
    EXPECT_GE(refused.load(), 3);
    // CLOSE goes out from a worker when a control was still under way.
    auto closed_in = [&](const std::vector<uint32_t>& majors) {
      return std::find(majors.begin(), majors.end(), MajorFunction::kClose);
    };
    ASSERT_TRUE(velmora::test::WaitUntil(
        [&] {
          const std::vector<uint32_t> majors = JournalMajors();
          return closed_in(majors) != majors.end();
        },
        std::chrono::seconds(10)));
    const std::vector<uint32_t> majors = JournalMajors();
    const auto close = closed_in(majors);
    EXPECT_EQ(std::count(close, majors.end(), MajorFunction::kDeviceControl), 0) << "a control came after CLOSE";
  }
}

// A handle of an event is no file: a device control on it is refused.
TEST_F(ToyControlDriverTest, AControlOnAnEventsHandleIsRefused) {
  const Handle event = process_->CreateEvent(true, false);
  ASSERT_NE(event, nullptr);
  uint8_t output[1] = {};
  uint64_t information = 0;
  EXPECT_EQ(process_->DeviceIoControl(event, toy::kIoctlTransform, nullptr, 0, output, 1, &information, nullptr),
            status::kInvalidHandle);
  EXPECT_EQ(toy::JournalSize(), 0);
  EXPECT_EQ(process_->Close(event), status::kSuccess);
}

TEST_F(ToyControlDriverTest, OpenOfMissingDeviceFails) {
  Handle handle = nullptr;
  EXPECT_EQ(process_->Open("\\\\.\\NoSuchDevice", &handle), status::kObjectNameNotFound);
}

}  // namespace
}  // namespace ksim
