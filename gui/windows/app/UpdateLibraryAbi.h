#pragma once

#include <cstdint>

#include "platform/oleaut/Variant.h"

// The calls of the outside auto-update library, as it exports them.
namespace update_abi {

using CloseCallback = int (*)(int);
using platform::oleaut::VARIANT;
using UpdatesAvailableCallback = bool (*)(VARIANT, int);
using ErrorCallback = void (*)(int, int);
using NoUpdatesCallback = bool (*)(int);

using UpdateInit = int (*)(VARIANT address, VARIANT version);
using UpdateCall = void (*)();
using SetOnCloseApplication = void (*)(CloseCallback, int);
using SetOnUpdatesAvailable = void (*)(UpdatesAvailableCallback, int);
using SetOnError = void (*)(ErrorCallback, int);
using SetOnNoUpdatesAvailable = void (*)(NoUpdatesCallback, int);
using UpdateSetParentWnd = void (*)(std::uint32_t window);
using UpdateSetProductName = void (*)(VARIANT);

// The library's file, in the program's folder.
inline constexpr char kFileName[] = "Orvandel.so";

}  // namespace update_abi
