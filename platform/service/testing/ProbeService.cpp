// The service "probe" for the manager's tests: runs until it is stopped.
// It takes the stop control, and control 128 makes it stop by itself a
// moment later, as a service that finished its work does.
#include <chrono>
#include <thread>

#include "platform/service/ServiceControl.h"

int main() {
  using namespace platform::service;
  constexpr uint32_t kStopByItself = 128;
  return static_cast<int>(ServiceDispatcher::Run(u"probe", [](ServiceDispatcher& dispatcher) {
    dispatcher.RegisterHandler([&dispatcher](uint32_t control) -> uint32_t {
      if (control == SERVICE_CONTROL_STOP) {
        dispatcher.SetStatus({SERVICE_STOPPED, 0, 0, SERVICE_CONTROL_STOP, 0});
        return 0;
      }
      if (control != kStopByItself) return ERROR_CALL_NOT_IMPLEMENTED;
      std::thread([&dispatcher] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dispatcher.SetStatus({SERVICE_STOPPED, 0, 0, SERVICE_CONTROL_STOP, 0});
      }).detach();
      return 0;
    });
    dispatcher.SetStatus({SERVICE_RUNNING, 0, 0, SERVICE_CONTROL_STOP, 0});
  }));
}
