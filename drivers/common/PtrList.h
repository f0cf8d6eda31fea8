#pragma once

// A doubly linked list of pointers, nodes from the list's own lookaside.
// No lock of its own: its users lock around it. A cursor remembers the last
// position looked up, so rising indexes do not walk from the head again.

#include <cstdint>

#include "drivers/common/Event.h"
#include "drivers/common/Lookaside.h"
#include "drivers/common/RefObject.h"

struct PTR_LIST_NODE {
  PTR_LIST_NODE* next;
  PTR_LIST_NODE* previous;
  void* pointer;
};

class CPtrList : public virtual CObjectBase {
 public:
  CPtrList();
  ~CPtrList() override;

  virtual void* At(int32_t index);
  // The node, or null when no node could be had.
  virtual PTR_LIST_NODE* AddTail(void* pointer);
  virtual PTR_LIST_NODE* AddHead(void* pointer);
  virtual bool Remove(PTR_LIST_NODE* node);
  // True whether or not the index existed.
  virtual bool RemoveAt(int32_t index);
  virtual void* GetAt(int32_t index);
  virtual void* RemoveHead();
  virtual int32_t GetCount();
  // False at once when empty; else waits (no time-out) until it is.
  virtual bool WaitEmpty();
  virtual void WaitNotEmpty();

  void Seek(int32_t index);
  void CreateAllocator();

  uint32_t m_Paged;
  PTR_LIST_NODE* m_pHead;
  PTR_LIST_NODE* m_pTail;
  PTR_LIST_NODE* m_pCursor;
  int32_t m_CursorIndex;
  int32_t m_Count;
  CLookaside* m_pAllocator;
  CEvent m_EmptyEvent;
  CEvent m_AddedEvent;

 private:
  void Unlink(PTR_LIST_NODE* node);
};
