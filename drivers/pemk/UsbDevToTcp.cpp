// The bridge between a virtual device and the service: records of its
// requests go into the read pool, the service's answers come back through
// the write pool and complete the requests.

#include "drivers/pemk/UsbDevToTcp.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/common/PoolLayout.h"
#include "drivers/pemk/CompletionPool.h"
#include "drivers/pemk/ControlCodes.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/UsbPdo.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sync.h"

using namespace ksim;

namespace pemk {
namespace {

namespace layout = pool_layout;

// IRP_SAVE fields after the two block words.
constexpr uint32_t kFlagsOffset = 16;
constexpr uint32_t kIrpNumberOffset = 20;
constexpr uint32_t kStatusOffset = 24;
constexpr uint32_t kInformationOffset = 32;
constexpr uint32_t kMajorOffset = 48;
constexpr uint32_t kMinorOffset = 49;
constexpr uint32_t kParametersOffset = 56;
constexpr uint32_t kDataLengthOffset = 88;
constexpr uint8_t kRecordX64 = 0x1;
constexpr uint32_t kUsbdCancelled = 0xC0010000;

template <class T>
T Get(const uint8_t* bytes, uint32_t offset) {
  T value;
  memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

template <class T>
void Put(uint8_t* bytes, uint32_t offset, T value) {
  memcpy(bytes + offset, &value, sizeof(T));
}

// A paged copy of answer data (with `extra` zero bytes); 0 when empty.
uint64_t CopyAnswer(const uint8_t* data, uint32_t length, uint32_t extra) {
  if (length == 0) return 0;
  auto* copy = static_cast<uint8_t*>(PoolAlloc(PoolType::kPaged, length + extra, kIdStringTag));
  if (!copy) return 0;
  memcpy(copy, data, length);
  memset(copy + length, 0, extra);
  return reinterpret_cast<uint64_t>(copy);
}

}  // namespace

CUsbDevToTcp::CUsbDevToTcp(CVirtualHcd* owner)
    : m_pOwner(owner),
      m_pDevice(nullptr),
      m_PoolReady(EventType::kNotification, false),
      m_bPoolUsed(0),
      m_bWork(1),
      m_NextNumber(0),
      m_SidSet(0),
      m_Stopped(0) {
  memset(m_DosPrefix, 0, sizeof(m_DosPrefix));
  memset(m_SecurityText, 0, sizeof(m_SecurityText));
  memset(m_Sid, 0, sizeof(m_Sid));
}

CUsbDevToTcp::~CUsbDevToTcp() { Stop(); }

IRP_NUMBER* CUsbDevToTcp::NewIrpNumber(Irp* irp) {
  auto* record =
      static_cast<IRP_NUMBER*>(PoolAlloc(PoolType::kNonPaged, sizeof(IRP_NUMBER), kIrpNumberTag));
  if (!record) return nullptr;
  memset(record, 0, sizeof(*record));
  record->Irp = irp;
  record->Bridge = this;
  record->Device = m_pDevice;
  record->ReleaseCount = 1;
  record->X64 = 1;
  ke::InitializeEvent(&record->Done, EventType::kNotification, false);
  m_Lock.Lock(0);
  record->Number = ++m_NextNumber;
  m_Lock.Unlock();
  return record;
}

void CUsbDevToTcp::ReleaseIrpNumber(IRP_NUMBER* record) {
  if (InterlockedDecrement(&record->ReleaseCount) == 0) ex::FreePool(record);
}

bool CUsbDevToTcp::GetIrpToRing3(IRP_NUMBER* record) {
  if (!m_bWork) return false;
  InterlockedIncrement(&record->ReleaseCount);  // the writer's
  m_Lock.Lock(0);
  record->Number = ++m_NextNumber;
  record->Cancelled = 0;
  bool listed = m_listIrpAnswer.AddTail(record) != nullptr;
  m_Lock.Unlock();
  if (!listed) {
    ReleaseIrpNumber(record);
    return false;
  }
  m_ToService.AddTail(record);
  return true;
}

IRP_NUMBER* CUsbDevToTcp::TakeWaiting(uint32_t number) {
  IRP_NUMBER* found = nullptr;
  m_Lock.Lock(0);
  for (PTR_LIST_NODE* node = m_listIrpAnswer.m_pHead; node; node = node->next) {
    auto* record = static_cast<IRP_NUMBER*>(node->pointer);
    if (record->Number == number) {
      found = record;
      m_listIrpAnswer.Remove(node);
      break;
    }
  }
  m_Lock.Unlock();
  return found;
}

NtStatus CUsbDevToTcp::OutIrpToTcp(CUsbPdo* device, Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (stack->major_function != MajorFunction::kPnp) return ForwardUsbRequest(device, irp);
  IRP_NUMBER* record = NewIrpNumber(irp);
  if (!record) return pemk::CompleteIrp(irp, status::kInsufficientResources);
  record->Device = device;
  record->KeptInformation = irp->io_status.information;
  record->KeptStatus = irp->io_status.status;
  io::MarkIrpPending(irp);
  device->m_IoLock.Acquire();
  device->m_RequestLock.Acquire();
  if (!GetIrpToRing3(record)) {
    irp->io_status.status = status::kNoSuchDevice;
    CompleteIrp(record);
  }
  return status::kPending;
}

NtStatus CUsbDevToTcp::ForwardUsbRequest(CUsbPdo*, Irp* irp) {
  // USB requests of the virtual device are not carried to the service yet.
  CUsbPdo::SetIrpStatus(irp, status::kNotSupported, kUsbdCancelled);
  return pemk::CompleteIrp(irp, status::kNotSupported);
}

void CUsbDevToTcp::CompleteIrp(IRP_NUMBER* record) {
  Irp* irp = record->Irp;
  CUsbPdo* device = record->Device;
  io::SetCancelRoutine(irp, nullptr);
  io::CompleteRequest(irp, kIoNoIncrement);
  device->m_RequestLock.Release();
  device->m_IoLock.Release();
  ReleaseIrpNumber(record);
}

bool CUsbDevToTcp::WriteRecord(IRP_NUMBER* record) {
  Irp* irp = record->Irp;
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  const uint8_t* data = nullptr;
  uint32_t data_length = 0;
  if (stack->major_function == MajorFunction::kPnp &&
      stack->minor_function == PnpMinor::kQueryCapabilities) {
    auto* capabilities =
        static_cast<const DeviceCapabilities*>(stack->parameters.device_capabilities.capabilities);
    if (capabilities) {
      data = reinterpret_cast<const uint8_t*>(capabilities);
      data_length = capabilities->size;
    }
  }
  uint32_t length = layout::kRecordHeaderBytes + data_length;
  if (!m_poolToTcpRead.IsMapped() || length > m_poolToTcpRead.m_BlockSize) return false;
  uint8_t* block = m_poolToTcpRead.AcquireWriteBlock();
  if (!block) return false;
  memset(block, 0, layout::kRecordHeaderBytes);
  Put<uint32_t>(block, layout::kTotalLengthOffset, length);
  Put<uint32_t>(block, layout::kLengthOffset, length);
  block[kFlagsOffset] = kRecordX64;
  Put<uint32_t>(block, kIrpNumberOffset, record->Number);
  Put<uint32_t>(block, kStatusOffset, static_cast<uint32_t>(irp->io_status.status));
  Put<uint64_t>(block, kInformationOffset, static_cast<uint32_t>(irp->io_status.information));
  block[kMajorOffset] = stack->major_function;
  block[kMinorOffset] = stack->minor_function;
  memcpy(block + kParametersOffset, stack->parameters.words, sizeof(stack->parameters.words));
  Put<uint32_t>(block, kDataLengthOffset, data_length);
  if (data_length) memcpy(block + layout::kRecordHeaderBytes, data, data_length);
  m_poolToTcpRead.CommitWriteBlock();
  return true;
}

void CUsbDevToTcp::Answer(const CMemBuffer& answer) {
  if (answer.m_Length < static_cast<int32_t>(layout::kRecordHeaderBytes)) return;
  const uint8_t* bytes = answer.m_pData;
  IRP_NUMBER* record = TakeWaiting(Get<uint32_t>(bytes, kIrpNumberOffset));
  if (!record) return;
  uint32_t data_length = Get<uint32_t>(bytes, kDataLengthOffset);
  if (data_length > answer.m_Length - layout::kRecordHeaderBytes) {
    data_length = answer.m_Length - layout::kRecordHeaderBytes;
  }
  const uint8_t* data = bytes + layout::kRecordHeaderBytes;
  Irp* irp = record->Irp;
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  irp->io_status.status = NtStatus{Get<uint32_t>(bytes, kStatusOffset)};
  switch (stack->minor_function) {
    case PnpMinor::kQueryDeviceRelations:
      irp->io_status.information = record->KeptInformation;
      if (NtSuccess(irp->io_status.status) && !record->KeptInformation) {
        irp->io_status.status = record->KeptStatus;
      }
      break;
    case PnpMinor::kQueryCapabilities: {
      auto* capabilities =
          static_cast<DeviceCapabilities*>(stack->parameters.device_capabilities.capabilities);
      if (capabilities && data_length) {
        uint32_t n = data_length < capabilities->size ? data_length : capabilities->size;
        memcpy(capabilities, data, n);
        capabilities->address = record->Device->m_Port;
      } else {
        irp->io_status.information = 0;
      }
      break;
    }
    case 0x0A:
    case PnpMinor::kQueryResourceRequirements:
    case PnpMinor::kQueryDeviceText:
    case PnpMinor::kQueryBusInformation:
      irp->io_status.information = CopyAnswer(data, data_length, 0);
      break;
    case PnpMinor::kQueryId:
      irp->io_status.information = CopyAnswer(
          data, data_length,
          stack->parameters.query_id.id_type == BusQueryId::kInstanceId ? 2 : 0);
      break;
    case PnpMinor::kQueryPnpDeviceState:
      irp->io_status.status = status::kSuccess;
      irp->io_status.information = Get<uint64_t>(bytes, kInformationOffset);
      break;
    default:
      break;
  }
  if (record->Waited) {
    ke::SetEvent(&record->Done, 0, false);
  } else if (Globals().completion_pool) {
    Globals().completion_pool->Post(record);
  } else {
    CompleteIrp(record);
  }
}

void CUsbDevToTcp::CancelIrp() {
  for (;;) {
    m_Lock.Lock(0);
    auto* record = static_cast<IRP_NUMBER*>(m_listIrpAnswer.RemoveHead());
    if (record) record->Cancelled = 1;
    m_Lock.Unlock();
    if (!record) return;
    if (record->Waited) {
      ke::SetEvent(&record->Done, 0, false);
      continue;
    }
    CUsbPdo::SetIrpStatus(record->Irp, status::kCancelled, kUsbdCancelled);
    CompleteIrp(record);
  }
}

void CUsbDevToTcp::Stop() {
  if (InterlockedExchange(&m_Stopped, 1)) return;
  m_bWork = 0;
  m_PoolReady.Set();
  m_poolToTcpRead.Unmap();
  m_poolToTcpWrite.Unmap();
  CancelIrp();
  m_ToService.AddTail(nullptr);  // ends the writer
  m_BusyLock.ReleaseAndWait();
}

NtStatus CUsbDevToTcp::SetupPool(uint32_t code, const void* header, uint32_t output_length,
                                 void* output) {
  m_bPoolUsed = 1;
  bool read_pool = code == IOCTL_NODRAK_SETUP_READ_POOL;
  CPoolList& pool = read_pool ? m_poolToTcpRead : m_poolToTcpWrite;
  if (pool.IsMapped() || output_length < 8 || !output || !m_bWork) return status::kInvalidParameter;
  void* user = pool.Map(header);
  if (!user) return status::kInvalidParameter;
  uint64_t address = reinterpret_cast<uint64_t>(user);
  memcpy(output, &address, sizeof(address));
  m_BusyLock.Acquire();
  bool started = read_pool ? m_ToService.Start(&CUsbDevToTcp::ItemWriteToService, this)
                           : NtSuccess(StartSystemThread(&CUsbDevToTcp::AnswerReader, this));
  if (!started) m_BusyLock.Release();
  m_PoolReady.Set();
  return status::kSuccess;
}

void CUsbDevToTcp::ItemWriteToService(CSyncList* list, void* context) {
  auto* bridge = static_cast<CUsbDevToTcp*>(context);
  while (void* item = list->WaitRemoveHead()) {
    auto* record = static_cast<IRP_NUMBER*>(item);
    bridge->m_Lock.Lock(0);
    bool cancelled = record->Cancelled;
    bridge->m_Lock.Unlock();
    if (!cancelled && !bridge->WriteRecord(record)) {
      // The service cannot take it: the request ends as if the device left.
      if (IRP_NUMBER* taken = bridge->TakeWaiting(record->Number)) {
        taken->Irp->io_status.status = status::kNoSuchDevice;
        if (taken->Waited) {
          ke::SetEvent(&taken->Done, 0, false);
        } else {
          bridge->CompleteIrp(taken);
        }
      }
    }
    bridge->ReleaseIrpNumber(record);
  }
  bridge->m_BusyLock.Release();
}

void CUsbDevToTcp::AnswerReader(void* context) {
  auto* bridge = static_cast<CUsbDevToTcp*>(context);
  auto* buffer = new (kBridgeTag) CMemBuffer(PoolType::kNonPaged, 1024);
  if (buffer) {
    buffer->AddRef();
    while (bridge->m_bWork && bridge->m_poolToTcpWrite.ReadRecord(buffer)) {
      bridge->Answer(*buffer);
    }
    buffer->Release();
  }
  bridge->m_BusyLock.Release();
}

}  // namespace pemk
