/*
 * Gives kernel status codes a type of their own, with named values and predicates that sort them
 * by severity. Severity sits in the top two bits: 0 is success, 1 informational, 2 a warning and 3
 * an error. The predicates look at those bits alone, so they also classify values that have no
 * name here. The type is a scoped enum, so turning a code into a number takes an explicit
 * conversion such as ToU32.
 */
#pragma once

#include <cstdint>

namespace ksim {

// An NTSTATUS. Open on purpose: any 32-bit value may arrive in a record from
// another process or node, so every value must be representable.
enum class NtStatus : uint32_t {};

namespace status {
inline constexpr NtStatus kSuccess{0x00000000};
inline constexpr NtStatus kAlerted{0x00000101};
// The top bit is clear, so NtSuccess accepts a timeout, as it does kPending. Callers that care
// must compare with the exact code.
inline constexpr NtStatus kTimeout{0x00000102};
inline constexpr NtStatus kPending{0x00000103};
inline constexpr NtStatus kMoreEntries{0x00000105};
inline constexpr NtStatus kDatatypeMisalignment{0x80000002};
// As a signed number this is negative, and shifted right by 30 it gives 2, so both NtSuccess and
// NtError return false for it.
inline constexpr NtStatus kBufferOverflow{0x80000005};
inline constexpr NtStatus kNoMoreEntries{0x8000001A};
inline constexpr NtStatus kUnsuccessful{0xC0000001};
inline constexpr NtStatus kNotImplemented{0xC0000002};
inline constexpr NtStatus kAccessViolation{0xC0000005};
inline constexpr NtStatus kInvalidHandle{0xC0000008};
inline constexpr NtStatus kInfoLengthMismatch{0xC0000004};
inline constexpr NtStatus kInvalidParameter{0xC000000D};
inline constexpr NtStatus kNoSuchDevice{0xC000000E};
inline constexpr NtStatus kInvalidDeviceRequest{0xC0000010};
inline constexpr NtStatus kMoreProcessingRequired{0xC0000016};
inline constexpr NtStatus kAccessDenied{0xC0000022};
inline constexpr NtStatus kBufferTooSmall{0xC0000023};
inline constexpr NtStatus kObjectTypeMismatch{0xC0000024};
inline constexpr NtStatus kObjectNameInvalid{0xC0000033};
inline constexpr NtStatus kObjectNameNotFound{0xC0000034};
inline constexpr NtStatus kObjectNameCollision{0xC0000035};
inline constexpr NtStatus kDeletePending{0xC0000056};
inline constexpr NtStatus kUnknownRevision{0xC0000058};
inline constexpr NtStatus kInvalidAcl{0xC0000077};
inline constexpr NtStatus kInvalidSid{0xC0000078};
inline constexpr NtStatus kAllottedSpaceExceeded{0xC0000099};
inline constexpr NtStatus kInsufficientResources{0xC000009A};
inline constexpr NtStatus kDeviceNotConnected{0xC000009D};
inline constexpr NtStatus kIoTimeout{0xC00000B5};
inline constexpr NtStatus kNotSupported{0xC00000BB};
inline constexpr NtStatus kCancelled{0xC0000120};
inline constexpr NtStatus kInvalidDeviceState{0xC0000184};
inline constexpr NtStatus kNotFound{0xC0000225};
}  // namespace status

// NT_SUCCESS: success and informational values.
constexpr bool NtSuccess(NtStatus s) { return static_cast<int32_t>(s) >= 0; }
// NT_ERROR: severity 3. Warnings (severity 2) are neither success nor error.
constexpr bool NtError(NtStatus s) { return (static_cast<uint32_t>(s) >> 30) == 3; }

// For printing and for records, where a plain integer is needed.
constexpr uint32_t ToU32(NtStatus s) { return static_cast<uint32_t>(s); }

}  // namespace ksim
