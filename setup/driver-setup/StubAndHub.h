#pragma once

// Two of the driver steps: the outside USB stub driver's setup class and
// service, and the virtual hub nodrak's root device node with its driver,
// both from INF files in the tool's folder; and their removal.

#include <string>

namespace rigwell {

inline constexpr char16_t kStubClass[] = u"{BA60D326-EE12-4957-B702-7F5EDBE9ECE5}";
inline constexpr char16_t kStubService[] = u"qustub";
inline constexpr char16_t kVirtualHubId[] = u"nodrak";

// What a removal found: removed, nothing there to remove, or something
// there that could not be removed.
enum class Removal { kRemoved, kAbsent, kFailed };

bool InstallUsbStub();
// `restart`: the driver installation asked for a restart.
bool InstallVirtualHub(bool& restart);
Removal UninstallUsbStub();
Removal UninstallVirtualHub();

}  // namespace rigwell
