/*
 * Probes how the outside sees a local address and keeps the verdict in a process-wide map. One
 * lock covers both lookup and probing, so a second caller for the same address waits and then gets
 * the finished verdict without sending anything.
 */
#include "common/Net/NATT/InterfaceState.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/Core/Logging.h"

namespace tarvo::Net::NATT {
namespace {

constexpr int kProbeCount = 3;

struct Cache {
  std::mutex lock;
  std::map<IPv4, std::unique_ptr<InterfaceState>> states;
};

Cache& GetCache() {
  static Cache* cache = new Cache();  // outlives every thread that may still ask
  return *cache;
}

}  // namespace

const InterfaceState& LocalInterfaceState(const IPv4& local_ip) {
  TARVO_LOGGER(logger);
  Cache& cache = GetCache();
  std::lock_guard guard(cache.lock);
  auto found = cache.states.find(local_ip);
  if (found != cache.states.end()) return *found->second;

  // The map owns the state through a pointer and nothing here erases it, so the returned reference
  // stays valid as other addresses are added.
  InterfaceState& state = *(cache.states[local_ip] = std::make_unique<InterfaceState>());
  const std::string local_text = local_ip.to_string();
  logger.Debug("Probing UDP NAT-T compat from local '%s'", local_text.c_str());
  for (int probe = 1; probe <= kProbeCount; ++probe) {
    logger.Debug("Performing UDP NAT-Traversal probe #%d", probe);
    // Each probe clears the address and port verdict first, so after three failures these fields
    // hold the last probe's result.
    if (!Tools::PollEIPD(local_ip, state.external_ip, state.natt_possible)) {
      logger.Warning("UDP NAT-T probing server is unavailable");
      continue;
    }
    state.is_public = state.external_ip == local_ip;
    if (!state.natt_possible) {
      logger.Warning("UDP NAT-Traversal from local '%s' is impossible", local_text.c_str());
      // An answer with a changed port uses up a probe just as silence does.
      continue;
    }
    const std::string external_text = state.external_ip.to_string();
    if (state.is_public) {
      logger.Debug("UDP NAT-Traversal: probably we have externally visible ip '%s'", external_text.c_str());
    } else {
      logger.Debug("UDP NAT-Traversal from local '%s' is possible, external ip is '%s'", local_text.c_str(),
                   external_text.c_str());
    }
    break;
  }
  return state;
}

}  // namespace tarvo::Net::NATT
