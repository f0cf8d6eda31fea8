#pragma once

#include <cstdint>
#include <string>

namespace tarvo::Net {

struct ReplyHeader {
  unsigned status = 0;
  uint64_t content_length = 0;
};

// Reads a reply header (up to and including its blank line): the status
// line's version must begin with "HTTP/", and a "Content-Length:" line
// (exactly so written; the last one wins) must give a non-zero length. Other
// lines, a transfer encoding among them, are ignored. On failure `error`
// holds the reason for the caller.
bool ParseReplyHeader(const std::string& header, ReplyHeader& reply, std::string& error);

}  // namespace tarvo::Net
