/*
 * Builds, clears and converts variants as plain values, where the tag says which field counts.
 * Conversion collects the text first and then replaces the destination whole through the string
 * maker.
 */
#include "platform/oleaut/Variant.h"

#include <string>

namespace platform::oleaut {

VARIANT MakeBstr(const std::u16string& text) {
  VARIANT variant;
  variant.vt = VT_BSTR;
  variant.bstrVal = text;
  return variant;
}

VARIANT MakeI4(int32_t value) {
  VARIANT variant;
  variant.vt = VT_I4;
  variant.lVal = value;
  return variant;
}

HRESULT VariantClear(VARIANT* variant) {
  if (!variant) return E_INVALIDARG;
  *variant = VARIANT();
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, VARTYPE type) {
  if (!destination || !source || type != VT_BSTR) return E_INVALIDARG;
  // The destination is written only after the source has been read, so both may be the same
  // variant, and a failed conversion changes nothing.
  std::u16string text;
  switch (source->vt) {
    case VT_EMPTY:
      break;
    case VT_BSTR:
      text = source->bstrVal;
      break;
    case VT_I4:
      for (char c : std::to_string(source->lVal)) text += static_cast<char16_t>(c);
      break;
    case VT_BOOL:
      text = source->boolVal ? u"True" : u"False";
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  *destination = MakeBstr(text);
  return S_OK;
}

}  // namespace platform::oleaut
