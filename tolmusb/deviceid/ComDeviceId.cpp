/*
 * Joins a port name to a fixed prefix and takes it off again.
 */
#include "tolmusb/deviceid/ComDeviceId.h"

#include <cstdio>

namespace tarvo::COM {
namespace {

constexpr char kPrefix[] = "COM/";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;

}  // namespace

std::string MakeDeviceId(const std::string& port_name) { return kPrefix + port_name; }

bool ParseDeviceId(const std::string& id, std::string& port_name) {
  if (id.compare(0, kPrefixLength, kPrefix) != 0) return false;
  char word[256] = "";
  // The width of 255 leaves the last byte of the buffer for the terminator.
  const bool read = std::sscanf(id.c_str() + kPrefixLength, "%255s", word) == 1;
  port_name = word;
  return read;
}

}  // namespace tarvo::COM
