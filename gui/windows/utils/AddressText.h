#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Small IPv4 and host-name helpers of the client's address fields.

// The four numbers of a dotted IPv4 text, or an empty list.
std::vector<int> ParseIPv4(const std::u16string& text);
bool IsIPv4Address(const std::u16string& text);
// "010.0.0.1" gives "10.0.0.1"; empty for a text that is no address.
std::u16string NormalizeIPv4(const std::u16string& text);
// Addresses compare by their numbers; other texts by case-insensitive text,
// true when a is the greater.
bool IPv4LessOrEqual(const std::u16string& a, const std::u16string& b);
// The first IPv4 address of the host in network order, or 0.
uint32_t ResolveHostIPv4(const std::u16string& host);
std::u16string IPv4ToText(uint32_t network_order_address);
// The host name of the address, or empty.
std::u16string ReverseLookupIPv4(uint32_t network_order_address);

// "host:5000" gives "host" and 5000 and true; without a colon the whole text
// is the number and the result false. Either output may be null.
bool SplitNameAndNumber(const std::u16string& text, std::u16string* name, int* number);
// Pieces between commas; empty ones between two commas are skipped, the last
// piece is always kept.
std::vector<std::u16string> SplitCommaList(const std::u16string& text);

// This computer's host name and IPv4 addresses, "127.0.0.1" always among them.
class CLocalAddressList {
 public:
  bool Refresh();
  // Exact comparison with the host name or one of the addresses.
  bool IsLocal(const std::u16string& host) const;
  const std::u16string& host_name() const { return host_name_; }
  const std::set<std::u16string>& addresses() const { return addresses_; }

 private:
  std::u16string host_name_;
  std::set<std::u16string> addresses_;
};
