#pragma once

#include <functional>
#include <string>

#include "platform/registry/HiveTree.h"

// Where the hives of the current machine root live, and how they are read
// and replaced. Readers take no lock: a hive file is only ever replaced by
// rename, so a reader sees one whole version. Writers serialise on an
// exclusive lock of "<hive file>.lock", read the newest version under it and
// replace the file before they let go.
namespace platform::registry::internal {

// "<machine root>/registry".
std::string RegistryFolder();
// The hive's file name inside RegistryFolder().
std::string HiveFileName(Hive hive);

// Reads the hive; a hive that was never written is empty. ERROR_BADDB when
// the file cannot be read or parsed.
Status LoadHive(Hive hive, HiveTree& tree);

// Loads the hive under the writers' lock and runs `change` on it; when that
// gives ERROR_SUCCESS and sets its `modified` flag, the hive is written back
// (temporary file, fsync, rename). ERROR_ACCESS_DENIED
// when the folder or file may not be written, ERROR_CANTWRITE for other
// write failures; the hive is then as it was.
using HiveChange = std::function<Status(HiveTree& tree, bool& modified)>;
Status UpdateHive(Hive hive, const HiveChange& change);

}  // namespace platform::registry::internal
