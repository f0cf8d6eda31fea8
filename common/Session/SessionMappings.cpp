/*
 * Carries port-mapper results to Master. The mapper's callback hands each new list to the session
 * loop and waits there while the list is saved, compared with the previous one and, if it differs,
 * reported. Before activation a change only raises a flag. mapped_endpoints_ is the baseline for
 * the next comparison, so it's replaced on the loop alone.
 */
#include <algorithm>
#include <iterator>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/Session/SessionImpl.h"

namespace tarvo {
namespace {

using MappedEndpoints = SessionImpl::MappedEndpoints;

// std::set_difference needs both inputs sorted by the same order.
MappedEndpoints Minus(const MappedEndpoints& from, const MappedEndpoints& without) {
  MappedEndpoints result;
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                      std::inserter(result, result.end()));
  return result;
}

void MarkEndpoints(const MappedEndpoints& endpoints, bool value, Json::Value& addresses) {
  for (const auto& [address, port] : endpoints) {
    if (address.is_unspecified()) continue;
    // Each endpoint brings its own port, unlike interface addresses, which all share the P2P port.
    addresses[address.to_string() + ":" + std::to_string(port)] = value;
  }
}

}  // namespace

void SessionImpl::RegisterForMappings(uint16_t port) {
  std::string saved = user_->GetMappingsDb();
  if (saved.empty()) saved = "[]";
  // As for the inventory: termination removes the registration, and a call
  // in progress then finds its step cancelled.
  port_mapper_client_ = local_network_->AddPortMapperClient(
      port, saved, [this](const MappedEndpoints& endpoints, const std::string& mappings) {
        OnMappingsUpdated(endpoints, mappings);
      });
}

bool SessionImpl::OnMappingsUpdated(const MappedEndpoints& endpoints, const std::string& mappings) {
  TARVO_LOGGER(logger);
  logger.Info("Session '%s' got updated list of Mappings: %s", user_->GetEmail().c_str(), mappings.c_str());
  // A terminating session removes this client while the mapper holds its
  // lock for this call: waiting here for the session loop could then wait
  // for ever.
  if (terminating_) return false;
  // Capturing by reference relies on this wait: the arguments belong to the caller.
  return work_loop_->PostAndWait([this, &endpoints, &mappings] { ApplyMappings(endpoints, mappings); });
}

void SessionImpl::ApplyMappings(const MappedEndpoints& endpoints, const std::string& mappings) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  // Saved before the comparison, so new mapper text is kept even when the endpoints are unchanged.
  user_->SetMappingsDb(mappings);
  user_->Save();
  const MappedEndpoints added = Minus(endpoints, mapped_endpoints_);
  const MappedEndpoints removed = Minus(mapped_endpoints_, endpoints);
  mapped_endpoints_ = endpoints;
  if (added.empty() && removed.empty()) {
    logger.Info("List of Mappings provided is same as before.");
    return;
  }
  logger.Info("List of Mappings is updated. We'll notify Master.");
  if (IsActivated()) {
    SendMappingsDiff(added, removed);
  } else {
    // Only the fact of a change is kept, not the diff; mapped_endpoints_ already holds the current
    // list.
    std::lock_guard<std::mutex> hold(state_lock_);
    pending_mapping_report_ = true;
  }
}

Json::Value SessionImpl::MakeMappingsInfo(const MappedEndpoints& added, const MappedEndpoints& removed) {
  Json::Value record(Json::objectValue);
  Json::Value& addresses = record["addr"] = Json::Value(Json::objectValue);
  MarkEndpoints(added, true, addresses);
  MarkEndpoints(removed, false, addresses);
  return record;
}

void SessionImpl::SendMappingsDiff(const MappedEndpoints& added, const MappedEndpoints& removed) {
  TARVO_LOGGER(logger);
  Json::Value record = MakeMappingsInfo(added, removed);
  // Empty when every changed endpoint had an unspecified address.
  if (record["addr"].empty()) record.removeMember("addr");
  logger.Info("Sending mappings diff to Master (%d mappings)", static_cast<int>(record.size()));
  SendNodeDifference(record);
}

}  // namespace tarvo
