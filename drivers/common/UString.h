#pragma once

// A counted wide string that owns its buffer. Copies follow the kernel's
// safe counted-string rules: an invalid source (odd length, length above
// the maximum, null buffer with a length) copies as empty; a copy that does
// not fit is cut at the destination's maximum length.

#include <cstdint>

#include "drivers/common/RefObject.h"
#include "platform/kernel/Types.h"

class CUString : public virtual CObjectBase {
 public:
  // Empty (nonpaged).
  CUString();
  // InitFromUnicodeString: nonpaged; a buffer of the source's maximum length.
  explicit CUString(const ksim::UnicodeString& source);
  // InitFromWideString: paged; the characters and a terminating zero.
  explicit CUString(const ksim::Wchar* source);
  ~CUString() override;

  // A zeroed buffer of `bytes` from the string's pool, length 0; the caller
  // stores it.
  ksim::UnicodeString AllocBuffer(uint16_t bytes);
  void Append(const ksim::UnicodeString& s);
  void Assign(const ksim::UnicodeString& s);

  ksim::UnicodeString m_String;
  int32_t m_PoolType;

 private:
  void FreeBuffer();
};
