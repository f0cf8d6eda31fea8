#pragma once

// Bulk-in read-ahead: the first bulk IN transfer on a pipe travels with the
// auto-repeat flag, so the sharing side keeps reading the pipe and answers
// again and again with that request's number. Answers no request waits for
// are kept per pipe; later bulk IN transfers on the pipe are served from
// them at once, or wait for the next answer, with no new request sent.
//
// The sharing side reads on whether or not a program here does, so what is
// kept has a bound: an answer past it is lost, and so is every one after it
// until the program has taken the bytes kept before it; its next transfer
// then fails with a data overrun, so that the gap is never read as data.

#include <cstdint>

#include "drivers/common/IrpSave.h"
#include "drivers/common/Locks.h"
#include "drivers/common/PtrList.h"
#include "drivers/usbforward/ForwardRecord.h"
#include "drivers/usbforward/InterfaceTable.h"

namespace pemk {

class CReadAhead {
 public:
  // Room for about a second of a USB 2 pipe's bytes that no program read.
  static constexpr uint32_t kMaxKeptBytes = 32u << 20;

  // `repeat_count`: copies of the first request kept at the service.
  CReadAhead(CInterfaceTable* interfaces, ForwardBridge* bridge, int32_t repeat_count);
  ~CReadAhead();

  // True when the request was served from the kept bytes (it is then
  // posted for completion and pends).
  bool CheckInBulkAuto(ForwardRecord* record);
  // An answer no record waited for: its transfer bytes join the pipe's.
  void SaveBufferInBulkAuto(const IRP_SAVE* answer, const uint8_t* data);
  // A request with this number was cancelled: its pipe starts afresh.
  void Drop(uint32_t number);
  void ClearInBulkAuto();

 private:
  struct Entry;
  Entry* Find(uint64_t pipe_handle, uint32_t number, bool by_number);
  bool CreateNewInBulkAuto(ForwardRecord* record, uint64_t pipe_handle);
  bool ProcessingInBulkAuto(ForwardRecord* record, Entry* entry);
  static void Keep(Entry* entry, const uint8_t* bytes, uint32_t count);

  CInterfaceTable* m_pInterfaces;
  ForwardBridge* m_pBridge;
  int32_t m_RepeatCount;
  CSpinLock m_Lock;
  CPtrList m_Entries;
};

}  // namespace pemk
