#include "tolmusb/win/transport/TolmUSBTransport.h"

#include <thread>

#include "common/Core/LoopCheck.h"
#include "tolmusb/win/devices/BaseDevice.h"

// The transport's reports to its owner: queued for the owner loop in
// order, and the end's report, which runs those still queued before it.
namespace tarvo::USB {
namespace {

// How soon the end's report looks again whether a report on the owner loop
// is over.
constexpr uint64_t kEndReportRetryMs = 5;
// How long the end's report waits for the driver workers to end.
constexpr uint64_t kDriverEndWaitMs = 30000;

}  // namespace

void TolmUSBTransport::PostOwnerReport(std::function<void()> report) {
  {
    std::lock_guard lock(reports_lock_);
    if (end_reported_) return;
    owner_reports_.push_back(std::move(report));
  }
  owner_loop_->Post([self = shared_from_this()] { self->RunOwnerReport(); });
}

void TolmUSBTransport::RunOwnerReport() {
  TARVO_CHECK_ON_LOOP(owner_loop_);
  std::function<void()> report;
  {
    std::lock_guard lock(reports_lock_);
    if (owner_reports_.empty()) return;  // the end's report ran it
    report = std::move(owner_reports_.front());
    owner_reports_.pop_front();
    ++owner_reports_running_;
  }
  report();
  std::lock_guard lock(reports_lock_);
  --owner_reports_running_;
}

void TolmUSBTransport::ReportTerminated(uint64_t waited_ms) {
  TARVO_CHECK_ON_LOOP(loop_);
  std::deque<std::function<void()>> reports;
  std::vector<std::thread> drivers;
  bool drivers_stuck = false;
  {
    // Neither is waited for here: the report on the owner loop may itself
    // wait for this loop (a failed launch closes the connection), and so
    // may a driver worker.
    std::lock_guard lock(reports_lock_);
    const bool waited_enough = waited_ms >= kDriverEndWaitMs;
    if (owner_reports_running_ > 0 || (drivers_running_ > 0 && !waited_enough)) {
      loop_->PostDelayed(kEndReportRetryMs, [self = shared_from_this(), waited_ms] {
        self->ReportTerminated(waited_ms + kEndReportRetryMs);
      });
      return;
    }
    end_reported_ = true;
    reports.swap(owner_reports_);
    drivers.swap(drivers_);
    drivers_stuck = drivers_running_ > 0;
  }
  for (std::thread& driver : drivers) {
    if (!drivers_stuck) {
      driver.join();  // past its work: it only lets go of this transport
    } else {
      logger_.Error("#UT a driver worker did not end; the end is reported without it");
      driver.detach();
    }
  }
  // What the owner loop has not got to yet (the device's release above all)
  // comes here, before the end, in its order.
  for (const std::function<void()>& report : reports) report();
  if (const auto delegate = delegate_.lock()) delegate->UTTerminated(id_, 0);
}

void TolmUSBTransport::OnDeviceReleased() {
  logger_.Info("Physical Device was released.");
  PostOwnerReport([this] {
    if (const auto delegate = delegate_.lock()) delegate->UTClosed(id_, 0);
  });
}

}  // namespace tarvo::USB
