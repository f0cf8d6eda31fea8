/*
 * Keeps a counted string in its own zeroed pool block, which Append and Assign replace rather than
 * grow in place; when an allocation fails, Append keeps the old text while Assign leaves the
 * string empty.
 */
#include "drivers/common/UString.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Strings.h"

using namespace ksim;

CUString::CUString() : m_String{0, 0, nullptr}, m_PoolType(PoolType::kNonPaged) {}

CUString::CUString(const UnicodeString& source)
    : m_String{0, 0, nullptr}, m_PoolType(PoolType::kNonPaged) {
  if (source.maximum_length == 0) return;
  m_String = AllocBuffer(source.maximum_length);
  if (m_String.buffer) rtl::UnicodeStringCopy(&m_String, &source);
}

CUString::CUString(const Wchar* source) : m_String{0, 0, nullptr}, m_PoolType(PoolType::kPaged) {
  if (!source) return;
  size_t count = 0;
  while (source[count]) count++;
  size_t bytes = (count + 1) * sizeof(Wchar);
  // The counted lengths are 16 bits wide, so with more than 32766 characters the string stays
  // empty. "abc" gives 8 bytes and length 6.
  if (bytes > 0xFFFF) return;
  m_String = AllocBuffer(static_cast<uint16_t>(bytes));
  if (!m_String.buffer) return;
  memcpy(m_String.buffer, source, bytes);
  m_String.length = static_cast<uint16_t>(count * sizeof(Wchar));
}

CUString::~CUString() { FreeBuffer(); }

void CUString::FreeBuffer() {
  if (m_String.buffer) ex::FreePoolWithTag(m_String.buffer, kMemBufferTag);
  m_String = UnicodeString{0, 0, nullptr};
}

UnicodeString CUString::AllocBuffer(uint16_t bytes) {
  auto* buffer = static_cast<Wchar*>(PoolAlloc(m_PoolType, bytes, kMemBufferTag));
  if (!buffer) return UnicodeString{0, 0, nullptr};
  memset(buffer, 0, bytes);
  return UnicodeString{0, bytes, buffer};
}

void CUString::Append(const UnicodeString& s) {
  // Two more bytes leave room for a zero after the text: lengths 6 and 4 give 12.
  uint32_t bytes = uint32_t{m_String.length} + s.length + 2;
  // The largest even size that fits 16 bits; a longer joined text is cut to it.
  if (bytes > 0xFFFF) bytes = 0xFFFE;
  UnicodeString joined = AllocBuffer(static_cast<uint16_t>(bytes));
  if (!joined.buffer) return;
  rtl::UnicodeStringCopy(&joined, &m_String);
  rtl::UnicodeStringCat(&joined, &s);
  // Freed only now, as s may point into the old buffer.
  FreeBuffer();
  m_String = joined;
}

void CUString::Assign(const UnicodeString& s) {
  // The old buffer goes first, so s must not point into it.
  FreeBuffer();
  if (s.length == 0) return;
  m_String = AllocBuffer(static_cast<uint16_t>(s.length + 2 > 0xFFFF ? 0xFFFE : s.length + 2));
  if (m_String.buffer) rtl::UnicodeStringCopy(&m_String, &s);
}
