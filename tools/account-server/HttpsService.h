#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/Net/SSLContext.h"

namespace tarvo::Net {
class TCPAcceptor;
}

namespace tarvo::AccountServer {

// The HTTPS side of the server: one form POST per connection, answered with
// a JSON body and closed. Each connection runs on an acceptor thread of its
// own, bounded in time by the acceptor's set-up deadline and in size by the
// header and body limits below.
class HttpsService : public std::enable_shared_from_this<HttpsService> {
 public:
  // (path, decoded form fields, HTTP status out) -> the JSON body. Called on
  // connection threads, several at once.
  using FormHandler =
      std::function<Json::Value(const std::string& path, const std::map<std::string, std::string>& fields, int& status)>;

  static constexpr size_t kMaxHeader = 16 << 10;
  static constexpr size_t kMaxBody = 64 << 10;
  static constexpr size_t kMaxFields = 64;

  static std::shared_ptr<HttpsService> Create(SSL::ContextPtr context, FormHandler handler);
  HttpsService(SSL::ContextPtr context, FormHandler handler);
  ~HttpsService();

  // Listens on `host`:`port` (0 picks one); false with `error`.
  bool Start(const std::string& host, int port, std::string& error);
  void Stop();
  int port() const { return port_; }

 private:
  void Serve(int socket);

  SSL::ContextPtr context_;
  FormHandler handler_;
  std::shared_ptr<Net::TCPAcceptor> acceptor_;
  std::atomic<int> port_{0};
};

// application/x-www-form-urlencoded -> fields; false for a malformed escape
// or more than HttpsService::kMaxFields fields.
bool DecodeForm(const std::string& body, std::map<std::string, std::string>& fields);

}  // namespace tarvo::AccountServer
