#pragma once

// Free functions of the kernel framework: pool, version, system threads,
// delays, work-item records and the leveled debug print (which prints
// nothing). Each driver carries its own copy of the framework.

#include <cstddef>
#include <cstdint>

#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"
#include "platform/kernel/Work.h"

class CObjectBase;

// Pool tags of the framework (as passed to the pool).
inline constexpr uint32_t kPtrListFirstTag = 0x4C495354;
inline constexpr uint32_t kPtrListAllocatorTag = 0x4C4C5043;
inline constexpr uint32_t kMemBufferTag = 0x4D454D45;
inline constexpr uint32_t kPtrArrayTag = 0x73747362;
inline constexpr uint32_t kWorkItemTag = 0x4957;
inline constexpr uint32_t kDaclTag = 0x6473;

// ExAllocatePoolWithTag; nonpaged requests become NonPagedPoolNx from
// Windows 10 on. Null on failure.
void* PoolAlloc(int32_t pool_type, size_t bytes, uint32_t tag);

// major x 100 + minor of the running system, read once (1000 = Windows 10).
uint32_t GetOsVersion();

// Starts a system thread on `routine` and closes its handle at once.
ksim::NtStatus StartSystemThread(ksim::KStartRoutine routine, void* context);

// Above PASSIVE_LEVEL: false at once. Else sleeps `ms` (0 yields) and returns
// true. The conversion to 100-ns units is 32-bit: at most 214,748 ms.
bool DelayMs(int32_t ms);

struct WORK_ITEM_RECORD;
using WorkItemProc = void (*)(ksim::DeviceObject* device, WORK_ITEM_RECORD* record);

// 32 bytes, nonpaged, tag 0x4957. The caller sets `routine` and queues
// `item` with WorkItemRoutine and the record as context.
struct WORK_ITEM_RECORD {
  ksim::IoWorkItem* item;
  WorkItemProc routine;
  int32_t param_count;
  void* param;
};
static_assert(sizeof(WORK_ITEM_RECORD) == 32);

WORK_ITEM_RECORD* AllocWorkItem(ksim::DeviceObject* device);
void AddWorkItemParam(WORK_ITEM_RECORD* record, void* value);
// Calls the record's routine, then frees the work item and the record.
void WorkItemRoutine(ksim::DeviceObject* device, void* record);

// The leveled debug print: compiled to nothing.
void DebugLog(const CObjectBase* context, int level, const char* format, ...);
