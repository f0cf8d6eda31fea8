/*
 * Compares and copies wide text for kesmet, folding only a to z, so other letters must match
 * exactly. Bounded helpers stop at the limit or the terminator; the prefix and substring searches
 * rely on terminators alone.
 */
#include "drivers/kesmet/Text.h"

using ksim::Wchar;

namespace kesmet {
namespace {

Wchar Upper(Wchar c) { return c >= u'a' && c <= u'z' ? static_cast<Wchar>(c - 32) : c; }

}  // namespace

size_t TextLength(const Wchar* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length]) ++length;
  return length;
}

bool SameText(const Wchar* a, const Wchar* b, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

bool StartsWithText(const Wchar* text, const Wchar* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    // A text shorter than the prefix fails at its own terminator, so nothing behind it is read.
    if (Upper(text[i]) != Upper(prefix[i])) return false;
  }
  return true;
}

bool ContainsUpper(const Wchar* text, const Wchar* part) {
  for (size_t start = 0; text[start]; ++start) {
    size_t i = 0;
    while (part[i] && Upper(text[start + i]) == part[i]) ++i;
    if (!part[i]) return true;
  }
  return false;
}

void CopyText(Wchar* to, size_t room, const Wchar* from) {
  if (room == 0) return;
  // One place is kept for the terminator, so longer text is cut.
  size_t length = TextLength(from, room - 1);
  for (size_t i = 0; i < length; ++i) to[i] = from[i];
  to[length] = 0;
}

}  // namespace kesmet
