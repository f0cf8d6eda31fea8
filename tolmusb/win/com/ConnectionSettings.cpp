/*
 * Turns the serial part of a settings record into comma-separated text and back. Parsing splits
 * the text into at most five items, checks them from left to right on a copy of the record, and
 * stores the copy only when no item was refused. Formatting and parsing share one parity table, so
 * a letter's place in it is the parity number in both directions.
 */
#include "tolmusb/win/com/ConnectionSettings.h"

#include <cctype>

namespace tarvo::COM {
namespace {

constexpr char16_t kParityLetters[] = u"NOEMS";
constexpr int kMaximumBaud = 4000000;

// The leading decimal number of an item (white space and a sign allowed
// before it); 0 without digits, clamped far past any valid value.
long long LeadingNumber(const std::u16string& item) {
  // The test against 128 has to come before std::isspace, which is undefined for values beyond
  // unsigned char, and a char16_t can hold such values.
  size_t at = 0;
  while (at < item.size() && item[at] < 128 && std::isspace(static_cast<int>(item[at]))) ++at;
  bool negative = false;
  if (at < item.size() && (item[at] == u'+' || item[at] == u'-')) negative = item[at++] == u'-';
  long long value = 0;
  for (; at < item.size() && item[at] >= u'0' && item[at] <= u'9'; ++at) {
    // Further digits are still consumed but no longer added, so the value cannot overflow: twenty
    // nines stop at thirteen, 9999999999999. Characters after the digits are ignored.
    if (value < 1'000'000'000'000LL) value = value * 10 + (item[at] - u'0');
  }
  return negative ? -value : value;
}

std::u16string Decimal(int value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

std::u16string ConnectionSettings::FormatSerialText() const {
  std::u16string text = Decimal(baud_rate) + u",";
  if (parity >= 0 && parity <= 4) text += kParityLetters[parity];
  text.append(u",").append(Decimal(data_bits)).append(u",");
  static const char16_t* const kStops[] = {u"1", u"1.5", u"2"};
  if (stop_bits >= 0 && stop_bits <= 2) text += kStops[stop_bits];
  if (flow_control == 0) text += u",X";
  if (flow_control == 1) text += u",P";
  return text;
}

bool ConnectionSettings::ParseSerialText(const std::u16string& text, std::string& error) {
  std::vector<std::u16string> items;
  size_t start = 0;
  // Even an empty text gives one item, so items[0] exists below.
  for (;;) {
    const size_t comma = text.find(u',', start);
    items.push_back(text.substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start));
    if (comma == std::u16string::npos || items.size() == 5) break;
    start = comma + 1;
  }
  ConnectionSettings parsed = *this;
  // Unlike the other settings, flow control does not keep its old value when its item is missing.
  parsed.flow_control = 2;
  const long long baud = LeadingNumber(items[0]);
  if (baud < 1 || baud > kMaximumBaud) {
    error = "baud rate " + std::to_string(baud) + " is outside 1..4000000";
    return false;
  }
  parsed.baud_rate = static_cast<int>(baud);
  if (items.size() > 1) {
    // An empty, longer or unknown parity item means none (0); only a missing one keeps the old
    // parity.
    const size_t letter = items[1].size() == 1 ? std::u16string(kParityLetters).find(items[1][0]) : std::u16string::npos;
    parsed.parity = letter == std::u16string::npos ? 0 : static_cast<int>(letter);
  }
  if (items.size() > 2) {
    const long long bits = LeadingNumber(items[2]);
    if (bits < 5 || bits > 8) {
      error = "data bits " + std::to_string(bits) + " are outside 5..8";
      return false;
    }
    parsed.data_bits = static_cast<int>(bits);
  }
  if (items.size() > 3) {
    const std::u16string& stop = items[3];
    // An empty item counts as one stop bit, whereas empty data bits read as 0 and are refused.
    if (stop == u"1" || stop.empty()) {
      parsed.stop_bits = 0;
    } else if (stop == u"1.5") {
      parsed.stop_bits = 1;
    } else if (stop == u"2") {
      parsed.stop_bits = 2;
    } else {
      error = "stop bits must be 1, 1.5 or 2";
      return false;
    }
  }
  if (items.size() > 4) {
    if (items[4] == u"X") parsed.flow_control = 0;
    if (items[4] == u"P") parsed.flow_control = 1;
  }
  *this = parsed;
  return true;
}

}  // namespace tarvo::COM
