/*
 * Works on strings of 16-bit characters, both counted and zero-terminated. For counted strings,
 * lengths are in bytes while comparison and formatting step by character, so the code converts by
 * a factor of two. Copying is an emptied destination followed by concatenation, which holds the
 * checks and the cutting. Formatting builds the whole text first and cuts it to the caller's
 * buffer at the end.
 */
#include "platform/kernel/Strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace ksim {
namespace rtl {
namespace {

bool Valid(const UnicodeString* s) {
  return s->length % 2 == 0 && s->length <= s->maximum_length && (s->buffer || s->length == 0);
}

// Folds ASCII letters only; other characters compare by their exact value.
Wchar Upper(Wchar c) { return c >= u'a' && c <= u'z' ? static_cast<Wchar>(c - 32) : c; }

// One conversion, formatted narrow by the C library and widened.
bool FormatNumber(std::u16string* out, const std::string& flags, char conversion, bool is_long,
                  va_list* args) {
  // Rebuilds the narrow specification from its parsed parts: flags "08", `is_long` and 'x' give
  // "%08lx".
  std::string spec = "%" + flags + (is_long ? "l" : "") + conversion;
  char text[64];
  if (conversion == 'd' || conversion == 'i') {
    if (is_long) {
      snprintf(text, sizeof(text), spec.c_str(), va_arg(*args, long));
    } else {
      snprintf(text, sizeof(text), spec.c_str(), va_arg(*args, int));
    }
  } else if (is_long) {
    snprintf(text, sizeof(text), spec.c_str(), va_arg(*args, unsigned long));
  } else {
    snprintf(text, sizeof(text), spec.c_str(), va_arg(*args, unsigned int));
  }
  for (const char* c = text; *c; ++c) out->push_back(static_cast<Wchar>(*c));
  return true;
}

}  // namespace

void InitUnicodeString(UnicodeString* string, const Wchar* text) {
  size_t length = 0;
  while (text && text[length]) ++length;
  string->buffer = const_cast<Wchar*>(text);
  string->length = static_cast<uint16_t>(length * 2);
  // Leaves room for the terminator: "abc" gets length 6 and maximum length 8.
  string->maximum_length = text ? static_cast<uint16_t>(length * 2 + 2) : 0;
}

NtStatus UnicodeStringCat(UnicodeString* destination, const UnicodeString* source) {
  if (!Valid(source) || !Valid(destination)) return status::kInvalidParameter;
  uint32_t room = destination->maximum_length - destination->length;
  // An odd room is rounded down so that no character is split: 5 bytes left take 4.
  uint32_t copy = source->length <= room ? source->length : room & ~1u;
  if (copy) {
    memmove(reinterpret_cast<uint8_t*>(destination->buffer) + destination->length, source->buffer,
            copy);
  }
  destination->length = static_cast<uint16_t>(destination->length + copy);
  return copy == source->length ? status::kSuccess : status::kBufferOverflow;
}

NtStatus UnicodeStringCopy(UnicodeString* destination, const UnicodeString* source) {
  // Done before the source is checked, which is what leaves the destination empty when the source
  // is invalid.
  destination->length = 0;
  return UnicodeStringCat(destination, source);
}

int32_t CompareUnicodeString(const UnicodeString* a, const UnicodeString* b,
                             bool case_insensitive) {
  size_t a_count = a->length / 2;
  size_t b_count = b->length / 2;
  for (size_t i = 0; i < a_count && i < b_count; ++i) {
    Wchar x = case_insensitive ? Upper(a->buffer[i]) : a->buffer[i];
    Wchar y = case_insensitive ? Upper(b->buffer[i]) : b->buffer[i];
    if (x != y) return x < y ? -1 : 1;
  }
  // With a common prefix the shorter string sorts first.
  return a_count == b_count ? 0 : (a_count < b_count ? -1 : 1);
}

NtStatus StringCchPrintf(Wchar* buffer, size_t count, const Wchar* format, ...) {
  if (count == 0) return status::kInvalidParameter;
  va_list args;
  va_start(args, format);
  std::u16string out;
  NtStatus result = status::kSuccess;
  for (const Wchar* p = format; *p && result == status::kSuccess; ++p) {
    if (*p != u'%') {
      out.push_back(*p);
      continue;
    }
    std::string flags;
    ++p;
    while (*p == u'0' || (*p >= u'1' && *p <= u'9') || *p == u'.') {
      flags.push_back(static_cast<char>(*p));
      ++p;
    }
    bool is_long = false;
    if (*p == u'l') {
      is_long = true;
      ++p;
    }
    switch (*p) {
      case u'd': case u'i': case u'u': case u'x': case u'X':
        // The argument list goes by pointer so that the next conversion continues after the
        // argument consumed here.
        FormatNumber(&out, flags, static_cast<char>(*p), is_long, &args);
        break;
      case u's':
        for (const Wchar* s = va_arg(args, const Wchar*); s && *s; ++s) out.push_back(*s);
        break;
      case u'S':
        for (const char* s = va_arg(args, const char*); s && *s; ++s) {
          // Going through uint8_t keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
          // 0x00E9.
          out.push_back(static_cast<Wchar>(static_cast<uint8_t>(*s)));
        }
        break;
      case u'c':
        out.push_back(static_cast<Wchar>(va_arg(args, int)));
        break;
      case u'%':
        out.push_back(u'%');
        break;
      default:
        result = status::kInvalidParameter;
        break;
    }
    // A format ending in a bare '%' stops here, before the loop's increment would step past the
    // terminator.
    if (!*p) break;
  }
  va_end(args);
  if (result != status::kSuccess) {
    buffer[0] = 0;
    return result;
  }
  // One place is kept for the terminator: six characters with `count` 4 store three and report
  // kBufferOverflow.
  size_t copy = out.size() < count ? out.size() : count - 1;
  memcpy(buffer, out.data(), copy * sizeof(Wchar));
  buffer[copy] = 0;
  return copy == out.size() ? status::kSuccess : status::kBufferOverflow;
}

}  // namespace rtl
}  // namespace ksim
