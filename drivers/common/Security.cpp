/*
 * Builds access lists that grant read, write and delete to a set of accounts, and puts security
 * descriptors on kernel objects. BuildUserDacl adds three system accounts to the given one and
 * hands over to BuildDacl, which allocates the list and fills the caller's descriptor. The
 * descriptor points at the returned list, so the caller must keep the list while the descriptor is
 * in use and then free it.
 */
#include "drivers/common/Security.h"

#include "drivers/common/KernelUtils.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"

using namespace ksim;

namespace {
constexpr uint32_t kUserAccess = Access::kGenericRead | Access::kGenericWrite | Access::kDelete;
}  // namespace

Acl* BuildUserDacl(const Sid* sid, SecurityDescriptor* descriptor) {
  if (!sid) return nullptr;
  const SeExportsTable* exports = se::Exports();
  const Sid* sids[] = {exports->local_system_sid, exports->local_service_sid,
                       exports->network_service_sid, sid};
  return BuildDacl(sids, 4, descriptor);
}

Acl* BuildDacl(const Sid* const* sids, uint32_t count, SecurityDescriptor* descriptor) {
  // An ACL needs 8 bytes, plus 8 and the SID's length per entry, so 40 leaves room for four
  // entries (8 + 4 x 8).
  uint32_t size = 40;
  for (uint32_t i = 0; i < count; ++i) size += rtl::LengthSid(sids[i]);
  auto* acl = static_cast<Acl*>(PoolAlloc(PoolType::kPaged, size, kDaclTag));
  if (!acl) return nullptr;
  NtStatus status = rtl::CreateAcl(acl, size, kAclRevision);
  for (uint32_t i = 0; i < count; ++i) {
    // The first failure sticks in status and skips the later steps, so one check below frees the
    // list.
    if (NtSuccess(status)) status = rtl::AddAccessAllowedAce(acl, kAclRevision, kUserAccess, sids[i]);
  }
  if (NtSuccess(status)) status = rtl::CreateSecurityDescriptor(descriptor, kSecurityDescriptorRevision);
  if (NtSuccess(status)) status = rtl::SetDaclSecurityDescriptor(descriptor, true, acl, false);
  if (!NtSuccess(status)) {
    ex::FreePoolWithTag(acl, kDaclTag);
    return nullptr;
  }
  return acl;
}

bool ApplySecurityDescriptor(void* object, const SecurityDescriptor* descriptor) {
  Handle handle = nullptr;
  NtStatus status = ob::OpenObjectByPointer(object, ObjAttribute::kKernelHandle, nullptr,
                                            Access::kWriteDac, nullptr, ProcessorMode::kKernel,
                                            &handle);
  if (!NtSuccess(status)) return false;
  status = zw::SetSecurityObject(handle, kDaclSecurityInformation, descriptor);
  // Closed before the result is looked at, so the handle goes away on failure too.
  zw::Close(handle);
  return NtSuccess(status);
}
