#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// One HTTPS POST of a form to one host and port, through the TCP connector
// (so a configured proxy is honoured) and a host context (so the server's
// certificate must name the host). The outcome goes to exactly one of two
// handlers, on the connection thread.
namespace tarvo::Net {

class HTTPS {
 public:
  // Sorted by key in byte order.
  using Fields = std::map<std::string, std::string>;
  // (HTTP status code, whatever it is; the body).
  using ResultHandler = std::function<void(unsigned status, const std::string& body)>;
  // A short reason: "@timeout", "error", "Empty response", ...
  using ErrorHandler = std::function<void(const std::string& reason)>;

  // A request that holds a copy of `fields`.
  static std::shared_ptr<HTTPS> Create(const std::string& host, const std::string& port, const std::string& path,
                                       const Fields& fields);
  // A GET of `path` (with its query) instead of a POST; a reply whose
  // Content-Length is above `max_body` fails before its body is read.
  static std::shared_ptr<HTTPS> CreateGet(const std::string& host, const std::string& port, const std::string& path,
                                          uint64_t max_body);

  HTTPS() = default;
  HTTPS(const HTTPS&) = delete;
  HTTPS& operator=(const HTTPS&) = delete;
  virtual ~HTTPS() = default;

  // Starts the exchange; call once. True means exactly one handler call
  // follows (an error is dropped when `on_error` is empty); false means none
  // will. `on_result` must not be empty. The caller may drop its pointer
  // afterwards: the connection thread holds the request.
  virtual bool Launch(ResultHandler on_result, ErrorHandler on_error) = 0;
  // Nothing to do: an exchange ends by its own time-outs.
  virtual void Terminate() = 0;
};

}  // namespace tarvo::Net
