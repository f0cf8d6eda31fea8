#include "common/Session/StatusFlags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::SessionStatus {
namespace {

// A run of changes and, after each, whether the clients heard of it.
TEST(StatusFlagsTest, WhichChangesReachTheClients) {
  using Step = std::pair<int, bool>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> notified;
  } cases[] = {
      {"same value again", {{SSL_CRT_EXISTS, false}}, {false}},
      {"certificate pair", {{SSL_CRT_EXISTS, true}, {SSL_CRT_VALID, true}, {SSL_CRT_VALID, false}}, {false, true, true}},
      {"lost link clears logged then connected",
       {{SERVER_CONNECTED, true}, {SERVER_LOGGED, true}, {SERVER_LOGGED, false}, {SERVER_CONNECTED, false}},
       {false, true, true, false}},
      {"connected alone, then logged", {{SERVER_CONNECTED, true}, {SERVER_LOGGED, true}}, {false, true}},
      {"drivers always", {{USB_DRIVER_OK, true}, {COM_DRIVER_OK, true}, {USB_DRIVER_OK, false}}, {true, true, true}},
      {"port and address never", {{LISTEN_PORT, true}, {EXTERNAL_IP, true}, {LISTEN_PORT, false}}, {false, false, false}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    int notifications = 0;
    StatusFlags flags([&notifications] { ++notifications; });
    for (size_t i = 0; i < test.steps.size(); ++i) {
      const int before = notifications;
      flags.Set(test.steps[i].first, test.steps[i].second);
      EXPECT_EQ(notifications - before, test.notified[i] ? 1 : 0) << "step " << i;
      EXPECT_EQ(flags.Get(test.steps[i].first), test.steps[i].second);
    }
  }
}

// The clients' notification reads the flags on its own threads (the control
// registry writes to each client): holding the flags' lock across it would
// leave such a reader waiting for the call that waits for it.
TEST(StatusFlagsTest, NotificationReadsTheFlagsFromAnotherThreadWithoutWaitingForTheChange) {
  std::thread reader;
  std::promise<Json::Value> record;
  bool read_in_time = false;
  StatusFlags* flags_in_use = nullptr;
  StatusFlags flags([&] {
    reader = std::thread([&] { record.set_value(flags_in_use->BuildRecord()); });
    read_in_time = record.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  flags_in_use = &flags;
  flags.Set(USB_DRIVER_OK, true);
  reader.join();
  EXPECT_TRUE(read_in_time) << "the reader of the flags waited for the notification that waited for it";
}

TEST(StatusFlagsTest, RecordCarriesEveryFlagAndTheConstantPipe) {
  StatusFlags flags(nullptr);
  flags.Set(SSL_CRT_VALID, true);
  flags.Set(SERVER_LOGGED, true);
  flags.Set(LISTEN_PORT, true);
  flags.Set(COM_DRIVER_OK, true);
  const Json::Value record = flags.BuildRecord();
  EXPECT_FALSE(record["ssl"]["crt_exists"].asBool());
  EXPECT_TRUE(record["ssl"]["crt_valid"].asBool());
  EXPECT_FALSE(record["server"]["connected"].asBool());
  EXPECT_TRUE(record["server"]["logged"].asBool());
  EXPECT_TRUE(record["pipe"]["created"].asBool());
  EXPECT_TRUE(record["pipe"]["connected"].asBool());
  EXPECT_TRUE(record["usb"]["listen_port"].asBool());
  EXPECT_FALSE(record["usb"]["external_ip"].asBool());
  EXPECT_FALSE(record["usb"]["driver_usb_ok"].asBool());
  EXPECT_TRUE(record["usb"]["driver_serial_ok"].asBool());
}

// Reading the record from inside a notification, on the same thread, is how
// the clients get it: the lock must allow it.
TEST(StatusFlagsTest, NotificationMayReadTheRecord) {
  Json::Value seen;
  StatusFlags* flags_pointer = nullptr;
  StatusFlags flags([&] { seen = flags_pointer->BuildRecord(); });
  flags_pointer = &flags;
  flags.Set(USB_DRIVER_OK, true);
  EXPECT_TRUE(seen["usb"]["driver_usb_ok"].asBool());
}

}  // namespace
}  // namespace tarvo::SessionStatus
