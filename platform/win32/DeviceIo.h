#pragma once

// The Win32 calls a user process makes on devices and events, as far as the
// service uses them: opening a device by name, device I/O control
// (synchronous or overlapped), overlapped results and cancellation, closing,
// unnamed events and waits. They reach the kernel through the process's
// KernelLink; results and last errors are the Win32 ones.

#include <cstdint>

namespace platform::win32 {

using HANDLE = void*;
using BOOL = int;
using DWORD = uint32_t;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Filled by the kernel side: `Internal` holds the NT status (0x103 while
// pending), `InternalHigh` the information.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;

// The Win32 error of an NT status (one table for every call here).
DWORD ErrorOfStatus(uint32_t status);

DWORD GetLastError();
void SetLastError(DWORD error);

HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD share, void* security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
// TRUE only for a success that is not pending; with `overlapped`, a pended
// request gives FALSE with ERROR_IO_PENDING and completes into it later
// (its event is reset now and set then).
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD input_length, void* output,
                     DWORD output_length, DWORD* returned, OVERLAPPED* overlapped);
// With `wait`, blocks until the request is done; without, FALSE with
// ERROR_IO_INCOMPLETE while it is pending.
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
// Null `overlapped`: every request of the handle.
BOOL CancelIoEx(HANDLE device, OVERLAPPED* overlapped);
BOOL CloseHandle(HANDLE handle);

HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state, const char16_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Milliseconds since the system started.
DWORD GetTickCount();

}  // namespace platform::win32
