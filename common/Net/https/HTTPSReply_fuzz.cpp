// The header of the account server's HTTPS reply, as the client reads it up
// to its blank line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Net/https/HTTPSReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  tarvo::Net::ReplyHeader reply;
  std::string error;
  tarvo::Net::ParseReplyHeader(header, reply, error);
  return 0;
}
