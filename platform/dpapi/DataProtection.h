#pragma once

#include <cstdint>
#include <vector>

// Stand-in for the system's machine-scope data protection: a secret sealed
// here opens only on the same simulated machine (machine root), in any of its
// processes. Blobs are AES-256-GCM under a random 32-byte key kept in
// "security/dpapi-machine.key" of the machine root (mode 0600, created by the
// first Protect). The key is read at every call, so tests may switch machines
// between calls. Any thread may call; nothing is cached.
namespace platform::dpapi {

using Bytes = std::vector<uint8_t>;

enum class Status : int {
  kOk = 0,
  kNoKey,           // the machine has no key yet: nothing was ever sealed here
  kBadKey,          // the key file is unreadable, of the wrong size or open to others
  kNotABlob,        // too short, or does not start with the blob magic
  kUnknownVersion,  // a blob of a format this build does not know
  kWrongMachine,    // sealed under another machine's key
  kDamaged,         // the authentication tag does not match: altered or truncated
  kSystemError,     // the file system or the cipher library failed
};

// A short English text for logs.
const char* StatusText(Status status);

// Seals `clear` into `blob`; creates the machine key when there is none.
// `blob` is changed only on kOk.
Status Protect(const Bytes& clear, Bytes& blob);

// Opens a blob made by Protect on this machine. Never yields bytes that did
// not pass authentication: `clear` is changed only on kOk.
Status Unprotect(const Bytes& blob, Bytes& clear);

}  // namespace platform::dpapi
