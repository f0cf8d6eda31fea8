#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

// Opens every outgoing TCP connection: tries a list of endpoints in order,
// each directly or through the proxy the user configured (SOCKS4, SOCKS5 or
// HTTP CONNECT), on a worker thread of its own, and hands the first
// connected socket to the completion. Only the TCP stream (or the proxy's
// tunnel) is opened; TLS and everything above are the caller's.
namespace tarvo::Net {

class TCPConnector {
 public:
  // How the proxy is used, fixed at creation.
  enum ProxyMode : int {
    kProxyWhenEnabled = 0,  // through the proxy when one is enabled, else directly
    kDirectThenProxy = 1,   // directly first, then through the enabled proxy
    kDirectOnly = 2,
  };
  // (host, port) texts; the host is a name, an IPv4 address or an IPv6
  // address without brackets.
  using Endpoints = std::deque<std::pair<std::string, std::string>>;
  // (connected blocking socket, or Tools::kNoSocket when every endpoint
  // failed; "[host]:port" of the last endpoint tried, followed by ":" and
  // the local port when a connection recorded one). The socket belongs to
  // the completion, which runs once, on the worker thread.
  using Completion = std::function<void(int socket, const std::string& endpoint)>;

  // A connector for one attempt. It reads the proxy values of the registry
  // now, so changes apply to connectors made afterwards.
  static std::shared_ptr<TCPConnector> Create(int proxy_mode);

  TCPConnector() = default;
  TCPConnector(const TCPConnector&) = delete;
  TCPConnector& operator=(const TCPConnector&) = delete;
  virtual ~TCPConnector() = default;

  // Starts the worker and returns once it runs; false (and no completion
  // ever) for no endpoints or an empty completion.
  virtual bool Connect(Endpoints endpoints, Completion completion) = 0;
  virtual bool ConnectTo(const std::string& host, const std::string& port, Completion completion) = 0;
  // Waits until the worker has tried its endpoints and its completion has
  // returned; it does not cut the attempt short.
  virtual void Terminate() = 0;
};

}  // namespace tarvo::Net
