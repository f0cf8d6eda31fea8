/*
 * Runs the controller's delayed operations on a work loop of its own, launched on construction and
 * terminated on destruction at the latest.
 */
#include "common/Core/WorkLoop.h"
#include "gui/windows/controller/ControllerPorts.h"

namespace tarvo::gui {
namespace {

class ControllerLoop : public IDelayedRunner {
 public:
  ControllerLoop() : loop_(Core::WorkLoop::Create("gui:controller")) { loop_->Launch(1); }
  ~ControllerLoop() override { Terminate(); }

  Handle PostDelayed(uint64_t milliseconds, std::function<void()> operation) override {
    return loop_->PostDelayed(milliseconds, std::move(operation));
  }
  void Cancel(Handle& handle) override { loop_->Cancel(handle); }
  // Follow-ups still waiting are dropped.
  void Terminate() override {
    // A loop that is already stopped is left alone, so the destructor may follow an explicit
    // Terminate().
    if (loop_->IsActive()) loop_->Terminate(true);
  }

 private:
  std::shared_ptr<Core::WorkLoop> loop_;
};

}  // namespace

std::shared_ptr<IDelayedRunner> CreateControllerLoop() { return std::make_shared<ControllerLoop>(); }

}  // namespace tarvo::gui
