/*
 * Parses a reply header, first the status line and then line by line up to the blank one, and
 * gives the status and the body length that the caller needs for its next read.
 */
#include "common/Net/https/HTTPSReply.h"

#include <limits>
#include <sstream>

namespace tarvo::Net {

bool ParseReplyHeader(const std::string& header, ReplyHeader& reply, std::string& error) {
  std::istringstream stream(header);
  std::string version;
  stream >> version >> reply.status;
  if (!stream || version.compare(0, 5, "HTTP/") != 0) {
    error = "Bad HTTP version: " + version;
    return false;
  }
  stream.ignore(std::numeric_limits<std::streamsize>::max(), '\n');

  reply.content_length = 0;
  std::string line;
  // getline drops only the line feed, so the blank line that ends the header reads as a single
  // carriage return.
  while (std::getline(stream, line) && line != "\r") {
    std::istringstream fields(line);
    std::string name;
    uint64_t length = 0;
    if (fields >> name && name == "Content-Length:" && fields >> length) reply.content_length = length;
  }
  if (reply.content_length == 0) {
    error = "Returned response doesn't have Content-Length";
    return false;
  }
  return true;
}

}  // namespace tarvo::Net
