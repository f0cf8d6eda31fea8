/*
 * Wraps a kernel event so that waits take milliseconds and report a plain yes or no, with a
 * time-out counting as no.
 */
#include "drivers/common/Event.h"

using namespace ksim;

CEvent::CEvent(int32_t type, bool state) { ke::InitializeEvent(&m_Event, type, state); }

bool CEvent::Wait(int32_t ms) {
  NtStatus status;
  if (ms == -1) {
    status = ke::WaitForSingleObject(&m_Event, WaitReason::kExecutive, ProcessorMode::kKernel,
                                     false, nullptr);
  } else {
    // Negative means relative, in units of 100 ns: 50 ms becomes -500000.
    int64_t timeout =
        static_cast<int32_t>(static_cast<uint32_t>(ms) * static_cast<uint32_t>(-10000));
    if (ke::GetCurrentIrql() > kPassiveLevel) timeout = 0;
    status = ke::WaitForSingleObject(&m_Event, WaitReason::kExecutive, ProcessorMode::kKernel,
                                     false, &timeout);
  }
  return status == status::kSuccess;
}

void CEvent::Set() { ke::SetEvent(&m_Event, 0, false); }

void CEvent::Clear() { ke::ClearEvent(&m_Event); }
