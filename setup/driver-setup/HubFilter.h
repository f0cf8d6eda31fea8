#pragma once

// The hub filter step: installing or updating the filter driver kesmet (its
// file in the drivers folder even while the old one is loaded, its service,
// its place among the USB class's upper filters), attaching the running
// filter to every present hub, retiring the release registered under the
// former maker's name, and removal.

#include <string>

#include "setup/driver-setup/StubAndHub.h"

class CUsbDevInfo;

namespace rigwell {

inline constexpr char16_t kFilterService[] = u"QUsbHubFilter";
inline constexpr char16_t kOldFilterService[] = u"QUILLON_USB_HUB_FILTER";
inline constexpr char16_t kFilterFile[] = u"kesmet.sys";

// The service is missing, or the file beside the tool is newer than the
// installed one.
bool FilterNeedsUpdate();
// `restart` is set when the new file or the attach waits for a restart.
bool InstallHubFilter(bool& restart, bool update_allowed);
// True when some root hub took no attach request: a restart is needed.
bool AttachFilterToHubs();
bool AttachFilterToHubTree(const CUsbDevInfo& node);
bool AttachFilterToHub(const std::u16string& driver_key);
Removal UninstallHubFilter();

}  // namespace rigwell
