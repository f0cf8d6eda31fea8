/*
 * Runs the debounced refresh of the interface list and hands the result to the clients. A request
 * sets the earliest time and posts one job; the job waits for that time on the loop, has the
 * derived class fill the list, raises the stamp and calls each client whose own stamp is older.
 * The pending flag keeps a second job from being queued, and the request count catches what came
 * in during a refresh.
 */
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Tools.h"
#include "common/Net/NATT/NetInfo.h"

namespace tarvo::Net::Info {
namespace {

// Notifications keep pushing the update back; past this many seconds of
// holding it runs anyway.
constexpr int kMaxHoldSeconds = 60;

// The system clock reading is in milliseconds; the hold is reckoned in whole seconds.
int64_t NowSeconds() { return static_cast<int64_t>(Core::Tools::SystemClockNow() / 1000); }

}  // namespace

// The list is a set in this order, so two adapters with the same hardware address and the same
// addresses become one entry, whatever their names or gateways.
bool Interface::operator<(const Interface& other) const {
  if (mac != other.mac) return mac < other.mac;
  return addresses < other.addresses;
}

bool Interface::operator==(const Interface& other) const { return mac == other.mac && addresses == other.addresses; }

Common::Common() : loop_(Core::WorkLoop::Create("net:info")) {}

Common::~Common() {
  if (loop_->IsActive()) loop_->Terminate(true);
}

int Common::AddClient(Callback callback) {
  TARVO_LOGGER(logger);
  std::lock_guard guard(lock_);
  const int id = static_cast<int>(++last_id_);
  // Stamp 0 is older than any finished update, so the job posted below serves this client at once
  // if a list exists; otherwise the first update does.
  clients_[id] = Client{std::move(callback), 0};
  logger.Debug("Add NetInfo client #%d", id);
  loop_->Post([this] { NotifyClients(); });
  return id;
}

void Common::RemoveClient(int id) {
  TARVO_LOGGER(logger);
  std::lock_guard guard(lock_);
  logger.Debug("Remove NetInfo client #%d", id);
  clients_.erase(id);
}

void Common::ScheduleUpdate(int delay_seconds) {
  // The time is set before the job is posted, so the job cannot start on the old one. The latest
  // call decides: delay 2 at second 100 gives 102, and again at 101 gives 103.
  update_not_before_ = NowSeconds() + delay_seconds;
  ++update_requests_;
  PostUpdateJob();
}

void Common::PostUpdateJob() {
  TARVO_LOGGER(logger);
  bool expected = false;
  if (!update_pending_.compare_exchange_strong(expected, true)) {
    logger.Debug("Interfaces update is on hold");
    return;
  }
  logger.Debug("Scheduling Interfaces update");
  // If the post fails the flag must be released, or every later request would be taken for one on
  // hold.
  if (!loop_->Post([this] { RunUpdate(); })) update_pending_ = false;
}

void Common::RunUpdate() {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  for (int held = 0; NowSeconds() < update_not_before_ && held < kMaxHoldSeconds; ++held) {
    logger.Debug("Holding update for a second");
    Core::Tools::SleepSeconds(1);
  }
  logger.Debug("Started updating Interfaces");
  // Read after the hold, so requests that came while waiting are covered by this run and cause no
  // second one.
  const uint64_t requests = update_requests_;
  interfaces_.clear();
  Update(interfaces_);
  {
    std::lock_guard guard(lock_);
    ++update_stamp_;
  }
  logger.Debug("Completed updating Interfaces");
  // Cleared before the counts are compared: a later request posts its own job, and an earlier one
  // shows in the count.
  update_pending_ = false;
  NotifyClients();
  // A change reported while the list was being made may be missing from it.
  if (update_requests_ != requests) PostUpdateJob();
}

void Common::NotifyClients() {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  std::lock_guard guard(lock_);
  if (clients_.empty()) {
    logger.Warning("No clients to notified");
    return;
  }
  if (update_stamp_ == 0) {
    logger.Warning("No Interfaces info yet");
    return;
  }
  for (auto& [id, client] : clients_) {
    // With the stamp at 3, a client that got update 3 is passed over and a new one at 0 is called.
    if (client.notified_stamp >= update_stamp_) continue;
    logger.Debug("Notifying Client #%d", id);
    client.notified_stamp = update_stamp_;
    client.callback(interfaces_);
  }
}

void Common::Startup() {
  TARVO_LOGGER(logger);
  if (loop_->IsActive()) {
    logger.Warning("WorkLoop is already working");
    return;
  }
  loop_->Launch(1);
  ScheduleUpdate(0);
}

void Common::Shutdown() {
  TARVO_LOGGER(logger);
  if (!loop_->IsActive()) {
    logger.Warning("WorkLoop was terminated");
    return;
  }
  loop_->Terminate(false);
}

}  // namespace tarvo::Net::Info
