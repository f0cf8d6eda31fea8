#pragma once

// The installer helper library's exports: what the product's installer
// calls to find and remove drivers of an earlier release, registered
// under the former maker's names, and to restart the machine. Each returns
// a one-byte boolean (1 true, 0 false).

#include <cstdint>

#define RESET_EXPORT __attribute__((visibility("default")))

extern "C" {

// As ForceReboot.
RESET_EXPORT uint8_t Reset();
// The former hub filter's service exists.
RESET_EXPORT uint8_t VerifyExistFilter();
// DeleteAllEx("Quarnet").
RESET_EXPORT uint8_t DeleteAll();
// Removes the former filter (class list and service), the named service
// (narrow text of the thread's code page) and every virtual hub node;
// always true.
RESET_EXPORT uint8_t DeleteAllEx(const char* service_name);
// False without the shutdown privilege; true once the restart is asked for.
RESET_EXPORT uint8_t ForceReboot();
// The former token list holds a token, in either registry view, or cannot
// be read as a list (then it is unknown who uses the drivers).
RESET_EXPORT uint8_t VerifyExistTokens();
}
