/*
 * Reads facts out of a certificate: its validity dates, a field of its subject, and the node
 * number held in a common name. The functions that take certificate text look only at the first
 * certificate in it, and they release the thread's OpenSSL error state before returning, on
 * failure too. Dates come out as seconds since 1970 in UTC, with 0 for one that cannot be read.
 */
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>

#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/identity/Pem.h"

namespace tarvo::SSL {
namespace {

// Reads `count` digits at `text[at]`; false when one is not a digit.
bool ReadDigits(const char* text, size_t length, size_t at, size_t count, int& value) {
  // Checked before any digit is read, so a text that is too short fails and is not read past its
  // end.
  if (at + count > length) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// A UTCTime starts with a two-digit year, the other form with four digits; month, day, hour,
// minute and second follow in both. "20240102030405Z" gives 1704164645. On failure the result is 0
// and calendar is left untouched.
int64_t ASN1TimeToTime(const ASN1_TIME* time, struct tm* calendar) {
  if (!time) return 0;
  const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  const size_t length = static_cast<size_t>(ASN1_STRING_length(time));
  struct tm parts {};
  size_t at = 0;
  int year;
  if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
    if (!ReadDigits(text, length, 0, 2, year)) return 0;
    year += year < 70 ? 2000 : 1900;
    at = 2;
  } else {
    if (!ReadDigits(text, length, 0, 4, year)) return 0;
    at = 4;
  }
  int month, day, hour, minute, second;
  if (!ReadDigits(text, length, at, 2, month) || !ReadDigits(text, length, at + 2, 2, day) ||
      !ReadDigits(text, length, at + 4, 2, hour) || !ReadDigits(text, length, at + 6, 2, minute) ||
      !ReadDigits(text, length, at + 8, 2, second)) {
    return 0;
  }
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm takes the parts as UTC whatever the machine's time zone. It also completes them, the
  // weekday for example, so calendar is copied only afterwards.
  const int64_t seconds = timegm(&parts);
  if (calendar) *calendar = parts;
  return seconds;
}

// True says that a certificate was found, not that its dates were readable. Without one, both
// outputs keep their old values.
bool GetIssueDate(const std::string& certificate, int64_t& issued, int64_t& expires) {
  X509Ptr first = ReadFirstCertificate(certificate);
  const bool read = first != nullptr;
  if (read) {
    issued = ASN1TimeToTime(X509_get0_notBefore(first.get()));
    expires = ASN1TimeToTime(X509_get0_notAfter(first.get()));
  }
  ReleaseThreadErrorState();
  return read;
}

int64_t GetExpireDate(const std::string& certificate) {
  int64_t issued = 0, expires = 0;
  return GetIssueDate(certificate, issued, expires) ? expires : 0;
}

bool GetSubjectEntry(const std::string& certificate, const std::string& field, std::string& value) {
  bool found = false;
  X509Ptr first = ReadFirstCertificate(certificate);
  const int nid = OBJ_txt2nid(field.c_str());
  if (first && nid != NID_undef) {
    const X509_NAME* subject = X509_get_subject_name(first.get());
    // The search starts at -1, before the first entry, so the first one of that kind is taken.
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index >= 0) {
      unsigned char* utf8 = nullptr;
      const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
      if (length >= 0) {
        value.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
        found = true;
      }
      // Also reached when the conversion failed and the pointer is still null, which OPENSSL_free
      // accepts.
      OPENSSL_free(utf8);
    }
  }
  ReleaseThreadErrorState();
  return found;
}

// Accepts the bare number or "node " and the number: "42" and "node 42" both give 42, "my node"
// gives 0. Reading stops at the first character that is not a digit, so "42x" gives 42 as well.
uint64_t NodeIdFromCommonName(const std::string& common_name) {
  std::string digits;
  if (common_name.find(' ') == std::string::npos) {
    digits = common_name;
  } else if (common_name.rfind("node ", 0) == 0) {
    digits = common_name.substr(5);
  } else {
    return 0;
  }
  uint64_t node_id = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    node_id = node_id * 10 + static_cast<uint64_t>(c - '0');
  }
  return node_id;
}

}  // namespace tarvo::SSL
