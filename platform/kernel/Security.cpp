/*
 * Builds access lists and security descriptors, keeps a list with an object and decides by it who
 * is admitted; it also serves object references, handles and symbolic links. A driver fills an ACL
 * in its own memory and points a descriptor at it, and SetSecurityObject copies the list into the
 * object's header. AccessAllowed later walks that copy and compares its SIDs with those of a
 * token. The calls that take or make handles pick a table by the current process or the
 * kernel-handle attribute, and references taken here must be given back with DereferenceObject or
 * by closing the handle.
 */
#include "platform/kernel/Security.h"

#include <cstring>
#include <memory>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/Verifier.h"

namespace ksim {
namespace {

// SIDs of one or two sub-authorities under the NT authority (5).
struct WellKnownSid {
  uint8_t revision = 1;
  uint8_t sub_authority_count;
  // Most significant byte first, so a small authority sits in the last of the six bytes.
  uint8_t identifier_authority[6];
  // A SID with one sub-authority leaves the second unused; its length follows from the count and
  // not from the size of this struct.
  uint32_t sub_authority[2];
};

// MakeSid(5, 18) is S-1-5-18, and MakeSid(5, 32, 2, 544) is S-1-5-32-544. `count` must be 2 for
// `second` to be part of the SID.
WellKnownSid MakeSid(uint8_t authority, uint32_t first, int count = 1, uint32_t second = 0) {
  return WellKnownSid{1, static_cast<uint8_t>(count), {0, 0, 0, 0, 0, authority}, {first, second}};
}

// The table points at the SIDs beside it, so a copied or moved store would still point into the
// old one.
struct ExportsStore {
  WellKnownSid local_system = MakeSid(5, 18);
  WellKnownSid local_service = MakeSid(5, 19);
  WellKnownSid network_service = MakeSid(5, 20);
  WellKnownSid world = MakeSid(1, 0);
  WellKnownSid admins = MakeSid(5, 32, 2, 544);
  SeExportsTable table{
      reinterpret_cast<Sid*>(&local_system), reinterpret_cast<Sid*>(&local_service),
      reinterpret_cast<Sid*>(&network_service), reinterpret_cast<Sid*>(&world),
      reinterpret_cast<Sid*>(&admins)};
};

HandleTable& CallerTableFor(Handle handle) {
  return Kernel::Current()->objects().TableFor(thread::CurrentProcess(), handle);
}

}  // namespace

namespace se {
const SeExportsTable* Exports() {
  // Built on the first call and kept until the program ends, so the SID pointers drivers take from
  // it stay valid.
  static ExportsStore store;
  return &store.table;
}
}  // namespace se

namespace rtl {

bool ValidSid(const Sid* sid) {
  return sid && sid->revision == 1 && sid->sub_authority_count <= 15;
}

// Revision, count and the six authority bytes make 8, and each sub-authority adds 4: S-1-5-18
// takes 12 bytes and S-1-5-32-544 takes 16. Reads the count, so the SID must not be null.
uint32_t LengthSid(const Sid* sid) { return 8 + 4u * sid->sub_authority_count; }

NtStatus CreateAcl(Acl* acl, uint32_t length, uint32_t revision) {
  if (length < sizeof(Acl)) return status::kBufferTooSmall;
  // The size field has 16 bits, hence the upper limit. The size is then rounded down to a multiple
  // of 4: a buffer of 30 bytes makes a list of 28.
  if (revision < 2 || revision > 4 || length > 0xFFFF) return status::kInvalidParameter;
  *acl = Acl{static_cast<uint8_t>(revision), 0, static_cast<uint16_t>(length & ~3u), 0, 0};
  return status::kSuccess;
}

NtStatus AddAccessAllowedAce(Acl* acl, uint32_t revision, uint32_t mask, const Sid* sid) {
  if (!ValidSid(sid)) return status::kInvalidSid;
  if (acl->acl_revision < 2 || revision > acl->acl_revision) return status::kInvalidAcl;
  auto* bytes = reinterpret_cast<uint8_t*>(acl);
  uint32_t used = sizeof(Acl);
  // The list records its capacity and its entry count but not where the free space starts, so that
  // is found by adding up the sizes of the entries.
  for (uint16_t i = 0; i < acl->ace_count; ++i) {
    used += reinterpret_cast<AceHeader*>(bytes + used)->ace_size;
  }
  uint32_t ace_size = offsetof(AccessAllowedAce, sid_start) + LengthSid(sid);
  // Checked before anything is written, so a list that is too full stays as it was. With a header
  // of 8 bytes, a first entry for S-1-5-18 takes 8 + 12 = 20 and needs a list of at least 28.
  if (used + ace_size > acl->acl_size) return status::kAllottedSpaceExceeded;
  auto* ace = reinterpret_cast<AccessAllowedAce*>(bytes + used);
  // Type 0 is an entry that allows access, the type AccessAllowed looks for.
  ace->header = AceHeader{0, 0, static_cast<uint16_t>(ace_size)};
  ace->mask = mask;
  memcpy(&ace->sid_start, sid, LengthSid(sid));
  acl->ace_count++;
  return status::kSuccess;
}

NtStatus CreateSecurityDescriptor(SecurityDescriptor* descriptor, uint32_t revision) {
  if (revision != kSecurityDescriptorRevision) return status::kUnknownRevision;
  *descriptor = SecurityDescriptor{};
  descriptor->revision = static_cast<uint8_t>(revision);
  return status::kSuccess;
}

// Stores the pointer and copies nothing: the list must stay alive for as long as the descriptor is
// used. When `present` is false, `dacl` and `defaulted` are ignored.
NtStatus SetDaclSecurityDescriptor(SecurityDescriptor* descriptor, bool present, Acl* dacl,
                                   bool defaulted) {
  if (descriptor->revision != kSecurityDescriptorRevision) return status::kUnknownRevision;
  // Both bits are cleared first, so that a second call leaves nothing of the first behind.
  descriptor->control &= static_cast<uint16_t>(
      ~(SecurityControl::kDaclPresent | SecurityControl::kDaclDefaulted));
  descriptor->dacl = present ? dacl : nullptr;
  if (present) descriptor->control |= SecurityControl::kDaclPresent;
  if (present && defaulted) descriptor->control |= SecurityControl::kDaclDefaulted;
  return status::kSuccess;
}

}  // namespace rtl

namespace ex {
// As in the other type getters below, the one static instance gives drivers an address that stays
// valid; the type checks compare the kind inside it.
ObjectType* EventObjectType() {
  static ObjectType type{ObjectKind::kEvent};
  return &type;
}
}  // namespace ex

namespace io {
ObjectType* FileObjectType() {
  static ObjectType type{ObjectKind::kFile};
  return &type;
}
ObjectType* DeviceObjectType() {
  static ObjectType type{ObjectKind::kDevice};
  return &type;
}
ObjectType* DriverObjectType() {
  static ObjectType type{ObjectKind::kDriver};
  return &type;
}
}  // namespace io

namespace ps {
ObjectType* ThreadType() {
  static ObjectType type{ObjectKind::kThread};
  return &type;
}
}  // namespace ps

namespace ob {

void ReferenceObject(void* object) { Kernel::Current()->objects().Reference(object); }
void DereferenceObject(void* object) { Kernel::Current()->objects().Dereference(object); }

NtStatus OpenObjectByPointer(void* object, uint32_t attributes, void*, uint32_t, ObjectType*,
                             int8_t, Handle* handle) {
  Kernel* kernel = Kernel::Current();
  if (!kernel->objects().HeaderOf(object)) return status::kInvalidParameter;
  // This reference belongs to the new handle and goes when the handle is closed, so the caller's
  // own reference is left alone.
  kernel->objects().Reference(object);
  HandleTable& table = (attributes & ObjAttribute::kKernelHandle)
                           ? kernel->objects().kernel_handles()
                           : kernel->objects().TableFor(thread::CurrentProcess(), nullptr);
  *handle = table.Insert(object, thread::CurrentImage());
  return status::kSuccess;
}

NtStatus ReferenceObjectByHandle(Handle handle, uint32_t, ObjectType* type, int8_t,
                                 void** object, void*) {
  // Referenced while the handle still holds the object: a program may
  // close the handle on another thread meanwhile.
  ObjectManager& objects = Kernel::Current()->objects();
  void* body = CallerTableFor(handle).LookupReferenced(handle, objects);
  if (!body) return status::kInvalidHandle;
  // A null type accepts an object of any kind. On a mismatch the reference that came with the
  // lookup is given back, and `object` is not written.
  if (type && !objects.Is(body, type->kind)) {
    objects.Dereference(body);
    return status::kObjectTypeMismatch;
  }
  *object = body;
  return status::kSuccess;
}

NtStatus ReferenceObjectByName(const UnicodeString* name, uint32_t, void*, uint32_t,
                               ObjectType* type, int8_t, void*, void** object) {
  ObjectManager& objects = Kernel::Current()->objects();
  // The lookup comes with a reference here too: dropped on a mismatch, passed to the caller on
  // success.
  void* body = objects.LookupName(ToU16(name));
  if (!body) return status::kObjectNameNotFound;
  if (type && !objects.Is(body, type->kind)) {
    objects.Dereference(body);
    return status::kObjectTypeMismatch;
  }
  *object = body;
  return status::kSuccess;
}

// Returns a copy. It is empty for a pointer that is no object, for an object whose security was
// never set and for one set with a null DACL.
std::vector<uint8_t> StoredDacl(const void* object) {
  ObjectHeader* header = Kernel::Current()->objects().HeaderOf(object);
  if (!header || !header->security) return {};
  return *header->security;
}

// True when the object has no list, when the token is empty (LocalSystem) or when an allowing
// entry carries one of the token's SIDs. A list without a match refuses, even one with no entries.
bool AccessAllowed(const void* object, const std::vector<std::vector<uint8_t>>& token_sids) {
  std::vector<uint8_t> dacl = StoredDacl(object);
  if (dacl.size() < sizeof(Acl) || token_sids.empty()) return true;
  Acl header;
  // Copied out because the list is plain bytes here, with no promise of alignment for its records.
  memcpy(&header, dacl.data(), sizeof(header));
  size_t offset = sizeof(Acl);
  for (uint16_t i = 0; i < header.ace_count && offset + sizeof(AccessAllowedAce) <= dacl.size(); ++i) {
    AceHeader ace;
    memcpy(&ace, dacl.data() + offset, sizeof(ace));
    // Stops at an entry that is too short to hold a SID or runs past the end. As a size of 0 is
    // caught too, the offset grows on every round.
    if (ace.ace_size < offsetof(AccessAllowedAce, sid_start) || offset + ace.ace_size > dacl.size()) break;
    const uint8_t* sid = dacl.data() + offset + offsetof(AccessAllowedAce, sid_start);
    size_t sid_length = ace.ace_size - offsetof(AccessAllowedAce, sid_start);
    for (const std::vector<uint8_t>& mine : token_sids) {
      // The entry may have spare bytes after its SID, so only as many bytes as the token's SID has
      // are compared. The sub-authority count is among them, so a short SID does not match the
      // start of a longer one.
      if (ace.ace_type == 0 && mine.size() <= sid_length && !mine.empty() &&
          memcmp(mine.data(), sid, mine.size()) == 0) {
        return true;
      }
    }
    offset += ace.ace_size;
  }
  return false;
}

// Gives a SID in the form a process keeps its token's SIDs in, ready for AccessAllowed. The SID
// must be valid, as its count decides how many bytes are read.
std::vector<uint8_t> SidBytes(const Sid* sid) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + rtl::LengthSid(sid));
}

}  // namespace ob

namespace zw {
namespace {

// Holds the target as it was at the open, so that queries need not look the name up again.
struct SymbolicLinkObject {
  std::u16string* target;
};

void DestroyLink(void* body) { delete static_cast<SymbolicLinkObject*>(body)->target; }

}  // namespace

NtStatus OpenSymbolicLinkObject(Handle* link, uint32_t, const ObjectAttributes* attributes) {
  Kernel* kernel = Kernel::Current();
  std::u16string target;
  if (!kernel->objects().LinkTarget(ToU16(attributes->object_name), &target)) {
    return status::kObjectNameNotFound;
  }
  auto* object = static_cast<SymbolicLinkObject*>(kernel->objects().Create(
      ObjectKind::kSymbolicLink, sizeof(SymbolicLinkObject), &DestroyLink));
  if (!object) return status::kInsufficientResources;
  object->target = new std::u16string(std::move(target));
  HandleTable& table = (attributes->attributes & ObjAttribute::kKernelHandle)
                           ? kernel->objects().kernel_handles()
                           : kernel->objects().TableFor(thread::CurrentProcess(), nullptr);
  *link = table.Insert(object, thread::CurrentImage());
  return status::kSuccess;
}

NtStatus QuerySymbolicLinkObject(Handle link, UnicodeString* target, uint32_t* returned_length) {
  void* body = CallerTableFor(link).Lookup(link);
  if (!body || !Kernel::Current()->objects().Is(body, ObjectKind::kSymbolicLink)) {
    return status::kInvalidHandle;
  }
  const std::u16string& text = *static_cast<SymbolicLinkObject*>(body)->target;
  auto bytes = static_cast<uint32_t>(text.size() * sizeof(Wchar));
  // Reported before the size check, so that a caller whose buffer is too small learns what to
  // allocate. No terminator is counted or written: a target of 10 characters needs 20 bytes.
  if (returned_length) *returned_length = bytes;
  if (bytes > target->maximum_length) return status::kBufferTooSmall;
  std::copy(text.begin(), text.end(), target->buffer);
  target->length = static_cast<uint16_t>(bytes);
  return status::kSuccess;
}

NtStatus SetSecurityObject(Handle handle, uint32_t security_information,
                           const SecurityDescriptor* descriptor) {
  // The violation is only reported; the call goes on.
  if (thread::CurrentIrql() != kPassiveLevel) {
    verifier::Report(Check::kIrql, "ZwSetSecurityObject at IRQL %d", thread::CurrentIrql());
  }
  void* body = CallerTableFor(handle).Lookup(handle);
  if (!body) return status::kInvalidHandle;
  if (!descriptor || descriptor->revision != kSecurityDescriptorRevision) {
    return status::kUnknownRevision;
  }
  // Without the DACL bit the stored list stays as it is and the call still succeeds.
  if (security_information & kDaclSecurityInformation) {
    ObjectHeader* header = Kernel::Current()->objects().HeaderOf(body);
    auto bytes = std::make_unique<std::vector<uint8_t>>();
    // The whole capacity of the list is copied, so the driver may free its own afterwards. A null
    // DACL stores an empty vector, which AccessAllowed takes as no list at all.
    if (descriptor->dacl) {
      const auto* begin = reinterpret_cast<const uint8_t*>(descriptor->dacl);
      bytes->assign(begin, begin + descriptor->dacl->acl_size);
    }
    // The header owns its list through a plain pointer, so the old one is deleted here before the
    // new one is handed over.
    delete header->security;
    header->security = bytes.release();
  }
  return status::kSuccess;
}

}  // namespace zw
}  // namespace ksim
