// The registry value "users" as the user settings read it: the accounts
// kept on this machine, each record, and the node identity sealed in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Core/Config/Config.h"
#include "common/Core/Settings/User.h"
#include "testing/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The registry of a machine root in memory.
  static const bool machine = setenv("VELMORA_MACHINE", velmora::fuzz::ScratchFolder().c_str(), 1) == 0;
  (void)machine;
  tarvo::Core::Config::SetUtf8("users", std::string(reinterpret_cast<const char*>(data), size));
  for (const std::string& name : tarvo::Settings::User::ListUserNames()) {
    // An empty e-mail loads the record afresh, the whole of it.
    tarvo::Settings::User::Get(name, "")->GetIdent();
  }
  return 0;
}
