#include "drivers/common/KernelUtils.h"

#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Sync.h"

using namespace ksim;

namespace {
uint32_t g_OsVersion = 0;
}  // namespace

void* PoolAlloc(int32_t pool_type, size_t bytes, uint32_t tag) {
  if (pool_type == PoolType::kNonPaged && GetOsVersion() >= 1000) {
    pool_type = PoolType::kNonPagedNx;
  }
  return ex::AllocatePool(pool_type, bytes, tag);
}

uint32_t GetOsVersion() {
  if (g_OsVersion == 0) {
    uint32_t major = 0;
    uint32_t minor = 0;
    ps::GetVersion(&major, &minor, nullptr, nullptr);
    g_OsVersion = major * 100 + minor;
  }
  return g_OsVersion;
}

NtStatus StartSystemThread(KStartRoutine routine, void* context) {
  Handle thread = nullptr;
  NtStatus status = ps::CreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, routine, context);
  if (NtSuccess(status)) zw::Close(thread);
  return status;
}

bool DelayMs(int32_t ms) {
  if (ke::GetCurrentIrql() > kPassiveLevel) return false;
  int64_t interval = static_cast<int32_t>(static_cast<uint32_t>(ms) * static_cast<uint32_t>(-10000));
  ke::DelayExecutionThread(ProcessorMode::kKernel, false, &interval);
  return true;
}

WORK_ITEM_RECORD* AllocWorkItem(DeviceObject* device) {
  auto* record = static_cast<WORK_ITEM_RECORD*>(
      PoolAlloc(PoolType::kNonPaged, sizeof(WORK_ITEM_RECORD), kWorkItemTag));
  if (!record) return nullptr;
  record->item = io::AllocateWorkItem(device);
  if (!record->item) {
    ex::FreePoolWithTag(record, kWorkItemTag);
    return nullptr;
  }
  record->routine = nullptr;
  record->param_count = 0;
  record->param = nullptr;
  return record;
}

void AddWorkItemParam(WORK_ITEM_RECORD* record, void* value) {
  record->param = value;
  record->param_count = 1;
}

void WorkItemRoutine(DeviceObject* device, void* context) {
  auto* record = static_cast<WORK_ITEM_RECORD*>(context);
  record->routine(device, record);
  io::FreeWorkItem(record->item);
  ex::FreePoolWithTag(record, kWorkItemTag);
}

void DebugLog(const CObjectBase*, int, const char*, ...) {}
