#pragma once

// Security identifiers, access lists and descriptors (rtl::, se::), and the
// object calls around them (ob::, zw::SetSecurityObject). Descriptors are
// stored on objects, not enforced.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/kernel/Types.h"

namespace ksim {

struct Sid {
  uint8_t revision;
  uint8_t sub_authority_count;
  uint8_t identifier_authority[6];
  uint32_t sub_authority[1];
};
static_assert(offsetof(Sid, sub_authority) == 8);

struct Acl {
  uint8_t acl_revision;
  uint8_t sbz1;
  uint16_t acl_size;
  uint16_t ace_count;
  uint16_t sbz2;
};
static_assert(sizeof(Acl) == 8);

struct AceHeader {
  uint8_t ace_type;
  uint8_t ace_flags;
  uint16_t ace_size;
};

struct AccessAllowedAce {
  AceHeader header;
  uint32_t mask;
  uint32_t sid_start;
};
static_assert(offsetof(AccessAllowedAce, sid_start) == 8);

// Absolute SECURITY_DESCRIPTOR, x64.
struct SecurityDescriptor {
  uint8_t revision;
  uint8_t sbz1;
  uint16_t control;
  Sid* owner;
  Sid* group;
  Acl* sacl;
  Acl* dacl;
};
static_assert(sizeof(SecurityDescriptor) == 40);
static_assert(offsetof(SecurityDescriptor, dacl) == 32);

inline constexpr uint8_t kAclRevision = 2;
inline constexpr uint32_t kSecurityDescriptorRevision = 1;
inline constexpr uint32_t kDaclSecurityInformation = 0x4;

struct SecurityControl {
  enum : uint16_t { kDaclPresent = 0x4, kDaclDefaulted = 0x8 };
};

// The well-known SIDs a driver reads from SeExports.
struct SeExportsTable {
  Sid* local_system_sid;
  Sid* local_service_sid;
  Sid* network_service_sid;
  Sid* world_sid;
  Sid* aliases_admins_sid;
};

namespace se {
const SeExportsTable* Exports();
}  // namespace se

namespace rtl {
uint32_t LengthSid(const Sid* sid);
bool ValidSid(const Sid* sid);
NtStatus CreateAcl(Acl* acl, uint32_t length, uint32_t revision);
NtStatus AddAccessAllowedAce(Acl* acl, uint32_t revision, uint32_t mask, const Sid* sid);
NtStatus CreateSecurityDescriptor(SecurityDescriptor* descriptor, uint32_t revision);
NtStatus SetDaclSecurityDescriptor(SecurityDescriptor* descriptor, bool present, Acl* dacl,
                                   bool defaulted);
}  // namespace rtl

enum class ObjectKind : uint8_t;

// POBJECT_TYPE: names the kind a handle reference must find.
struct ObjectType {
  ObjectKind kind;
};

namespace ex {
ObjectType* EventObjectType();
}  // namespace ex
namespace io {
ObjectType* FileObjectType();
ObjectType* DeviceObjectType();
ObjectType* DriverObjectType();
}  // namespace io
namespace ps {
ObjectType* ThreadType();
}  // namespace ps

namespace ob {
void ReferenceObject(void* object);
void DereferenceObject(void* object);
// A handle to `object` (kernel handle with OBJ_KERNEL_HANDLE).
NtStatus OpenObjectByPointer(void* object, uint32_t attributes, void* access_state,
                             uint32_t access, ObjectType* type, int8_t access_mode,
                             Handle* handle);
// The referenced object behind `handle` in the current process (or the
// kernel table for a kernel handle); with a `type`, an object of another
// kind is refused (kObjectTypeMismatch) and not referenced.
NtStatus ReferenceObjectByHandle(Handle handle, uint32_t access, ObjectType* type,
                                 int8_t access_mode, void** object, void* handle_information);
// The referenced object named `name` (links followed): kObjectNameNotFound
// when there is none, kObjectTypeMismatch (nothing referenced) when `type`
// names another kind.
NtStatus ReferenceObjectByName(const UnicodeString* name, uint32_t attributes, void* access_state,
                               uint32_t access, ObjectType* type, int8_t access_mode,
                               void* parse_context, void** object);
// The DACL last stored on `object`, as bytes (empty when none).
std::vector<uint8_t> StoredDacl(const void* object);
// Whether opening `object` is allowed to a token with these SIDs: true
// without a stored DACL or for the unrestricted token (no SIDs), else only
// when an access-allowed entry names one of them.
bool AccessAllowed(const void* object, const std::vector<std::vector<uint8_t>>& token_sids);
// A SID as bytes.
std::vector<uint8_t> SidBytes(const Sid* sid);
}  // namespace ob

namespace zw {
// A handle to the symbolic link named by `attributes` (its target as it
// stands now).
NtStatus OpenSymbolicLinkObject(Handle* link, uint32_t access, const ObjectAttributes* attributes);
// Copies the target into `target` (whose maximum length is the room):
// kBufferTooSmall when it does not fit; `returned_length` (may be null)
// gets the bytes needed.
NtStatus QuerySymbolicLinkObject(Handle link, UnicodeString* target, uint32_t* returned_length);
NtStatus SetSecurityObject(Handle handle, uint32_t security_information,
                           const SecurityDescriptor* descriptor);
}  // namespace zw
}  // namespace ksim
