/*
 * Keeps circular lists in which the head is itself a node, so inserting and unlinking need no null
 * checks once InitializeListHead has made the head point to itself.
 */
#pragma once

// The doubly linked list helpers drivers use on ListEntry.

#include <cstddef>

#include "platform/kernel/Types.h"

namespace ksim {

inline void InitializeListHead(ListEntry* head) { head->flink = head->blink = head; }
inline bool IsListEmpty(const ListEntry* head) { return head->flink == head; }

inline void InsertTailList(ListEntry* head, ListEntry* entry) {
  entry->flink = head;
  entry->blink = head->blink;
  // The old tail is still reached through head->blink here, so head->blink may change only
  // afterwards.
  head->blink->flink = entry;
  head->blink = entry;
}

inline bool RemoveEntryList(ListEntry* entry) {
  entry->blink->flink = entry->flink;
  entry->flink->blink = entry->blink;
  // Equal neighbours mean that only the head is left: in head, A, removing A finds head on both
  // sides.
  bool empty = entry->flink == entry->blink;
  entry->flink = entry->blink = entry;
  return empty;
}

inline ListEntry* RemoveHeadList(ListEntry* head) {
  ListEntry* entry = head->flink;
  RemoveEntryList(entry);
  return entry;
}

// CONTAINING_RECORD.
template <typename T>
T* ContainingRecord(ListEntry* entry, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(entry) - offset);
}

}  // namespace ksim
