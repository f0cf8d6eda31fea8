#pragma once

#include <cstdint>
#include <string>

// The least of OLE Automation's VARIANT that the desktop client's facade
// needs: empty, 32-bit integers, booleans and strings (UTF-16, as BSTR).
namespace platform::oleaut {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

enum VARTYPE : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
};

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  int32_t lVal = 0;         // VT_I4
  bool boolVal = false;     // VT_BOOL
  std::u16string bstrVal;   // VT_BSTR
};

VARIANT MakeBstr(const std::u16string& text);
VARIANT MakeI4(int32_t value);

// Releases what the variant holds; it becomes VT_EMPTY.
HRESULT VariantClear(VARIANT* variant);
// Only to VT_BSTR: empty gives "", numbers their decimal text, booleans
// "True" or "False"; VT_NULL, VT_DISPATCH and anything else fail with
// DISP_E_TYPEMISMATCH and leave `destination` untouched.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, VARTYPE type);

}  // namespace platform::oleaut
