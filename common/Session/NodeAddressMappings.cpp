/*
 * Follows the port mappings of the gateways and reports to the account server how their external
 * endpoints change. The mapper calls OnMappingsUpdated on its own thread, which waits while
 * ApplyMappings runs on the session loop. That step saves the mapper's text in the user record,
 * compares the new endpoints with mapped_endpoints_ and sends the difference, or notes that a
 * report is due for SendPending to make. WatchMappings hands the saved text back to the mapper at
 * registration.
 */
#include "common/Session/NodeAddresses.h"

#include <algorithm>
#include <iterator>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"

namespace tarvo::SessionParts {
namespace {

using MappedEndpoints = NodeAddresses::MappedEndpoints;

MappedEndpoints Minus(const MappedEndpoints& from, const MappedEndpoints& without) {
  MappedEndpoints result;
  // Needs both sets sorted by the same order: {A, B} without {B, C} gives {A}.
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                      std::inserter(result, result.end()));
  return result;
}

void MarkEndpoints(const MappedEndpoints& endpoints, bool value, Json::Value& addresses) {
  for (const auto& [address, port] : endpoints) {
    if (address.is_unspecified()) continue;
    addresses[address.to_string() + ":" + std::to_string(port)] = value;
  }
}

}  // namespace

void NodeAddresses::WatchMappings(uint16_t port) {
  std::string saved = user_->GetMappingsDb();
  if (saved.empty()) saved = "[]";
  // As for the inventory: termination removes the registration, and a call
  // in progress then finds its step cancelled.
  port_mapper_client_ = network_->AddPortMapperClient(
      port, saved, [weak = Weak()](const MappedEndpoints& endpoints, const std::string& mappings) {
        if (const auto self = weak.lock()) self->OnMappingsUpdated(endpoints, mappings);
      });
}

bool NodeAddresses::OnMappingsUpdated(const MappedEndpoints& endpoints, const std::string& mappings) {
  TARVO_LOGGER(logger);
  logger.Info("Session '%s' got updated list of Mappings: %s", user_->GetEmail().c_str(), mappings.c_str());
  // A terminating session removes this client while the mapper holds its
  // lock for this call: waiting here for the session loop could then wait
  // for ever.
  if (delegate_.AddressesTerminating()) return false;
  // The step can borrow the arguments by reference because this thread waits for it; the caller's
  // shared pointer keeps the part alive meanwhile.
  return loop_->PostAndWait([this, &endpoints, &mappings] { ApplyMappings(endpoints, mappings); });
}

void NodeAddresses::ApplyMappings(const MappedEndpoints& endpoints, const std::string& mappings) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  // Saved before the comparison, so the mapper's text is kept even when the endpoints turn out
  // unchanged.
  user_->SetMappingsDb(mappings);
  user_->Save();
  const MappedEndpoints added = Minus(endpoints, mapped_endpoints_);
  const MappedEndpoints removed = Minus(mapped_endpoints_, endpoints);
  // Replaced only after both differences are taken, and before the report is sent or put off,
  // because SendPending reads this set later.
  mapped_endpoints_ = endpoints;
  if (added.empty() && removed.empty()) {
    logger.Info("List of Mappings provided is same as before.");
    return;
  }
  logger.Info("List of Mappings is updated. We'll notify Master.");
  if (delegate_.NodeReportNow()) {
    SendMappingsDiff(added, removed);
  } else {
    pending_mappings_.Remember();
  }
}

Json::Value NodeAddresses::MakeMappingsInfo(const MappedEndpoints& added, const MappedEndpoints& removed) {
  Json::Value record(Json::objectValue);
  Json::Value& addresses = record["addr"] = Json::Value(Json::objectValue);
  // The two sets share no endpoint, so the order of marking does not matter: going from {A:1, B:2}
  // to {B:2, C:3} gives C:3 true and A:1 false.
  MarkEndpoints(added, true, addresses);
  MarkEndpoints(removed, false, addresses);
  return record;
}

void NodeAddresses::SendMappingsDiff(const MappedEndpoints& added, const MappedEndpoints& removed) {
  TARVO_LOGGER(logger);
  Json::Value record = MakeMappingsInfo(added, removed);
  if (record["addr"].empty()) record.removeMember("addr");
  logger.Info("Sending mappings diff to Master (%d mappings)", static_cast<int>(record.size()));
  delegate_.NodeReportDifference(record);
}

}  // namespace tarvo::SessionParts
