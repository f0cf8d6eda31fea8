#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Net/connect/TCPConnectorImpl.h"
#include "common/Net/https/HTTPS.h"

namespace tarvo::Net {

struct HTTPSTimeouts {
  // The TLS handshake and then the reply header, each.
  uint64_t header_ms = 60000;
  // The body after the header.
  uint64_t body_ms = 10000;
  ConnectTimeouts connect;
};

class HTTPSImpl : public HTTPS, public std::enable_shared_from_this<HTTPSImpl> {
 public:
  // The most a reply body may hold; a longer Content-Length is refused
  // before anything is allocated for it.
  static constexpr uint64_t kMaxBodyLength = 0x100000;

  HTTPSImpl(const std::string& host, const std::string& port, const std::string& path, const Fields& fields,
            HTTPSTimeouts timeouts = {});
  // A GET instead of the form's POST, its reply body at most `max_body`.
  void UseGet(uint64_t max_body) {
    get_ = true;
    max_body_ = max_body;
  }
  ~HTTPSImpl() override;

  bool Launch(ResultHandler on_result, ErrorHandler on_error) override;
  void Terminate() override;

 private:
  // How an exchange ended: a status and a body, or a reason.
  struct Outcome {
    bool ok = false;
    unsigned status = 0;
    std::string text;
  };

  void Worker(int socket, const std::string& endpoint);
  // The exchange over a connected socket, which it owns. Everything it made
  // is gone when it returns, before the handler runs.
  Outcome Exchange(int socket, const std::string& endpoint);

  const std::string host_;
  const std::string port_;
  const std::string path_;
  // Wiped once the request is written: it may hold a password.
  Fields fields_;
  const HTTPSTimeouts timeouts_;
  bool get_ = false;
  uint64_t max_body_ = kMaxBodyLength;
  ResultHandler on_result_;
  ErrorHandler on_error_;
};

}  // namespace tarvo::Net
