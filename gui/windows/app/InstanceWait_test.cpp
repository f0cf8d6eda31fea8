// How often a start waits for the client that still runs.
#include "gui/windows/app/InstanceWait.h"

#include <gtest/gtest.h>

namespace tarvo::gui {
namespace {

using WaitResult = platform::sync::NamedMutex::WaitResult;

TEST(InstanceWaitTest, WaitsOnceOrTwentyOneTimesWhenRestarted) {
  struct Case {
    const char* what;
    bool restart;
    int timeouts_before;  // then the given result; -1: time-outs only
    WaitResult result;
    bool acquired;
    int waits;
  } const kCases[] = {
      {"a start while another runs", false, -1, WaitResult::kTimeout, false, 1},
      {"a start alone", false, 0, WaitResult::kAcquired, true, 1},
      {"a restart whose old client never ends", true, -1, WaitResult::kTimeout, false, 21},
      {"a restart whose old client ends on the last wait", true, 20, WaitResult::kAcquired, true, 21},
      {"a restart whose old client ends soon", true, 3, WaitResult::kAcquired, true, 4},
      {"a failed wait lets the start go on", true, 0, WaitResult::kFailed, true, 1},
  };
  for (const Case& c : kCases) {
    int waits = 0;
    const bool acquired = WaitForInstanceMutex(c.restart, [&] {
      // A wait that never gives up is stopped here and fails the count.
      if (++waits > 100) return WaitResult::kFailed;
      return c.timeouts_before < 0 || waits <= c.timeouts_before ? WaitResult::kTimeout : c.result;
    });
    EXPECT_EQ(acquired, c.acquired) << c.what;
    EXPECT_EQ(waits, c.waits) << c.what;
  }
}

}  // namespace
}  // namespace tarvo::gui
