#pragma once

#include <memory>
#include <string>

#include "common/Net/Tools.h"
#include "common/Net/connect/TCPConnector.h"

namespace tarvo::Net::Testing {

struct ConnectResult {
  bool completed = false;
  int completions = 0;
  int socket = Tools::kNoSocket;
  std::string endpoint;
};

// Runs one Connect and waits for its completion (at most `timeout_ms`).
ConnectResult RunConnector(const std::shared_ptr<TCPConnector>& connector, TCPConnector::Endpoints endpoints,
                           int timeout_ms = 120000);

// Speaks anonymous TLS as the client over `socket` (which it takes over and
// closes), sends `text` and returns what came back of the same length.
std::string EchoOverTLS(int socket, const std::string& text);

}  // namespace tarvo::Net::Testing
