#pragma once

#include <cstdint>
#include <string>

// The system's version and local date and time texts.

// Windows Vista (6.0) or later.
bool IsVistaOrLater();
// Later than 6.0 (7 and on).
bool IsPostVistaRelease();

struct DateTimeFields {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
};

// The local time of a time value (seconds since 1970); false when it has
// none.
bool ToDateTimeFields(int64_t time, DateTimeFields& fields);
// The short date and the time without seconds in the user's locale; empty
// when the date cannot be formatted.
std::u16string FormatShortDateParts(int year, int month, int day);
std::u16string FormatShortDate(const DateTimeFields& fields);
std::u16string FormatShortTimeParts(int hour, int minute);
std::u16string FormatShortTime(const DateTimeFields& fields);
