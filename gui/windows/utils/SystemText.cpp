/*
 * Answers version questions from the platform layer and turns time values into short texts.
 * ToDateTimeFields breaks a time into local calendar fields; the formatters check such fields,
 * rebuild a tm from them and pass it to Format. Refused fields give an empty text, and a failed
 * version query gives false.
 */
#include "gui/windows/utils/SystemText.h"

#include <chrono>
#include <ctime>

#include "platform/system/SystemInfo.h"
#include "platform/text/Unicode.h"

namespace {

constexpr uint32_t kVistaMajorVersion = 6;

// Formats one broken-down time; empty when it does not fit or is invalid.
std::u16string Format(const char* format, const std::tm& time) {
  char text[128];
  // strftime returns 0 when the text does not fit and then leaves the buffer's contents
  // unspecified, so they are not used.
  const size_t length = std::strftime(text, sizeof(text), format, &time);
  return length == 0 ? std::u16string() : platform::text::Utf8ToUtf16(std::string_view(text, length));
}

}  // namespace

bool IsVistaOrLater() {
  platform::system::OsVersionInfo info;
  return platform::system::GetVersionEx(info) && info.major_version >= kVistaMajorVersion;
}

// Version 6.0 gives false, 6.1 and 10.0 give true.
bool IsPostVistaRelease() {
  platform::system::OsVersionInfo info;
  return platform::system::GetVersionEx(info) && info.major_version >= kVistaMajorVersion &&
         !(info.major_version == kVistaMajorVersion && info.minor_version == 0);
}

bool ToDateTimeFields(int64_t time, DateTimeFields& fields) {
  const std::time_t value = static_cast<std::time_t>(time);
  std::tm local{};
  if (time < 0 || !localtime_r(&value, &local)) return false;
  // tm counts years from 1900 and months from 0: 123 and 10 become 2023 and 11.
  fields = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
  return true;
}

std::u16string FormatShortDateParts(int year, int month, int day) {
  // The system's formatter refuses a day its calendar lacks (31 February).
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows leap years: 29 February passes for 2024 but not for 2023.
  if (year < 1601 || month < 1 || day < 1 || !date.ok()) return {};
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  return Format("%x", fields);
}

std::u16string FormatShortDate(const DateTimeFields& fields) {
  return FormatShortDateParts(fields.year, fields.month, fields.day);
}

// Uses the 24-hour clock with two digits each, so 7 and 5 give "07:05".
std::u16string FormatShortTimeParts(int hour, int minute) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return {};
  std::tm time{};
  time.tm_hour = hour;
  time.tm_min = minute;
  return Format("%H:%M", time);
}

std::u16string FormatShortTime(const DateTimeFields& fields) { return FormatShortTimeParts(fields.hour, fields.minute); }
