/*
 * Checks that a result is handled exactly once even when it arrives on another thread before its
 * request id has been stored. The fake facade calls on_request with the new id before returning
 * it, which gives the tests a place to answer early. The last test uses the registry alone to
 * check how many unclaimed results it keeps.
 */
#include <gtest/gtest.h>

#include <thread>

#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/RequestRegistry.h"
#include "gui/windows/controller/testing/Fakes.h"

namespace tarvo::gui::testing {
namespace {

struct RaceRig : ControllerRig {
  std::shared_ptr<FakeDevice> key;
  RaceRig() {
    model.AddLocalNode("L1", "desk");
    key = model.tree->local->AddDevice("USB/1", "Key");
  }
  // Queues a finished LockDevice result for this id and signals the controller on the calling
  // thread, which plays the service link.
  void Answer(int32_t id) {
    facade->batches.push_back(R"([{"event":"command_result","id_cmd":)" + std::to_string(id) +
                              R"(,"status":"finished","parameters":{"command":"LockDevice"},"result":{"error":"OK"}}])");
    controller->OnDllEventCallback();
  }
};

TEST(RequestRace, AnAnswerBeforeItsRequestIdIsStoredIsStillMatched) {
  RaceRig rig;
  // The link answers while the facade has not yet returned the id.
  rig.facade->on_request = [&](int32_t id) {
    std::thread link([&rig, id] { rig.Answer(id); });
    link.join();
  };
  // The joined thread guarantees the early order: the result finds no entry and is parked, then
  // storing the id replays it.
  ASSERT_TRUE(rig.controller->LockDevice("L1|USB/1", false, true));
  EXPECT_EQ(rig.model.completed, (std::vector<std::pair<std::string, bool>>{{"L1|USB/1", true}}));
  EXPECT_EQ(rig.model.GetDeviceAction("L1|USB/1"), 0);
}

TEST(RequestRace, AnswersRacingTheirRequestsAreEachHandledOnce) {
  for (int round = 0; round < 300; ++round) {
    RaceRig rig;
    std::thread link;
    // Not joined here, so the answer may come before or after the id is stored, and the rounds try
    // both orders by chance.
    rig.facade->on_request = [&](int32_t id) { link = std::thread([&rig, id] { rig.Answer(id); }); };
    ASSERT_TRUE(rig.controller->LockDevice("L1|USB/1", false, true));
    link.join();
    ASSERT_EQ(rig.model.completed.size(), 1u) << "round " << round;
    ASSERT_EQ(rig.model.GetDeviceAction("L1|USB/1"), 0) << "round " << round;
  }
}

TEST(RequestRace, ResultsNobodyAskedForAreKeptOnlyBriefly) {
  RequestRegistry registry;
  int replays = 0;
  for (int id = 1; id <= 100; ++id) EXPECT_FALSE(registry.Take(id, [&] { ++replays; }));
  // Of ids 1 to 100 the last 64 remain, 37 to 100, so storing 1 replays nothing and storing 100
  // replays its result.
  EXPECT_EQ(registry.ParkedCount(), RequestRegistry::kParkedLimit);
  registry.Store(1, {"dropped", nullptr});
  EXPECT_EQ(replays, 0) << "the oldest parked results were dropped";
  registry.Store(100, {"kept", nullptr});
  EXPECT_EQ(replays, 1);
}

}  // namespace
}  // namespace tarvo::gui::testing
