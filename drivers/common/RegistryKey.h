#pragma once

// Reads values of one registry key (kernel names, "\Registry\Machine\...").

#include <cstdint>

#include "drivers/common/MemBuffer.h"
#include "drivers/common/RefObject.h"
#include "drivers/common/UString.h"
#include "platform/kernel/Types.h"

class CRegistryKey : public virtual CObjectBase {
 public:
  CRegistryKey();
  ~CRegistryKey() override;

  // Closes a key opened before, then opens `name` for reading.
  ksim::NtStatus Open(const CUString& name);
  // The full value record (KEY_VALUE_FULL_INFORMATION) into `buffer`, grown
  // as needed (from 1024 bytes when empty); its length is the record's.
  ksim::NtStatus QueryValue(const ksim::Wchar* value_name, CMemBuffer& buffer);
  // A REG_DWORD of 4 bytes into `out`; another type or size gives
  // kUnsuccessful. On any failure `out` keeps the caller's default.
  ksim::NtStatus QueryDword(const ksim::Wchar* value_name, int32_t* out);

  ksim::ObjectAttributes m_Attributes;
  ksim::Handle m_hKey;

 private:
  void Close();
};

// A REG_DWORD of the driver's "\Parameters" key (`registry_path` is the
// driver's service key); the work strings come from pool tagged `tag`.
// False (and `value` unchanged) when it cannot be read.
bool ReadParameterDword(const CUString* registry_path, const ksim::Wchar* name, int32_t* value,
                        uint32_t tag);
