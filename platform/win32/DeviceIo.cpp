/*
 * Turns Win32-style device and event calls into requests on the current KernelLink, and NT
 * statuses back into BOOL results plus a last error kept per thread. A device control takes one of
 * two paths: without an OVERLAPPED the caller blocks until the link's callback has run, with one
 * the callback publishes the outcome in that structure, where GetOverlappedResult reads it. Both
 * paths end in Finish, which decides between success and failure. Waiters for overlapped requests
 * share one mutex and condition variable, whichever request they wait for.
 */
#include "platform/win32/DeviceIo.h"

#include <time.h>

#include <condition_variable>
#include <mutex>

#include "platform/win32/KernelLink.h"

namespace platform::win32 {
namespace {

constexpr uint32_t kStatusPending = 0x103;

// Per thread, so a completion running on another thread cannot disturb the error its caller is
// about to read.
thread_local DWORD last_error = 0;

// Overlapped requests finishing; GetOverlappedResult waits here, so that it
// does not depend on the kind (or presence) of the caller's event.
std::mutex completions_mutex;
std::condition_variable completions;

// The top two bits are the severity: 0xC0000034 gives 3, an error, while 0x80000005 gives 2, a
// warning, and is not counted here.
bool IsError(uint32_t status) { return (status >> 30) == 3; }

uintptr_t Value(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

// The acquire load pairs with the release store in the completion: whoever sees a final status
// here also sees the InternalHigh written before it.
uint32_t PendingOrStatus(const OVERLAPPED* overlapped) {
  return static_cast<uint32_t>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE));
}

// The Win32 result of a finished request.
BOOL Finish(uint32_t status, uint64_t information, DWORD* returned) {
  // Set on failure too: a request ending in 0x80000005 returns FALSE with ERROR_MORE_DATA, yet
  // still reports its byte count.
  if (returned) *returned = static_cast<DWORD>(information);
  // Success and information statuses; warnings and errors fail.
  if ((status >> 30) <= 1 && status != kStatusPending) return 1;
  SetLastError(ErrorOfStatus(status));
  return 0;
}

}  // namespace

DWORD ErrorOfStatus(uint32_t status) {
  struct Row {
    uint32_t status;
    DWORD error;
  };
  static constexpr Row kRows[] = {
      {0x00000000, ERROR_SUCCESS},
      {kStatusPending, ERROR_IO_PENDING},
      {0x80000005, ERROR_MORE_DATA},              // buffer overflow
      {0xC0000001, ERROR_GEN_FAILURE},            // unsuccessful
      {0xC0000008, ERROR_INVALID_HANDLE},
      {0xC000000D, ERROR_INVALID_PARAMETER},
      {0xC000000E, ERROR_DEVICE_NOT_CONNECTED},   // no such device
      {0xC0000010, ERROR_INVALID_FUNCTION},       // invalid device request
      {0xC0000022, ERROR_ACCESS_DENIED},
      {0xC0000034, ERROR_FILE_NOT_FOUND},         // object name not found
      {0xC000003A, ERROR_FILE_NOT_FOUND},         // object path not found
      {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},
      {0xC00000BB, ERROR_NOT_SUPPORTED},
      {0xC0000120, ERROR_OPERATION_ABORTED},      // cancelled
      {0xC000013C, ERROR_DEVICE_NOT_CONNECTED},   // remote disconnect: the kernel host is gone
      {0xC0000225, ERROR_NOT_FOUND},
  };
  for (const Row& row : kRows) {
    if (row.status == status) return row.error;
  }
  // A status without a row, 0x80000028 for instance, becomes the general failure.
  return ERROR_GEN_FAILURE;
}

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD error) { last_error = error; }

HANDLE CreateFileW(const char16_t* name, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  uintptr_t handle = 0;
  uint32_t status = CurrentKernelLink().Open(name ? name : u"", &handle);
  // A status that is no error but comes without a handle also fails, with a general error, since
  // the status itself might translate to success.
  if (IsError(status) || !handle) {
    SetLastError(IsError(status) ? ErrorOfStatus(status) : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HANDLE>(handle);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD input_length, void* output,
                     DWORD output_length, DWORD* returned, OVERLAPPED* overlapped) {
  if (returned) *returned = 0;
  if (!device || device == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  KernelLink& link = CurrentKernelLink();
  if (!overlapped) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    uint32_t final_status = 0;
    uint64_t final_information = 0;
    link.DeviceIoControl(Value(device), code, input, input_length, output, output_length, nullptr,
                         [&](uint32_t status, uint64_t information) {
                           std::lock_guard<std::mutex> lock(mutex);
                           final_status = status;
                           final_information = information;
                           done = true;
                           // Notified with the lock held: the waiter cannot return, and destroy
                           // the mutex and condition variable on its stack, before this call is
                           // over.
                           cv.notify_all();
                         });
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
    return Finish(final_status, final_information, returned);
  }
  overlapped->InternalHigh = 0;
  // Marked pending before the link is called, as the completion may run on another thread before
  // that call returns; a later store would overwrite its final status.
  __atomic_store_n(&overlapped->Internal, kStatusPending, __ATOMIC_RELEASE);
  if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
  // Copied because the completion still needs the event after publishing the status, when the
  // OVERLAPPED may already serve another request.
  HANDLE event = overlapped->hEvent;
  bool pending = link.DeviceIoControl(
      Value(device), code, input, input_length, output, output_length, overlapped,
      [overlapped, event](uint32_t status, uint64_t information) {
        // The caller may reuse the OVERLAPPED as soon as it reads done.
        overlapped->InternalHigh = information;
        {
          // Without the lock, the status could change between a waiter's check and its sleep, and
          // the notification would be missed.
          std::lock_guard<std::mutex> lock(completions_mutex);
          __atomic_store_n(&overlapped->Internal, status, __ATOMIC_RELEASE);
        }
        if (event) CurrentKernelLink().SetEvent(Value(event));
        completions.notify_all();
      });
  if (pending) {
    SetLastError(ERROR_IO_PENDING);
    return 0;
  }
  // Not pended means the callback has already run, so the final status and count are in the
  // OVERLAPPED.
  return Finish(PendingOrStatus(overlapped), overlapped->InternalHigh, returned);
}

BOOL GetOverlappedResult(HANDLE, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (!overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (PendingOrStatus(overlapped) == kStatusPending) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return 0;
    }
    std::unique_lock<std::mutex> lock(completions_mutex);
    // The notification is for all requests, so each waiter checks its own status again.
    completions.wait(lock, [&] { return PendingOrStatus(overlapped) != kStatusPending; });
  }
  return Finish(PendingOrStatus(overlapped), overlapped->InternalHigh, transferred);
}

BOOL CancelIoEx(HANDLE device, OVERLAPPED* overlapped) {
  if (CurrentKernelLink().Cancel(Value(device), overlapped)) return 1;
  SetLastError(ERROR_NOT_FOUND);
  return 0;
}

BOOL CloseHandle(HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  uint32_t status = CurrentKernelLink().Close(Value(handle));
  // Unlike in Finish, a warning counts as success here.
  if (!IsError(status)) return 1;
  SetLastError(ErrorOfStatus(status));
  return 0;
}

HANDLE CreateEventW(void*, BOOL manual_reset, BOOL initial_state, const char16_t*) {
  uintptr_t handle = CurrentKernelLink().CreateEvent(manual_reset != 0, initial_state != 0);
  if (!handle) SetLastError(ERROR_NO_SYSTEM_RESOURCES);
  return reinterpret_cast<HANDLE>(handle);
}

BOOL SetEvent(HANDLE event) { return CurrentKernelLink().SetEvent(Value(event)) ? 1 : 0; }

BOOL ResetEvent(HANDLE event) { return CurrentKernelLink().ResetEvent(Value(event)) ? 1 : 0; }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // Widened to 64 bits so that only INFINITE becomes -1; 0xFFFFFFFE stays a wait of 4294967294 ms.
  int64_t timeout = milliseconds == INFINITE ? -1 : int64_t{milliseconds};
  switch (CurrentKernelLink().Wait(Value(handle), timeout)) {
    case KernelLink::WaitResult::kSignalled: return WAIT_OBJECT_0;
    case KernelLink::WaitResult::kTimeout: return WAIT_TIMEOUT;
    case KernelLink::WaitResult::kFailed: break;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Wraps to 0 after 2^32 ms, about 49.7 days: 4294967 s and 296 ms gives 0. Unsigned subtraction
  // of two readings still gives the right interval across one wrap.
  return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

}  // namespace platform::win32
