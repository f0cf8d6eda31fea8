/*
 * Keeps nonpaged copies of USB interface records in a list guarded by one spin lock. A full
 * selection refills the list, a single interface selection swaps one record, and the lookups walk
 * it and hand back values instead of pointers into it. The list stores bare pointers, so the code
 * that unlinks a record must also free it, with the tag it was allocated under.
 */
#include "drivers/usbforward/InterfaceTable.h"

#include <cstring>

#include "platform/kernel/Pool.h"

namespace pemk {

using ksim::NtStatus;
using ksim::usb::InterfaceInformation;
using ksim::usb::PipeInformation;
using ksim::usb::kInterfacePipesAt;
namespace status = ksim::status;

namespace {

constexpr uint32_t kInterfaceTag = ksim::MakeTag("Ifce");
constexpr NtStatus kNoMemory{0xC0000017};

// Reads info->length bytes, so the caller must know that many are there. Null means a length below
// the fixed head or a failed allocation, and both callers report either as kNoMemory.
InterfaceInformation* Copy(const InterfaceInformation* info) {
  if (info->length < kInterfacePipesAt) return nullptr;
  auto* copy = static_cast<InterfaceInformation*>(
      ksim::ex::AllocatePool(ksim::PoolType::kNonPaged, info->length, kInterfaceTag));
  if (copy) memcpy(copy, info, info->length);
  return copy;
}

}  // namespace

// Takes the smaller of the stated pipe count and what fits in the length. With a 24-byte head and
// 24-byte pipes, a length of 72 has room for (72 - 24) / 24 = 2, so a record claiming 4 pipes
// yields 2.
uint32_t CInterfaceTable::PipesIn(const InterfaceInformation* info) {
  if (info->length < kInterfacePipesAt) return 0;
  uint32_t room = static_cast<uint32_t>((info->length - kInterfacePipesAt) / sizeof(PipeInformation));
  return info->number_of_pipes < room ? info->number_of_pipes : room;
}

CInterfaceTable::CInterfaceTable() = default;

CInterfaceTable::~CInterfaceTable() { ClearInterfaceInfo(); }

NtStatus CInterfaceTable::InitInterfaceInfo(const InterfaceInformation* first, uint32_t count,
                                            const uint8_t* end) {
  ClearInterfaceInfo();
  const auto* at = reinterpret_cast<const uint8_t*>(first);
  for (uint32_t i = 0; i < count; ++i) {
    // Length may be read only once the fixed head is known to end before `end`, so that test must
    // stay first in the condition.
    const auto* info = reinterpret_cast<const InterfaceInformation*>(at);
    // Records follow each other by their Length, which the answer gives:
    // one that would put the next record off its alignment ends the walk.
    if (at + kInterfacePipesAt > end || info->length < kInterfacePipesAt || at + info->length > end ||
        info->length % alignof(InterfaceInformation) != 0) {
      // The walk still ends in success: if the second of three records is bad, the table holds the
      // first and the caller sees kSuccess.
      break;
    }
    InterfaceInformation* copy = Copy(info);
    if (!copy) return kNoMemory;
    m_Lock.Lock(1);
    PTR_LIST_NODE* node = m_Entries.AddTail(copy);
    m_Lock.Unlock();
    // Without a node the list does not own the copy, so it is freed here.
    if (!node) {
      ksim::ex::FreePoolWithTag(copy, kInterfaceTag);
      return kNoMemory;
    }
    at += info->length;
  }
  return status::kSuccess;
}

NtStatus CInterfaceTable::SetNewInterface(const InterfaceInformation* info) {
  // Copied before the lock is taken and the old record unlinked, so a failure here leaves the
  // table as it was.
  InterfaceInformation* copy = Copy(info);
  if (!copy) return kNoMemory;
  m_Lock.Lock(2);
  for (PTR_LIST_NODE* node = m_Entries.m_pHead; node; node = node->next) {
    auto* entry = static_cast<InterfaceInformation*>(node->pointer);
    if (entry->interface_number == info->interface_number) {
      m_Entries.Remove(node);
      ksim::ex::FreePoolWithTag(entry, kInterfaceTag);
      // The walk must stop here, because node has been removed and its next may no longer be read.
      // The replacement goes to the tail, so a replaced interface can change its place in the
      // list.
      break;
    }
  }
  PTR_LIST_NODE* added = m_Entries.AddTail(copy);
  m_Lock.Unlock();
  if (!added) {
    ksim::ex::FreePoolWithTag(copy, kInterfaceTag);
    return kNoMemory;
  }
  return status::kSuccess;
}

// The lock is taken anew for each record and is not held while one is freed.
void CInterfaceTable::ClearInterfaceInfo() {
  while (InterfaceInformation* entry = TakeFirst()) FreeTaken(entry);
}

InterfaceInformation* CInterfaceTable::TakeFirst() {
  m_Lock.Lock(3);
  auto* entry = static_cast<InterfaceInformation*>(m_Entries.RemoveHead());
  m_Lock.Unlock();
  return entry;
}

void CInterfaceTable::FreeTaken(InterfaceInformation* info) { ksim::ex::FreePoolWithTag(info, kInterfaceTag); }

// Copies the fields out under the lock, so the result stays usable after the record is replaced or
// freed. The first pipe with the handle wins.
PipeLookup CInterfaceTable::Lookup(uint64_t pipe_handle) {
  PipeLookup found;
  m_Lock.Lock(4);
  for (PTR_LIST_NODE* node = m_Entries.m_pHead; node && !found.Found; node = node->next) {
    auto* entry = static_cast<InterfaceInformation*>(node->pointer);
    uint32_t pipes = PipesIn(entry);
    for (uint32_t i = 0; i < pipes; ++i) {
      const PipeInformation& pipe = entry->pipes[i];
      if (pipe.pipe_handle != pipe_handle) continue;
      found.Found = true;
      found.PipeType = pipe.pipe_type;
      found.EndpointAddress = pipe.endpoint_address;
      found.Class = entry->klass;
      // Drops the direction bit 0x80, so 0x01 and 0x81 both give 1.
      auto number = [](const PipeInformation& p) { return p.endpoint_address & 0x7F; };
      found.Paired = (i > 0 && number(entry->pipes[i - 1]) == number(pipe)) ||
                     (i + 1 < pipes && number(entry->pipes[i + 1]) == number(pipe));
      break;
    }
  }
  m_Lock.Unlock();
  return found;
}

// For a pipe handle 0xB1BE000000000181, `low` is 0x00000181. If two handles share a low half, the
// first in list order is returned.
bool CInterfaceTable::FindByLowHalf(uint32_t low, uint64_t* full) {
  bool found = false;
  m_Lock.Lock(6);
  for (PTR_LIST_NODE* node = m_Entries.m_pHead; node && !found; node = node->next) {
    auto* entry = static_cast<InterfaceInformation*>(node->pointer);
    uint32_t pipes = PipesIn(entry);
    for (uint32_t i = 0; i < pipes && !found; ++i) {
      if (static_cast<uint32_t>(entry->pipes[i].pipe_handle) != low) continue;
      *full = entry->pipes[i].pipe_handle;
      found = true;
    }
  }
  m_Lock.Unlock();
  return found;
}

uint32_t CInterfaceTable::Count() {
  m_Lock.Lock(5);
  uint32_t count = static_cast<uint32_t>(m_Entries.GetCount());
  m_Lock.Unlock();
  return count;
}

}  // namespace pemk
