#pragma once

// Registry calls (zw::) over the machine's registry. Key names are kernel
// names: "\Registry\Machine\X" is HKLM\X (64-bit view). The value records
// keep the Windows layouts, since drivers read them by offset.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/Types.h"

namespace ksim {

// What the kernel needs of the registry stand-in. Paths are relative to
// HKLM, with backslashes.
class RegistryBackend {
 public:
  struct Value {
    uint32_t type;
    std::vector<uint8_t> data;
  };

  virtual bool KeyExists(const std::u16string& path) = 0;
  virtual bool CreateKey(const std::u16string& path) = 0;
  // False when the value does not exist.
  virtual bool QueryValue(const std::u16string& path, const std::u16string& name,
                          Value* value) = 0;
  virtual bool SetValue(const std::u16string& path, const std::u16string& name,
                        const Value& value) = 0;
  // False when the key cannot be opened or holds no such value.
  virtual bool DeleteValue(const std::u16string& path, const std::u16string& name) = 0;
  // The index-th sub-key name (in the registry's order); false past the end.
  virtual bool EnumerateKey(const std::u16string& path, uint32_t index, std::u16string* name) = 0;

  virtual ~RegistryBackend() = default;
};

struct RegType {
  enum : uint32_t { kNone = 0, kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4, kMultiSz = 7,
                    kQword = 11 };
};

// KEY_VALUE_INFORMATION_CLASS.
struct KeyValueInformationClass {
  enum : int32_t { kBasic = 0, kFull = 1, kPartial = 2 };
};

struct KeyValueBasicInformation {
  uint32_t title_index;
  uint32_t type;
  uint32_t name_length;
  Wchar name[1];
};
static_assert(offsetof(KeyValueBasicInformation, name) == 12);

// The data follows the name at `data_offset` (4-byte aligned).
struct KeyValueFullInformation {
  uint32_t title_index;
  uint32_t type;
  uint32_t data_offset;
  uint32_t data_length;
  uint32_t name_length;
  Wchar name[1];
};
static_assert(offsetof(KeyValueFullInformation, data_offset) == 8);
static_assert(offsetof(KeyValueFullInformation, name) == 20);

struct KeyValuePartialInformation {
  uint32_t title_index;
  uint32_t type;
  uint32_t data_length;
  uint8_t data[1];
};
static_assert(offsetof(KeyValuePartialInformation, data) == 12);

// KEY_INFORMATION_CLASS: only the basic record is offered.
struct KeyInformationClass {
  enum : int32_t { kBasic = 0 };
};

struct KeyBasicInformation {
  int64_t last_write_time;
  uint32_t title_index;
  uint32_t name_length;
  Wchar name[1];
};
static_assert(offsetof(KeyBasicInformation, name) == 16);

// RtlWriteRegistryValue's RelativeTo.
struct RtlRegistry {
  enum : uint32_t { kAbsolute = 0, kControl = 2 };
};

namespace zw {

// PASSIVE_LEVEL only (as every zw:: call).
NtStatus OpenKey(Handle* key, uint32_t access, const ObjectAttributes* attributes);
NtStatus CreateKey(Handle* key, uint32_t access, const ObjectAttributes* attributes,
                   uint32_t title_index, const UnicodeString* class_name, uint32_t options,
                   uint32_t* disposition);
// A buffer below the fixed part: kBufferTooSmall; below the whole record:
// the fixed part and kBufferOverflow. `result_length` is always the whole.
NtStatus QueryValueKey(Handle key, const UnicodeString* value_name, int32_t information_class,
                       void* buffer, uint32_t length, uint32_t* result_length);
NtStatus SetValueKey(Handle key, const UnicodeString* value_name, uint32_t title_index,
                     uint32_t type, const void* data, uint32_t data_size);
// The index-th sub-key: kNoMoreEntries past the end; the buffer rules of
// QueryValueKey.
NtStatus EnumerateKey(Handle key, uint32_t index, int32_t information_class, void* buffer,
                      uint32_t length, uint32_t* result_length);
// Closes any handle (keys, threads, objects opened by pointer).
NtStatus Close(Handle handle);

}  // namespace zw

// OBJECT_NAME_INFORMATION: the name, whose characters follow the record in
// the same buffer.
struct ObjectNameInformation {
  UnicodeString name;
};
static_assert(sizeof(ObjectNameInformation) == 16);

namespace ob {
// ObQueryNameString on a key object: "\REGISTRY\MACHINE\" and its path.
// kInfoLengthMismatch when `length` does not hold the record and the name
// (`return_length` gives what does); kObjectTypeMismatch for other objects.
NtStatus QueryNameString(void* object, ObjectNameInformation* information, uint32_t length,
                         uint32_t* return_length);
}  // namespace ob

namespace rtl {
// Writes a value into an existing key: `path` is a full kernel name
// (kAbsolute) or relative to "...\CurrentControlSet\Control" (kControl).
NtStatus WriteRegistryValue(uint32_t relative_to, const Wchar* path, const Wchar* value_name,
                            uint32_t type, const void* data, uint32_t length);
}  // namespace rtl
}  // namespace ksim
