#pragma once

// Directory objects of the namespace: a directory is opened by name and
// read a few entries at a time, each entry with its name and type name
// ("Device", "SymbolicLink", "Directory", ...).

#include <cstdint>

#include "platform/kernel/Status.h"
#include "platform/kernel/Types.h"

namespace ksim {

// OBJECT_DIRECTORY_INFORMATION. A query fills an array of these, ended by
// a zeroed one; the strings they point to follow in the same buffer.
struct ObjectDirectoryInformation {
  UnicodeString name;
  UnicodeString type_name;
};
static_assert(sizeof(ObjectDirectoryInformation) == 32);

inline constexpr uint32_t kDirectoryQuery = 0x0001;

namespace zw {
// A handle to the directory named by `attributes`: kObjectNameNotFound
// when there is none.
NtStatus OpenDirectoryObject(Handle* directory, uint32_t access,
                             const ObjectAttributes* attributes);
// The entries from `*context` on (from the first with `restart_scan`), as
// many as fit in `length` bytes (one with `return_single_entry`), sorted by
// name; `*context` moves past them. kMoreEntries when some did not fit,
// kBufferTooSmall when not even one does (`return_length` then gives the
// bytes one needs), kNoMoreEntries once all were read.
NtStatus QueryDirectoryObject(Handle directory, void* buffer, uint32_t length,
                              bool return_single_entry, bool restart_scan, uint32_t* context,
                              uint32_t* return_length);
}  // namespace zw
}  // namespace ksim
