#pragma once

#include <string>

// Named kernel objects of the simulated machine are lock files under
// "<machine root>/objects/": the lock, not the file, is the object, so a
// holder that dies never leaves a stale one behind.
namespace platform::sync {

// "Global\velmora-service.working" -> "objects/Global_velmora-service.working.lock":
// the namespace separator and anything else that cannot stand in a file name
// become "_". A "Local\" object belongs to one user's session: the user's id
// is part of its file name.
std::string ObjectLockPath(const std::string& name);
// The lock file, created when missing and opened for locking; -1 when it
// cannot be.
int OpenObjectLockFile(const std::string& name);

}  // namespace platform::sync
