/*
 * Exercises the history's limits without threads: events are recorded first, then looked up by
 * Wait with a zero timeout, which scans what is kept and does not sleep for more.
 */
#include "tools/account-server/EventLog.h"

#include <gtest/gtest.h>

namespace tarvo::AccountServer {
namespace {

Json::Value FrameEvent(const std::string& cmd, size_t blob_size) {
  Json::Value event;
  event["type"] = "frame";
  event["dir"] = "in";
  event["nid"] = "7";
  event["frame"]["cmd"] = cmd;
  event["frame"]["tag"] = "n-1";
  event["frame"]["blob"] = std::string(blob_size, 'x');
  return event;
}

// Frames that decompress to much more than they took on the wire must not
// make the history grow past its bytes.
TEST(EventLog, KeepsTheNewestEventsWithinItsBytesAndTrimsHugeOnes) {
  constexpr size_t kBudget = 1 << 20;
  EventLog log(10000, kBudget);
  // A blob of 100 KiB stays below the 128 KiB trimming limit (an eighth of 1 MiB), so room comes
  // from dropping old events: eleven such blobs would already exceed the budget.
  for (int index = 0; index < 100; ++index) log.Record(FrameEvent("report-" + std::to_string(index), 100 << 10));
  EXPECT_LE(log.KeptBytes(), kBudget);
  EXPECT_EQ(log.Cursor(), 100u);
  Json::Value match, event;
  match["cmd"] = "report-99";
  EXPECT_TRUE(log.Wait(match, 0, 0, &event));
  match["cmd"] = "report-0";
  EXPECT_FALSE(log.Wait(match, 0, 0, &event));  // made room long ago

  // The blob alone is eight times the trimming limit, so only the short frame members remain.
  log.Record(FrameEvent("huge", kBudget));
  match["cmd"] = "huge";
  ASSERT_TRUE(log.Wait(match, 0, 0, &event));
  EXPECT_EQ(event["omitted"], true);
  EXPECT_EQ(event["frame"]["tag"], "n-1");
  EXPECT_FALSE(event["frame"].isMember("blob"));
  EXPECT_EQ(event["nid"], "7");
  EXPECT_LE(log.KeptBytes(), kBudget);
}

TEST(EventLog, SubscribersSeeEveryEventEvenWhenNoneIsKept) {
  EventLog log(0, 0);
  int seen = 0;
  const int id = log.Subscribe([&](const Json::Value& event) { seen += event["seq"].asInt() >= 0; });
  for (int index = 0; index < 3; ++index) log.Record(FrameEvent("x", 10));
  log.Unsubscribe(id);
  log.Record(FrameEvent("x", 10));
  EXPECT_EQ(seen, 3);
  // The event after Unsubscribe is not seen but still numbered: 0 to 3 are used, 4 is next.
  EXPECT_EQ(log.Cursor(), 4u);
  EXPECT_EQ(log.KeptBytes(), 0u);
}

}  // namespace
}  // namespace tarvo::AccountServer
