#include "drivers/usbforward/ReadAhead.h"

#include <cstring>
#include <new>

#include "drivers/common/MemBuffer.h"
#include "drivers/usbforward/UrbMarshal.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Mdl.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/usb/Urb.h"

namespace pemk {

namespace usb = ksim::usb;

namespace {

constexpr uint32_t kEntryTag = ksim::MakeTag("Rdah");

usb::Urb* BulkUrbOf(ForwardRecord* record) {
  usb::Urb* urb = SubmittedUrb(record->Irp);
  return urb && urb->hdr.function == usb::UrbFunction::kBulkOrInterruptTransfer ? urb : nullptr;
}

}  // namespace

struct CReadAhead::Entry {
  uint64_t PipeHandle;
  uint32_t Number;
  CMemBuffer Buffer{ksim::PoolType::kNonPaged, 0};
  // The buffer's first bytes, already served. They are moved out only when
  // the buffer needs the room, so that a small read of a large store does
  // not move all the rest.
  uint32_t Served = 0;
  // An answer was lost after the kept bytes.
  bool Overrun = false;

  uint32_t Kept() const { return static_cast<uint32_t>(Buffer.m_Length) - Served; }
};

CReadAhead::CReadAhead(CInterfaceTable* interfaces, ForwardBridge* bridge, int32_t repeat_count)
    : m_pInterfaces(interfaces), m_pBridge(bridge), m_RepeatCount(repeat_count) {}

CReadAhead::~CReadAhead() { ClearInBulkAuto(); }

CReadAhead::Entry* CReadAhead::Find(uint64_t pipe_handle, uint32_t number, bool by_number) {
  for (PTR_LIST_NODE* node = m_Entries.m_pHead; node; node = node->next) {
    auto* entry = static_cast<Entry*>(node->pointer);
    if (by_number ? entry->Number == number : entry->PipeHandle == pipe_handle) return entry;
  }
  return nullptr;
}

bool CReadAhead::CheckInBulkAuto(ForwardRecord* record) {
  usb::Urb* urb = BulkUrbOf(record);
  if (!urb || !(m_pInterfaces->Lookup(urb->bulk.pipe_handle).EndpointAddress & 0x80)) return false;
  m_Lock.Lock(1);
  Entry* entry = Find(urb->bulk.pipe_handle, 0, false);
  bool served = entry ? ProcessingInBulkAuto(record, entry)
                      : CreateNewInBulkAuto(record, urb->bulk.pipe_handle);
  m_Lock.Unlock();
  return served;
}

bool CReadAhead::CreateNewInBulkAuto(ForwardRecord* record, uint64_t pipe_handle) {
  void* memory = ksim::ex::AllocatePool(ksim::PoolType::kNonPaged, sizeof(Entry), kEntryTag);
  if (!memory) return false;  // the request follows the ordinary rules
  auto* entry = new (memory) Entry();
  entry->PipeHandle = pipe_handle;
  entry->Number = record->Number;
  if (!m_Entries.AddTail(entry)) {
    entry->~Entry();
    ksim::ex::FreePoolWithTag(memory, kEntryTag);
    return false;
  }
  record->AutoRepeat = 1;
  // The copies are built from the request before it goes out: once it is
  // queued its answer may complete it, and its sender free it, at any
  // moment. They still reach the service after it.
  CPtrList copies;
  ForwardRecord* unlisted = nullptr;  // the last copy, when the list had no room for it
  for (int32_t i = 1; i < m_RepeatCount && !unlisted; ++i) {
    ForwardRecord* copy = m_pBridge->NewIrpNumber(record);
    if (!copy) break;
    copy->Number = record->Number;
    copy->AutoRepeat = 1;
    m_pBridge->FillIrpSave(copy);
    if (!copies.AddTail(copy)) unlisted = copy;
  }
  m_pBridge->GetIrpToRing3(record);
  while (auto* copy = static_cast<ForwardRecord*>(copies.RemoveHead())) m_pBridge->GetIrpToRing3(copy);
  if (unlisted) m_pBridge->GetIrpToRing3(unlisted);
  return false;
}

bool CReadAhead::ProcessingInBulkAuto(ForwardRecord* record, Entry* entry) {
  record->AutoRepeat = 1;
  record->Number = entry->Number;
  const uint32_t kept = entry->Kept();
  if (kept == 0 && !entry->Overrun) {
    m_pBridge->WaitForAnswer(record);
    return false;
  }
  usb::Urb* urb = BulkUrbOf(record);
  uint32_t n = urb->bulk.transfer_buffer_length;
  auto* destination = static_cast<uint8_t*>(urb->bulk.transfer_buffer);
  if (!destination && urb->bulk.transfer_buffer_mdl &&
      urb->bulk.transfer_buffer_mdl->byte_count >= n) {
    destination = static_cast<uint8_t*>(ksim::mm::GetSystemAddressForMdlSafe(urb->bulk.transfer_buffer_mdl, 16));
  }
  record->AutoCompleted = 1;
  record->ManualPending = 1;
  record->Synchronous = 0;
  ksim::io::MarkIrpPending(record->Irp);
  if (kept == 0) {
    // Every byte before the gap has been taken: this one tells of it, and
    // the answers after it are kept again.
    entry->Overrun = false;
    urb->hdr.status = usb::UsbdStatus::kDataOverrun;
    urb->bulk.transfer_buffer_length = 0;
    record->Irp->io_status.status = ksim::status::kUnsuccessful;
  } else if (!destination && n) {
    // Its buffer cannot be reached: it fails, and the kept bytes stay.
    urb->hdr.status = usb::UsbdStatus::kInvalidParameter;
    urb->bulk.transfer_buffer_length = 0;
    record->Irp->io_status.status = ksim::status::kInvalidParameter;
  } else {
    CMemBuffer& buffer = entry->Buffer;
    uint32_t count = kept <= n ? kept : n;
    if (count) memcpy(destination, buffer.m_pData + entry->Served, count);
    entry->Served += count;
    if (entry->Served == static_cast<uint32_t>(buffer.m_Length)) {
      buffer.m_Length = 0;
      entry->Served = 0;
    }
    urb->hdr.status = usb::UsbdStatus::kSuccess;
    urb->bulk.transfer_buffer_length = count;
    record->Irp->io_status.status = ksim::status::kSuccess;
  }
  m_pBridge->Post(record);
  return true;
}

void CReadAhead::Keep(Entry* entry, const uint8_t* bytes, uint32_t count) {
  // After a gap nothing joins the kept bytes until the program has been
  // told of it: the bytes on either side of it must not read as one stream.
  if (entry->Overrun) return;
  const uint32_t kept = entry->Kept();
  if (count > kMaxKeptBytes - kept) {
    entry->Overrun = true;
    return;
  }
  CMemBuffer& buffer = entry->Buffer;
  const uint32_t room = static_cast<uint32_t>(buffer.m_Capacity - buffer.m_Length);
  if (entry->Served != 0 && count > room) {
    memmove(buffer.m_pData, buffer.m_pData + entry->Served, kept);
    buffer.m_Length = static_cast<int32_t>(kept);
    entry->Served = 0;
  }
  if (buffer.Append(bytes, static_cast<int32_t>(count)) == 0) entry->Overrun = true;  // no memory for it
}

void CReadAhead::SaveBufferInBulkAuto(const IRP_SAVE* answer, const uint8_t* data) {
  if (answer->DataLength < sizeof(uint16_t)) return;
  uint32_t urb_length = static_cast<uint32_t>(data[0] | data[1] << 8);
  if (urb_length > answer->DataLength) return;
  m_Lock.Lock(2);
  if (Entry* entry = Find(0, answer->IrpNumber, true)) {
    uint32_t bytes = answer->DataLength - urb_length;
    if (bytes) Keep(entry, data + urb_length, bytes);
  }
  m_Lock.Unlock();
}

void CReadAhead::Drop(uint32_t number) {
  m_Lock.Lock(3);
  Entry* entry = Find(0, number, true);
  if (entry) {
    for (PTR_LIST_NODE* node = m_Entries.m_pHead; node; node = node->next) {
      if (node->pointer == entry) {
        m_Entries.Remove(node);
        break;
      }
    }
  }
  m_Lock.Unlock();
  if (entry) {
    entry->~Entry();
    ksim::ex::FreePoolWithTag(entry, kEntryTag);
  }
}

void CReadAhead::ClearInBulkAuto() {
  m_Lock.Lock(4);
  while (auto* entry = static_cast<Entry*>(m_Entries.RemoveHead())) {
    entry->~Entry();
    ksim::ex::FreePoolWithTag(entry, kEntryTag);
  }
  m_Lock.Unlock();
}

}  // namespace pemk
