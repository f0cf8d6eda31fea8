#pragma once

// Access lists for device objects: LocalSystem, LocalService,
// NetworkService and one given SID get read, write and delete.

#include "platform/kernel/Security.h"

// Builds the access list into `descriptor` (which it initialises). Null on
// failure (nothing left allocated) or for a null SID. On success the list
// (paged pool, tag 0x6473) must live as long as the descriptor.
ksim::Acl* BuildUserDacl(const ksim::Sid* sid, ksim::SecurityDescriptor* descriptor);

// The same for exactly the `count` SIDs given.
ksim::Acl* BuildDacl(const ksim::Sid* const* sids, uint32_t count,
                     ksim::SecurityDescriptor* descriptor);

// Sets the descriptor's access list on a kernel object; true on success.
bool ApplySecurityDescriptor(void* object, const ksim::SecurityDescriptor* descriptor);
