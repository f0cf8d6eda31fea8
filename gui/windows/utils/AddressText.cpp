/*
 * Reads, compares and prints IPv4 addresses held as UTF-16 text, resolves host names both ways,
 * and splits small "name:number" and comma-separated texts. ParseIPv4 is the base of the text
 * functions: it yields four numbers or an empty list, and its callers test for the size 4. Binary
 * addresses are in network byte order throughout. CLocalAddressList stores this machine's name and
 * addresses at Refresh and answers IsLocal from them.
 */
#include "gui/windows/utils/AddressText.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/text/Unicode.h"

namespace {

constexpr size_t kLongestAddress = 15;

std::u16string Wide(const std::string& text) { return platform::text::Utf8ToUtf16(text); }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

// Decimal value of the leading digits, like the C library's reading of a
// number (0 for none).
int LeadingNumber(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  long long value = 0;
  // Reading stops once the value passes INT32_MAX, so the multiplication cannot overflow 64 bits.
  // The clamp comes before the sign, which makes -2147483647 the lowest result.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9' && value <= INT32_MAX; ++i) {
    value = value * 10 + (text[i] - u'0');
  }
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

std::vector<int> ParseIPv4(const std::u16string& text) {
  if (text.empty() || text.size() > kLongestAddress) return {};
  std::vector<int> numbers;
  int part = 0;
  bool part_empty = true;
  for (char16_t c : text) {
    if (c >= u'0' && c <= u'9') {
      // The cap marks a part as too large without letting it grow: "300" goes 3, 30, 256 and is
      // refused at the next dot or at the end.
      part = std::min(part * 10 + (c - u'0'), 256);  // anything above 255 is out
      part_empty = false;
    } else if (c == u'.') {
      if (part_empty || part > 255) return {};
      numbers.push_back(part);
      part = 0;
      part_empty = true;
    } else {
      return {};
    }
  }
  if (part_empty || part > 255) return {};
  numbers.push_back(part);
  return numbers.size() == 4 ? numbers : std::vector<int>();
}

bool IsIPv4Address(const std::u16string& text) { return ParseIPv4(text).size() == 4; }

std::u16string NormalizeIPv4(const std::u16string& text) {
  const std::vector<int> numbers = ParseIPv4(text);
  if (numbers.size() != 4) return {};
  std::string joined;
  for (int number : numbers) {
    if (!joined.empty()) joined += '.';
    joined += std::to_string(number);
  }
  return Wide(joined);
}

bool IPv4LessOrEqual(const std::u16string& a, const std::u16string& b) {
  const std::vector<int> left = ParseIPv4(a);
  const std::vector<int> right = ParseIPv4(b);
  if (left.size() == 4 && right.size() == 4) {
    for (size_t i = 0; i < 4; ++i) {
      if (left[i] != right[i]) return left[i] < right[i];
    }
    return true;
  }
  std::u16string lower_a, lower_b;
  for (char16_t c : a) lower_a += Lower(c);
  for (char16_t c : b) lower_b += Lower(c);
  return lower_a > lower_b;
}

uint32_t ResolveHostIPv4(const std::u16string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(platform::text::Utf16ToUtf8(host).c_str(), nullptr, &hints, &found) != 0) return 0;
  uint32_t address = 0;
  if (found && found->ai_family == AF_INET) {
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  }
  freeaddrinfo(found);
  return address;
}

std::u16string IPv4ToText(uint32_t network_order_address) {
  in_addr address{};
  address.s_addr = network_order_address;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return Wide(text);
}

std::u16string ReverseLookupIPv4(uint32_t network_order_address) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = network_order_address;
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), host, sizeof(host), nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return {};
  }
  return Wide(host);
}

// Splits at the first colon: "host:80" gives "host", 80 and true. Without a colon the whole text
// is read as the number, so "80" gives an empty name, 80 and false. Either output may be null.
bool SplitNameAndNumber(const std::u16string& text, std::u16string* name, int* number) {
  const size_t colon = text.find(u':');
  if (colon == std::u16string::npos) {
    if (name) name->clear();
    if (number) *number = LeadingNumber(text);
    return false;
  }
  if (name) *name = text.substr(0, colon);
  if (number) *number = LeadingNumber(text.substr(colon + 1));
  return true;
}

std::vector<std::u16string> SplitCommaList(const std::u16string& text) {
  std::vector<std::u16string> pieces;
  size_t start = 0;
  for (size_t comma = text.find(u','); comma != std::u16string::npos; comma = text.find(u',', start)) {
    if (comma > start) pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // Empty pieces between commas are skipped, but the rest after the last comma is added even when
  // empty: "a,,b" gives two pieces, and an empty text gives one empty piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

bool CLocalAddressList::Refresh() {
  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even for a cut name. A
  // failure here leaves the earlier name and addresses untouched.
  if (gethostname(host, sizeof(host) - 1) != 0) return false;
  host_name_ = Wide(host);
  addresses_.clear();
  addresses_.insert(u"127.0.0.1");
  ifaddrs* interfaces = nullptr;
  // On this failure the new host name and the loopback address are already stored, so IsLocal
  // still knows those two.
  if (getifaddrs(&interfaces) != 0) return false;
  for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    addresses_.insert(IPv4ToText(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(interfaces);
  return true;
}

bool CLocalAddressList::IsLocal(const std::u16string& host) const {
  return host == host_name_ || addresses_.count(host) != 0;
}
