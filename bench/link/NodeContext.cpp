/*
 * Walks the stored users in listed order and builds a TLS context from one identity.
 */
#include "bench/link/NodeContext.h"

#include <memory>
#include <string>

#include "common/Core/Settings/User.h"

namespace velmora::bench {

tarvo::SSL::ContextPtr NodeContext() {
  for (const std::string& name : tarvo::Settings::User::ListUserNames()) {
    const std::shared_ptr<tarvo::Settings::User> user = tarvo::Settings::User::Get(name, "");
    const std::string identity = user->GetIdent();
    if (identity.empty() || user->GetEmail().empty()) continue;
    // The first match decides: if its context fails, later users are not tried.
    return tarvo::SSL::CreateContext(identity, "");
  }
  return nullptr;
}

}  // namespace velmora::bench
