/*
 * Keeps pointers in a doubly linked list, with a cursor for indexed lookup and two events that
 * report the list running empty or gaining a node. Index calls go through Seek, which leaves the
 * cursor on the node or clears it, and removals end in Unlink. Adding at the head and unlinking
 * reset the cursor because positions shift; adding at the tail leaves it valid. What the stored
 * pointers refer to is not freed or reference counted here, so that stays with the list's user.
 */
#include "drivers/common/PtrList.h"

#include "drivers/common/KernelUtils.h"

using namespace ksim;

namespace {

constexpr uint32_t kNodeSize = 128;
// Each list's nodes get a tag of their own. Plain increment: two lists
// made at the same moment may share one, which is harmless.
uint32_t g_NextListTag = kPtrListFirstTag;

}  // namespace

CPtrList::CPtrList()
    : m_Paged(0),
      m_pHead(nullptr),
      m_pTail(nullptr),
      m_pCursor(nullptr),
      m_CursorIndex(-1),
      m_Count(0),
      m_pAllocator(nullptr),
      m_EmptyEvent(EventType::kSynchronization, true),
      m_AddedEvent(EventType::kSynchronization, false) {
  CreateAllocator();
}

CPtrList::~CPtrList() {
  while (m_Count != 0) RemoveHead();
  // Must come after the loop, since Unlink hands each node back to this allocator.
  if (m_pAllocator) m_pAllocator->Release();
}

// Can also replace an allocator already in place. Do that only while the list is empty, because
// Unlink frees a node to whichever allocator is current.
void CPtrList::CreateAllocator() {
  CLookaside* allocator = new (kPtrListAllocatorTag) CLookaside(m_Paged, kNodeSize, g_NextListTag);
  g_NextListTag++;
  if (allocator) allocator->AddRef();
  CLookaside* previous = m_pAllocator;
  m_pAllocator = allocator;
  if (previous) previous->Release();
}

void* CPtrList::At(int32_t index) { return GetAt(index); }

PTR_LIST_NODE* CPtrList::AddTail(void* pointer) {
  auto* node = m_pAllocator ? static_cast<PTR_LIST_NODE*>(m_pAllocator->Alloc()) : nullptr;
  if (!node) return nullptr;
  node->next = nullptr;
  node->previous = m_pTail;
  if (m_pTail) {
    m_pTail->next = node;
  } else {
    m_pHead = node;
  }
  m_pTail = node;
  m_Count++;
  node->pointer = pointer;
  m_EmptyEvent.Clear();
  m_AddedEvent.Set();
  return node;
}

PTR_LIST_NODE* CPtrList::AddHead(void* pointer) {
  auto* node = m_pAllocator ? static_cast<PTR_LIST_NODE*>(m_pAllocator->Alloc()) : nullptr;
  if (!node) return nullptr;
  node->previous = nullptr;
  node->next = m_pHead;
  if (m_pHead) {
    m_pHead->previous = node;
  } else {
    m_pTail = node;
  }
  m_pHead = node;
  m_Count++;
  node->pointer = pointer;
  m_pCursor = nullptr;
  m_CursorIndex = -1;
  m_EmptyEvent.Clear();
  m_AddedEvent.Set();
  return node;
}

// With the cursor at 3, Seek(5) takes two steps, while Seek(2) starts again from the head. A
// negative index or one past the end leaves no cursor.
void CPtrList::Seek(int32_t index) {
  if (index < 0) {
    m_pCursor = nullptr;
    m_CursorIndex = -1;
    return;
  }
  PTR_LIST_NODE* node = m_pHead;
  int32_t position = 0;
  if (m_pCursor && m_CursorIndex <= index) {
    node = m_pCursor;
    position = m_CursorIndex;
  }
  while (node && position < index) {
    node = node->next;
    position++;
  }
  m_pCursor = node;
  m_CursorIndex = node ? index : -1;
}

void* CPtrList::GetAt(int32_t index) {
  Seek(index);
  return m_pCursor ? m_pCursor->pointer : nullptr;
}

void CPtrList::Unlink(PTR_LIST_NODE* node) {
  if (node->previous) {
    node->previous->next = node->next;
  } else {
    m_pHead = node->next;
  }
  if (node->next) {
    node->next->previous = node->previous;
  } else {
    m_pTail = node->previous;
  }
  // The cursor may be on the node about to be freed, and later nodes move down by one.
  m_pCursor = nullptr;
  m_CursorIndex = -1;
  m_pAllocator->Free(node);
  m_Count--;
  if (m_Count == 0) m_EmptyEvent.Set();
}

bool CPtrList::RemoveAt(int32_t index) {
  Seek(index);
  // The node is passed by value, so Unlink can clear the cursor while working on it.
  if (m_pCursor) Unlink(m_pCursor);
  return true;
}

// The node must be non-null and still in this list; nothing here checks that.
bool CPtrList::Remove(PTR_LIST_NODE* node) {
  Unlink(node);
  return true;
}

void* CPtrList::RemoveHead() {
  if (m_Count == 0) return nullptr;
  void* pointer = GetAt(0);
  RemoveAt(0);
  return pointer;
}

int32_t CPtrList::GetCount() { return m_Count; }

bool CPtrList::WaitEmpty() {
  if (m_Count == 0) return false;
  m_EmptyEvent.Wait(-1);
  return true;
}

// The event is a flag, not a count: three additions before the wait give one wake, and removals do
// not clear it. A woken caller must cope with several nodes or none.
void CPtrList::WaitNotEmpty() {
  m_AddedEvent.Wait(-1);
  m_AddedEvent.Clear();
}
