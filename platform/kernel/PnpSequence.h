#pragma once

// The new-child sequence as one table: the PnP manager walks it step by
// step for every new or restarted device, and tests compare the PnP log
// with the names it gives, so the order lives in one place.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/Pnp.h"

namespace ksim::pnp_sequence {

enum class Action : uint8_t {
  kQueryText,          // QUERY_ID or QUERY_DEVICE_TEXT, the answer kept in `field`
  kQueryCapabilities,  // version 1, size 64, address all ones
  kQueryBusInformation,
  kSend,               // a request whose answer the manager does not keep
  kNameNode,           // instance path (duplicates refused) and the Enum key
  kChooseDriver,       // hardware ids first, then compatible ids
  kAddDevice,          // logged "AddDevice" when a driver adds its device
  kStart,              // the sequence stops when START_DEVICE fails
  kQueryRelations,     // BusRelations; new children recurse
};

enum class Field : uint8_t {
  kNone,
  kDeviceId,
  kInstanceId,
  kDescription,
  kLocation,
  kHardwareIds,
  kCompatibleIds,
};

struct Step {
  Action action;
  uint8_t minor;
  uint32_t type;        // id or text type of the request
  Field field;
  const char* logged;   // the PnP log's name; null when nothing is sent
  bool from_6_1;        // only when the system version is 6.1 or later
};

inline constexpr char kAddDeviceLogged[] = "AddDevice";

inline constexpr Step kNewChild[] = {
    {Action::kQueryText, PnpMinor::kQueryId, 0, Field::kDeviceId, "QUERY_ID DeviceID", false},
    {Action::kQueryText, PnpMinor::kQueryId, 3, Field::kInstanceId, "QUERY_ID InstanceID", false},
    {Action::kQueryCapabilities, PnpMinor::kQueryCapabilities, 0, Field::kNone,
     "QUERY_CAPABILITIES", false},
    {Action::kQueryText, PnpMinor::kQueryDeviceText, 0, Field::kDescription,
     "QUERY_DEVICE_TEXT Description", false},
    {Action::kQueryText, PnpMinor::kQueryDeviceText, 1, Field::kLocation,
     "QUERY_DEVICE_TEXT Location", false},
    {Action::kQueryText, PnpMinor::kQueryId, 1, Field::kHardwareIds, "QUERY_ID HardwareIDs",
     false},
    {Action::kQueryText, PnpMinor::kQueryId, 2, Field::kCompatibleIds, "QUERY_ID CompatibleIDs",
     false},
    {Action::kQueryText, PnpMinor::kQueryId, 5, Field::kNone, "QUERY_ID ContainerID", true},
    {Action::kQueryBusInformation, PnpMinor::kQueryBusInformation, 0, Field::kNone,
     "QUERY_BUS_INFORMATION", false},
    {Action::kSend, PnpMinor::kQueryResourceRequirements, 0, Field::kNone,
     "QUERY_RESOURCE_REQUIREMENTS", false},
    {Action::kNameNode, 0, 0, Field::kNone, nullptr, false},
    {Action::kChooseDriver, 0, 0, Field::kNone, nullptr, false},
    {Action::kAddDevice, 0, 0, Field::kNone, kAddDeviceLogged, false},
    {Action::kStart, PnpMinor::kStartDevice, 0, Field::kNone, "START_DEVICE", false},
    {Action::kQueryCapabilities, PnpMinor::kQueryCapabilities, 0, Field::kNone,
     "QUERY_CAPABILITIES", false},
    {Action::kSend, PnpMinor::kQueryPnpDeviceState, 0, Field::kNone, "QUERY_PNP_DEVICE_STATE",
     false},
    {Action::kQueryRelations, PnpMinor::kQueryDeviceRelations, 0, Field::kNone,
     "QUERY_DEVICE_RELATIONS BusRelations", false},
};

inline bool Applies(const Step& step, uint32_t os_major, uint32_t os_minor) {
  return !step.from_6_1 || os_major > 6 || (os_major == 6 && os_minor >= 1);
}

// The names the PnP log gets for one device that a driver adds and that
// starts, on system version `os_major`.`os_minor`.
inline std::vector<std::string> Logged(uint32_t os_major, uint32_t os_minor) {
  std::vector<std::string> names;
  for (const Step& step : kNewChild) {
    if (step.logged && Applies(step, os_major, os_minor)) names.emplace_back(step.logged);
  }
  return names;
}

}  // namespace ksim::pnp_sequence
