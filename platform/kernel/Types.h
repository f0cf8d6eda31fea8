#pragma once

// Basic kernel types shared by every group of calls. Layouts are the x64
// ones wherever a record may later cross a process or the network; those
// are pinned below.

#include <cstddef>
#include <cstdint>

#include "platform/kernel/Status.h"

namespace ksim {

using Irql = uint8_t;
inline constexpr Irql kPassiveLevel = 0;
inline constexpr Irql kApcLevel = 1;
inline constexpr Irql kDispatchLevel = 2;
inline constexpr Irql kHighLevel = 15;

// KPROCESSOR_MODE.
struct ProcessorMode {
  enum : int8_t { kKernel = 0, kUser = 1 };
};

using Handle = void*;
using Wchar = char16_t;

// POOL_TYPE values the drivers use.
struct PoolType {
  enum : int32_t { kNonPaged = 0, kPaged = 1, kNonPagedNx = 512 };
};

// UNICODE_STRING: lengths in bytes, the buffer need not be terminated.
struct UnicodeString {
  uint16_t length;
  uint16_t maximum_length;
  Wchar* buffer;
};
static_assert(sizeof(UnicodeString) == 16);
static_assert(offsetof(UnicodeString, buffer) == 8);

struct ListEntry {
  ListEntry* flink;
  ListEntry* blink;
};

// OBJECT_ATTRIBUTES.
struct ObjectAttributes {
  uint32_t length;
  Handle root_directory;
  const UnicodeString* object_name;
  uint32_t attributes;
  void* security_descriptor;
  void* security_quality_of_service;
};
static_assert(sizeof(ObjectAttributes) == 48);
static_assert(offsetof(ObjectAttributes, object_name) == 16);
static_assert(offsetof(ObjectAttributes, attributes) == 24);

struct ObjAttribute {
  enum : uint32_t { kCaseInsensitive = 0x40, kKernelHandle = 0x200 };
};

// ACCESS_MASK bits the drivers pass.
struct Access {
  enum : uint32_t {
    kDelete = 0x00010000,
    kWriteDac = 0x00040000,
    kGenericAll = 0x10000000,
    kGenericExecute = 0x20000000,
    kGenericWrite = 0x40000000,
    kGenericRead = 0x80000000,
  };
};

// Builds a UNICODE_STRING over a literal that outlives it.
UnicodeString MakeUnicodeString(const Wchar* text);

}  // namespace ksim
