/*
 * Holds back interrupt transfers that are answered early. CheckInBulkAuto queues a record under
 * its pipe handle, MayComplete asks whether its turn has come, and Completed removes it and starts
 * the next one if that was already answered. With A and B queued and B answered first, B is
 * marked; when A completes, B becomes the head and goes to the bridge. The queues and the mark are
 * touched under one lock, so an answer cannot slip between check and mark.
 */
#include "drivers/usbforward/InterruptOrder.h"

#include <new>

#include "drivers/usbforward/UrbMarshal.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/usb/Urb.h"

namespace pemk {

namespace usb = ksim::usb;

namespace {
constexpr uint32_t kGroupTag = ksim::MakeTag("Iord");
}  // namespace

// Records point at their group through OrderQueue, so groups stay until the destructor, even with
// an empty queue.
struct CInterruptOrder::Group {
  uint64_t PipeHandle;
  CPtrList Queue;
};

CInterruptOrder::CInterruptOrder(CInterfaceTable* interfaces, ForwardBridge* bridge)
    : m_pInterfaces(interfaces), m_pBridge(bridge) {}

CInterruptOrder::~CInterruptOrder() {
  while (auto* group = static_cast<Group*>(m_Groups.RemoveHead())) {
    // Built by placement new in pool memory, hence the explicit destructor call before the free.
    group->~Group();
    ksim::ex::FreePoolWithTag(group, kGroupTag);
  }
}

void CInterruptOrder::CheckInBulkAuto(ForwardRecord* record) {
  usb::Urb* urb = SubmittedUrb(record->Irp);
  if (!urb || urb->hdr.function != usb::UrbFunction::kBulkOrInterruptTransfer ||
      m_pInterfaces->Lookup(urb->bulk.pipe_handle).PipeType != usb::PipeType::kInterrupt) {
    return;
  }
  m_Lock.Lock(1);
  Group* group = nullptr;
  for (PTR_LIST_NODE* node = m_Groups.m_pHead; node && !group; node = node->next) {
    auto* candidate = static_cast<Group*>(node->pointer);
    if (candidate->PipeHandle == urb->bulk.pipe_handle) group = candidate;
  }
  if (!group) {
    void* memory = ksim::ex::AllocatePool(ksim::PoolType::kNonPaged, sizeof(Group), kGroupTag);
    if (memory) {
      group = new (memory) Group();
      group->PipeHandle = urb->bulk.pipe_handle;
      if (!m_Groups.AddTail(group)) {
        group->~Group();
        ksim::ex::FreePoolWithTag(memory, kGroupTag);
        group = nullptr;
      }
    }
  }
  // Without a group or a queue node the record is left unchanged and takes no part in the
  // ordering.
  if (group && group->Queue.AddTail(record)) {
    record->Synchronous = 0;
    record->OrderQueue = group;
  }
  m_Lock.Unlock();
}

// Needs a record that CheckInBulkAuto queued, since OrderQueue is used without a null check.
bool CInterruptOrder::MayComplete(ForwardRecord* record) {
  m_Lock.Lock(2);
  auto* group = static_cast<Group*>(record->OrderQueue);
  bool first = group->Queue.GetCount() == 0 || group->Queue.m_pHead->pointer == record;
  if (!first) record->CompleteWhenFirst = 1;
  m_Lock.Unlock();
  return first;
}

void CInterruptOrder::Completed(ForwardRecord* record) {
  m_Lock.Lock(3);
  auto* group = static_cast<Group*>(record->OrderQueue);
  ForwardRecord* next = nullptr;
  if (group->Queue.m_pHead && group->Queue.m_pHead->pointer == record) {
    group->Queue.RemoveHead();
    if (group->Queue.m_pHead) {
      auto* head = static_cast<ForwardRecord*>(group->Queue.m_pHead->pointer);
      // The next record stays queued until its own Completed call; here it is just picked out.
      if (head->CompleteWhenFirst) next = head;
    }
  }
  m_Lock.Unlock();
  // Its completion runs now, on a completion thread.
  if (next) m_pBridge->SetCompleteIrpWorkItm(next);
}

}  // namespace pemk
