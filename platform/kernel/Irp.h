#pragma once

// I/O request packets and their stack locations, in the x64 layout: the
// parameter words travel as they are in records sent to the service.

#include <cstddef>
#include <cstdint>

#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"

namespace ksim {

struct Irp;
struct Mdl;
struct Event;
class UserRequest;

using CompletionRoutine = NtStatus (*)(DeviceObject* device, Irp* irp, void* context);
using DriverCancel = void (*)(DeviceObject* device, Irp* irp);

struct IoStatusBlock {
  NtStatus status;
  uint32_t reserved;  // the pointer half of the union
  uint64_t information;
};
static_assert(sizeof(IoStatusBlock) == 16);
static_assert(offsetof(IoStatusBlock, information) == 8);

// SL_ bits of IoStackLocation::control.
struct StackControl {
  enum : uint8_t {
    kPendingReturned = 0x01,
    kInvokeOnCancel = 0x20,
    kInvokeOnSuccess = 0x40,
    kInvokeOnError = 0x80,
  };
};

// Transfer methods, the low two bits of a control code.
struct IoctlMethod {
  enum : uint32_t { kBuffered = 0, kInDirect = 1, kOutDirect = 2, kNeither = 3 };
};

constexpr uint32_t CtlCode(uint32_t device_type, uint32_t function, uint32_t method,
                           uint32_t access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

// The four parameter words, x64 order.
union IoParameters {
  uint64_t words[4];
  struct {
    uint32_t output_buffer_length;
    uint32_t pad0;
    uint32_t input_buffer_length;
    uint32_t pad1;
    uint32_t io_control_code;
    uint32_t pad2;
    void* type3_input_buffer;
  } device_io_control;
  struct {
    uint32_t length;
    uint32_t pad0;
    uint32_t key;
    uint32_t pad1;
    int64_t byte_offset;
  } read, write;
  struct {
    void* argument1;
    void* argument2;
    void* argument3;
    void* argument4;
  } others;
  struct {
    uint32_t id_type;
  } query_id;
  struct {
    uint32_t device_text_type;
    uint32_t pad0;
    uint32_t locale_id;
  } query_device_text;
  struct {
    const void* interface_type;
    uint16_t size;
    uint16_t version;
    uint32_t pad0;
    void* interface;
    void* interface_specific_data;
  } query_interface;
  struct {
    void* capabilities;
  } device_capabilities;
  struct {
    uint32_t type;
  } query_device_relations;
  struct {
    uint32_t system_context;
    uint32_t pad0;
    uint32_t type;
    uint32_t pad1;
    uint32_t state;
    uint32_t pad2;
    uint32_t shutdown_type;
  } power;
};
static_assert(sizeof(IoParameters) == 32);
static_assert(offsetof(IoParameters, device_io_control.input_buffer_length) == 8);
static_assert(offsetof(IoParameters, device_io_control.io_control_code) == 16);
static_assert(offsetof(IoParameters, device_io_control.type3_input_buffer) == 24);
static_assert(offsetof(IoParameters, read.byte_offset) == 16);
static_assert(offsetof(IoParameters, query_device_text.locale_id) == 8);
static_assert(offsetof(IoParameters, query_interface.version) == 10);
static_assert(offsetof(IoParameters, query_interface.interface) == 16);
static_assert(offsetof(IoParameters, power.state) == 16);

struct IoStackLocation {
  uint8_t major_function;
  uint8_t minor_function;
  uint8_t flags;
  uint8_t control;
  IoParameters parameters;
  DeviceObject* device_object;
  FileObject* file_object;
  CompletionRoutine completion_routine;
  void* context;
};
static_assert(offsetof(IoStackLocation, parameters) == 8);
static_assert(offsetof(IoStackLocation, device_object) == 40);
static_assert(offsetof(IoStackLocation, completion_routine) == 56);
static_assert(sizeof(IoStackLocation) == 72);

// Who made an IRP decides what happens when completion reaches the top.
enum class IrpOrigin : uint8_t {
  kDriver,    // io::AllocateIrp: must be stopped by a completion routine
  kThreaded,  // BuildDeviceIoControlRequest / BuildSynchronousFsdRequest
  kUser,      // a user process's request
};

inline constexpr int16_t kIrpType = 6;
inline constexpr int16_t kRetiredIrpType = 0x7E7E;

struct Irp {
  int16_t type;  // 6 while live; poisoned once retired
  uint16_t size;
  Mdl* mdl_address;
  uint32_t flags;
  void* system_buffer;  // AssociatedIrp.SystemBuffer
  IoStatusBlock io_status;
  int8_t requestor_mode;
  bool pending_returned;
  int8_t stack_count;
  int8_t current_location;  // stack_count + 1 for a fresh request
  bool cancel;
  Irql cancel_irql;
  DriverCancel cancel_routine;
  void* user_buffer;
  IoStatusBlock* user_iosb;
  Event* user_event;
  void* driver_context[4];  // Tail.Overlay.DriverContext
  ListEntry list_entry;     // Tail.Overlay.ListEntry, the current owner's
  FileObject* original_file_object;
  struct {
    IrpOrigin origin;
    Image* image;              // charged for a driver-allocated IRP
    uint64_t pending_marks;    // bit n: location n was marked pending
    uint64_t pending_unchecked;  // bit n: location n returned PENDING unmarked, still below
    UserRequest* user_request;
    void* caller_output;       // threaded buffered requests: where to copy back
    uint32_t caller_output_length;
    uint64_t serial;
    // Holders that read the IRP after it may have been completed (a
    // dispatch still returning, a cancel in progress); the high bit is set
    // once the quarantine has let it go, and the last holder frees it.
    uint32_t pins;
  } internal;

  IoStackLocation* stack() { return reinterpret_cast<IoStackLocation*>(this + 1); }
};

}  // namespace ksim
