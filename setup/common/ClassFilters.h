#pragma once

// The filter lists of a device setup class: the REG_MULTI_SZ value
// "UPPERFILTERS" (or "LOWERFILTERS") of the class key, whose names compare
// without regard to case.

#include <string>

namespace setup {

// GUID_DEVCLASS_USB.
inline constexpr char16_t kUsbClass[] = u"{36FC9E60-C465-11CF-8056-444553540000}";

// True also when the name is present already (nothing is written then).
bool AddClassFilter(const std::u16string& class_guid, const std::u16string& name, bool upper);
// True only when the name was found and the shorter list written.
bool RemoveClassFilter(const std::u16string& class_guid, const std::u16string& name, bool upper);
bool HasClassFilter(const std::u16string& class_guid, const std::u16string& name, bool upper);

}  // namespace setup
