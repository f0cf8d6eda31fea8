// A service named "velmora" that takes its time to stop, for the verbs that
// stop the service: the stop control is answered with STOP_PENDING and a
// wait hint of 20 s, and STOPPED follows half a second later.
#include <chrono>
#include <thread>

#include "platform/service/ServiceControl.h"

int main() {
  using namespace platform::service;
  return static_cast<int>(ServiceDispatcher::Run(u"velmora", [](ServiceDispatcher& dispatcher) {
    dispatcher.RegisterHandler([&dispatcher](uint32_t control) -> uint32_t {
      if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
      dispatcher.SetStatus({SERVICE_STOP_PENDING, 1, 20000, SERVICE_CONTROL_STOP, 0});
      std::thread([&dispatcher] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        dispatcher.SetStatus({SERVICE_STOPPED, 0, 0, SERVICE_CONTROL_STOP, 0});
      }).detach();
      return 0;
    });
    dispatcher.SetStatus({SERVICE_RUNNING, 0, 0, SERVICE_CONTROL_STOP, 0});
  }));
}
