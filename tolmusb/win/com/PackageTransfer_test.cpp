/*
 * The tests drive the packet forming with a clock moved by hand, so intervals and pauses pass
 * without real waiting. RecordingTransfer takes the place of a protocol: its SendPacket stores
 * each packet as a string, and the tests compare these, and the bytes still buffered, with what
 * they sent. Its own lock_ guards the records, because a packet may arrive on another thread while
 * the test reads them. The last tests use CPacketScheduler directly.
 */
#include "tolmusb/win/com/PackageTransfer.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/ManualClock.h"
#include "testing/WaitUntil.h"

namespace tarvo {

struct CPacketSchedulerTestPeer {
  static void FireTimer(CPacketScheduler& scheduler) { CPacketScheduler::OnTimer(scheduler.state_); }
};

namespace {

using namespace std::chrono_literals;

// Keeps every packet with its flags.
class RecordingTransfer : public CPackageTransfer {
 public:
  explicit RecordingTransfer(std::shared_ptr<Core::Clock> clock) : CPackageTransfer(std::move(clock)) {}
  // The stop has to come before packets_ and lock_ are destroyed, since a timer's send uses both.
  ~RecordingTransfer() override { StopTransfer(); }

  std::vector<std::string> Packets() {
    std::lock_guard<std::mutex> hold(lock_);
    return packets_;
  }
  int LastFlags() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_flags_;
  }
  void Send(const std::string& bytes, int flags = 0) {
    Transfer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), flags);
  }

 protected:
  size_t SendPacket(const uint8_t* data, size_t count, int flags) override {
    std::lock_guard<std::mutex> hold(lock_);
    packets_.emplace_back(reinterpret_cast<const char*>(data), count);
    last_flags_ = flags;
    return count;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> packets_;
  int last_flags_ = -1;
};

class PackageTransferTest : public ::testing::Test {
 protected:
  std::shared_ptr<velmora::test::ManualClock> clock_ = std::make_shared<velmora::test::ManualClock>();
  RecordingTransfer transfer_{clock_};

  // The mode goes first: SetParam hands the time to the scheduler only in mode 2, which would
  // otherwise keep its default of 1100 ms.
  void Use(int mode, int parameter) {
    transfer_.SetMode(mode);
    transfer_.SetParam(parameter);
  }
};

TEST_F(PackageTransferTest, ModesFormPacketsAsTheyShould) {
  // `kept` is what Buffered returns after the last send. For the parameter 0x10D the low byte is
  // 0x0D, the '\r' in the data, so two packets leave and "z" waits.
  struct Case {
    const char* what;
    int mode, parameter;
    std::vector<std::string> sends;
    std::vector<std::string> packets;
    std::string kept;
  } cases[] = {
      {"0 sends every read at once", 0, 0, {"ab", "c"}, {"ab", "c"}, ""},
      {"2 without a time sends at once", 2, 0, {"ab"}, {"ab"}, ""},
      {"3 cuts fixed sizes and keeps the rest", 3, 4, {"0123456789"}, {"0123", "4567"}, "89"},
      {"3 joins the rest with the next read", 3, 4, {"012345", "67"}, {"0123", "4567"}, ""},
      {"4 sends up to each delimiter", 4, 13, {"ab\rc"}, {"ab\r"}, "c"},
      {"4 uses the low byte of the parameter", 4, 0x10D, {"x\ry\rz"}, {"x\r", "y\r"}, "z"},
      {"below 0 drops", -1, 0, {"ab"}, {}, ""},
      {"above 4 drops", 5, 0, {"ab"}, {}, ""},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    // A fresh transfer for each case keeps the bytes left in one buffer out of the next case.
    RecordingTransfer transfer(clock_);
    transfer.SetMode(one.mode);
    transfer.SetParam(one.parameter);
    for (const std::string& bytes : one.sends) transfer.Send(bytes);
    EXPECT_EQ(transfer.Packets(), one.packets);
    const std::vector<uint8_t> kept = transfer.Buffered();
    EXPECT_EQ(std::string(kept.begin(), kept.end()), one.kept);
  }
}

TEST_F(PackageTransferTest, FixedSizeBelowOneSendsAtOnceInsteadOfLoopingForEver) {
  for (int parameter : {0, -3}) {
    SCOPED_TRACE(parameter);
    RecordingTransfer transfer(clock_);
    transfer.SetMode(3);
    transfer.SetParam(parameter);
    std::thread sender([&] { transfer.Send("abc"); });
    const bool done = velmora::test::WaitUntil([&] { return transfer.Packets().size() == 1; }, 5s);
    sender.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(transfer.Packets(), std::vector<std::string>{"abc"});
  }
}

TEST_F(PackageTransferTest, TimedModeSendsWhatCameWithinTheIntervalAsOnePacket) {
  Use(2, 500);
  transfer_.Send("a", 1);
  clock_->Advance(200);
  transfer_.Send("b", 2);
  clock_->Advance(200);
  transfer_.Send("c", 3);
  EXPECT_TRUE(transfer_.Packets().empty());
  EXPECT_EQ(clock_->PendingDelays(), std::vector<uint64_t>{500}) << "one timer for the whole collection";
  // 200 + 200 + 100 makes the 500 ms counted from "a": later additions do not push the timer back.
  clock_->Advance(100);
  EXPECT_EQ(transfer_.Packets(), std::vector<std::string>{"abc"});
  EXPECT_EQ(transfer_.LastFlags(), 3) << "the flags of the last read";

  transfer_.Send("d");
  // The fired timer cleared its handle, so "d" started a new one with the full 500 ms: 499 are too
  // few and one more sends.
  clock_->Advance(499);
  EXPECT_EQ(transfer_.Packets().size(), 1u);
  clock_->Advance(1);
  EXPECT_EQ(transfer_.Packets(), (std::vector<std::string>{"abc", "d"}));
}

TEST_F(PackageTransferTest, PauseModeWaitsItsTimeAfterEachPacket) {
  Use(1, 300);
  std::thread sender([&] { transfer_.Send("a"); });
  EXPECT_EQ(clock_->WaitForSleep(1), 300);
  // The packet is recorded while the sender still sleeps, which shows that mode 1 sends before it
  // pauses. The sender gets out of Transfer, and join returns, once the clock has moved by the 300
  // ms.
  EXPECT_EQ(transfer_.Packets(), std::vector<std::string>{"a"});
  clock_->Advance(300);
  sender.join();
}

TEST_F(PackageTransferTest, LeavingTimedModeMovesTheCollectionInFrontOfTheBuffer) {
  Use(2, 500);
  transfer_.Send("ab");
  transfer_.SetMode(3);
  transfer_.SetParam(4);
  // SetMode took the bytes but left the timer waiting, and SetParam in mode 3 does not touch the
  // scheduler. The timer therefore still fires at 500 ms and returns on the empty collection.
  clock_->Advance(1000);
  EXPECT_TRUE(transfer_.Packets().empty()) << "the timer found nothing left";
  // "ab" and "cdef" make 6 bytes: one packet of 4 leaves and "ef" stays in the buffer.
  transfer_.Send("cdef");
  EXPECT_EQ(transfer_.Packets(), std::vector<std::string>{"abcd"});

  RecordingTransfer plain(clock_);
  plain.SetMode(2);
  plain.SetParam(500);
  plain.Send("xy");
  plain.SetMode(0);
  // Mode 0 sends the caller's bytes without looking at the buffer, so "z" goes out alone.
  plain.Send("z");
  EXPECT_EQ(plain.Packets(), std::vector<std::string>{"z"});
  const std::vector<uint8_t> kept = plain.Buffered();
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "xy") << "mode 0 leaves the moved bytes in the buffer";
}

TEST_F(PackageTransferTest, ANewIntervalDoesNotStrandCollectedBytes) {
  Use(2, 500);
  transfer_.Send("a");
  transfer_.SetParam(200);  // drops the waiting timer
  EXPECT_TRUE(clock_->Pending().empty());
  // This addition finds no timer and starts one of 200 ms, which takes the earlier "a" along.
  transfer_.Send("b");
  clock_->Advance(200);
  EXPECT_EQ(transfer_.Packets(), std::vector<std::string>{"ab"});
}

TEST(PacketSchedulerTest, StopDropsLaterBytesAndTheWaitingTimer) {
  auto clock = std::make_shared<velmora::test::ManualClock>();
  int sends = 0;
  CPacketScheduler scheduler([&](const uint8_t*, size_t, int) { ++sends; }, clock);
  const uint8_t byte = 1;
  scheduler.Add(&byte, 1, 0);
  EXPECT_TRUE(scheduler.TimerPending());
  scheduler.Stop();
  EXPECT_FALSE(scheduler.TimerPending());
  scheduler.Add(&byte, 1, 0);
  // No interval was set, so the default of 1100 ms holds. 5000 ms is well past it, and a timer
  // left by either addition would have fired.
  clock->Advance(5000);
  EXPECT_EQ(sends, 0);
}

#ifndef NDEBUG
// The collected bytes leave on the timer loop only: a timer fired from
// another thread is a fault the debug build stops at once.
TEST(PacketSchedulerDeathTest, ATimerOffTheTimerLoopAbortsNamingIt) {
  // This style runs the test binary anew for the child instead of only forking, which matters
  // because earlier tests may have left the timer loop's thread running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CPacketScheduler scheduler([](const uint8_t*, size_t, int) {}, std::make_shared<velmora::test::ManualClock>());
        CPacketSchedulerTestPeer::FireTimer(scheduler);
      },
      "CPacketScheduler::OnTimer.*runs outside its work loop 'com:timers'");
}
#endif

}  // namespace
}  // namespace tarvo
