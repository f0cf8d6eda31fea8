#pragma once

// Bulk-in read-ahead: the first bulk IN transfer on a pipe travels with the
// auto-repeat flag, so the sharing side keeps reading the pipe and answers
// again and again with that request's number. Answers no request waits for
// are kept per pipe; later bulk IN transfers on the pipe are served from
// them at once, or wait for the next answer, with no new request sent.

#include <cstdint>

#include "drivers/common/IrpSave.h"
#include "drivers/common/Locks.h"
#include "drivers/common/PtrList.h"
#include "drivers/usbforward/ForwardRecord.h"
#include "drivers/usbforward/InterfaceTable.h"

namespace pemk {

class CReadAhead {
 public:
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

  CInterfaceTable* m_pInterfaces;
  ForwardBridge* m_pBridge;
  int32_t m_RepeatCount;
  CSpinLock m_Lock;
  CPtrList m_Entries;
};

}  // namespace pemk
