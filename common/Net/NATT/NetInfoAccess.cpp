#include "common/Core/Logging.h"
#include "common/Net/NATT/NetInfoWin.h"

namespace tarvo::Net::Info {

std::shared_ptr<Common> Create() {
  auto inventory = std::make_shared<Win>();
  inventory->Startup();
  return inventory;
}

std::shared_ptr<Common> Get() {
  // Made once even when several threads ask at once; kept until the
  // process ends.
  static auto* holder = new std::shared_ptr<Common>(Create());
  return *holder;
}

void Launch() { Get(); }

int AddClient(Callback callback) { return Get()->AddClient(std::move(callback)); }

void RemoveClient(int id) { Get()->RemoveClient(id); }

void Terminate() {}

}  // namespace tarvo::Net::Info
