#include "common/Net/connect/TCPConnectorImpl.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/Tools.h"
#include "common/Net/connect/ProxyHandshake.h"
#include "common/Net/connect/ProxyStore.h"
#include "platform/crt/Errno.h"

namespace tarvo::Net {
namespace {

constexpr int kKeepAliveIdleMs = 10000;
constexpr int kKeepAliveIntervalMs = 1000;

int LastError() { return platform::crt::FromLinuxErrno(errno); }

}  // namespace

std::shared_ptr<TCPConnector> TCPConnector::Create(int proxy_mode) {
  return std::make_shared<TCPConnectorImpl>(proxy_mode);
}

TCPConnectorImpl::TCPConnectorImpl(int proxy_mode, Timeouts timeouts) : proxy_mode_(proxy_mode), timeouts_(timeouts) {
  const std::string settings_text = Core::Config::GetUtf8CStr(ProxyStore::kSettingsValue, nullptr);
  const std::string auth_text = Core::Config::GetUtf8CStr(ProxyStore::kAuthValue, nullptr);
  if (ProxyStore::Parse(settings_text, proxy_settings_)) {
    m_proxy_enabled = ProxyStore::CountsAsTrue(proxy_settings_["enabled"]) &&
                      ProxyStore::TextOf(proxy_settings_["type"]) != "none";
  }
  if (ProxyStore::Parse(auth_text, proxy_auth_)) {
    ProxyStore::RevealPassword(proxy_auth_);
    auth_enabled_ = ProxyStore::CountsAsTrue(proxy_auth_["enabled"]);
  }
}

TCPConnectorImpl::~TCPConnectorImpl() { Terminate(); }

bool TCPConnectorImpl::Connect(Endpoints endpoints, Completion completion) {
  TARVO_LOGGER(logger);
  if (endpoints.empty()) {
    logger.Error("Bad arguments: no endpoints");
    return false;
  }
  if (!completion) {
    logger.Error("Bad arguments: no callback");
    return false;
  }
  // One attempt per connector: a second worker would take the place of a
  // thread that still runs.
  if (connect_called_.exchange(true)) {
    logger.Error("Bad arguments: this connector has made its attempt already");
    return false;
  }
  Core::Semaphore started;
  worker_ = std::thread(&TCPConnectorImpl::ThreadEntry, shared_from_this(), &started, std::move(endpoints),
                        std::move(completion));
  started.Wait();
  return true;
}

bool TCPConnectorImpl::ConnectTo(const std::string& host, const std::string& port, Completion completion) {
  return Connect(Endpoints{{host, port}}, std::move(completion));
}

void TCPConnectorImpl::Terminate() {
  TARVO_LOGGER(logger);
  if (worker_.joinable()) {
    // The last reference may be the worker's own: then the thread ends by
    // itself right after this.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  logger.Debug("Terminated.");
}

void TCPConnectorImpl::ThreadEntry(std::shared_ptr<TCPConnectorImpl> self, Core::Semaphore* started,
                                   Endpoints endpoints, Completion completion) {
  started->Post();
  self->Worker(std::move(endpoints), completion);
  completion = nullptr;
  self.reset();
}

void TCPConnectorImpl::Worker(Endpoints endpoints, const Completion& completion) {
  TARVO_LOGGER(logger);
  int socket = Tools::kNoSocket;
  std::string local_port;
  std::string endpoint;
  while (socket == Tools::kNoSocket && !endpoints.empty()) {
    const auto [host, port] = endpoints.front();
    endpoints.pop_front();
    Core::Tools::SetThreadName("c:[" + host + "]:" + port);
    endpoint = "[" + host + "]:" + port;

    if (proxy_mode_ == kDirectThenProxy || proxy_mode_ == kDirectOnly || !m_proxy_enabled) {
      logger.Info("Connecting directly to '%s:%s'...", host.c_str(), port.c_str());
      socket = DoConnect(host, port, local_port);
      if (socket == Tools::kNoSocket) {
        logger.Error("Failed to connect directly to '%s:%s': %d.", host.c_str(), port.c_str(), last_error_);
      }
    }
    if (socket == Tools::kNoSocket && m_proxy_enabled && proxy_mode_ != kDirectOnly) {
      const std::string type = ProxyStore::TextOf(proxy_settings_["type"]);
      const std::string proxy_host = ProxyStore::TextOf(proxy_settings_["host"]);
      const std::string proxy_port = ProxyStore::TextOf(proxy_settings_["port"]);
      logger.Info("Connecting to %s Proxy '%s:%s'...", type.c_str(), proxy_host.c_str(), proxy_port.c_str());
      socket = DoConnect(proxy_host, proxy_port, local_port);
      if (socket == Tools::kNoSocket) {
        logger.Error("Failed to connect to %s Proxy '%s:%s': %d.", type.c_str(), proxy_host.c_str(),
                     proxy_port.c_str(), last_error_);
      } else if (!InitProxy(socket, host, port)) {
        ::close(socket);
        socket = Tools::kNoSocket;
        logger.Warning("Failed to connect to '%s:%s' via %s Proxy '%s:%s'.", host.c_str(), port.c_str(), type.c_str(),
                       proxy_host.c_str(), proxy_port.c_str());
      }
    }
    if (socket == Tools::kNoSocket && !endpoints.empty()) logger.Info("Going to retry another ep...");
  }
  if (socket != Tools::kNoSocket) {
    logger.Info("Connected to '%s' from local port %s.", endpoint.c_str(), local_port.c_str());
  }
  if (!local_port.empty()) endpoint += ":" + local_port;
  completion(socket, endpoint);
  // The thread ends after this: free all the TLS library keeps for it.
  OPENSSL_thread_stop();
}

int TCPConnectorImpl::DoConnect(const std::string& host, const std::string& port, std::string& local_port) {
  TARVO_LOGGER(logger);
  const std::string endpoint = "[" + host + "]:" + port;
  local_port.clear();
  last_error_ = 0;
  auto resolved = Tools::GetAddrInfoPtr(host, port, last_error_);
  if (!resolved) {
    logger.Error("Failed to resolve address of remote peer '%s'", endpoint.c_str());
    return Tools::kNoSocket;
  }
  const int handle = ::socket(resolved->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle < 0) {
    last_error_ = LastError();
    logger.Error("Failed to create socket: %d", last_error_);
    return Tools::kNoSocket;
  }

  // A blocked connect cannot be given a time-out of its own. Shutting the
  // socket down aborts it; the handle is closed here, after the watchdog
  // is gone, so that it cannot be reused under the watchdog's feet.
  Core::Semaphore connected;
  std::atomic<bool> timed_out{false};
  std::thread watchdog([&] {
    if (!connected.TimedWait(timeouts_.connect_ms)) {
      timed_out = true;
      ::shutdown(handle, SHUT_RDWR);
    }
  });
  const int result = ::connect(handle, resolved->ai_addr, resolved->ai_addrlen);
  const int connect_error = LastError();
  connected.Post();
  watchdog.join();

  if (timed_out) {
    logger.Error("Timed out connecting to '%s' using TCP", endpoint.c_str());
    ::close(handle);
    last_error_ = platform::crt::kETIMEDOUT;
    return Tools::kNoSocket;
  }
  if (result != 0) {
    last_error_ = connect_error;
    logger.Error("Failed to connect to '%s' using TCP: %d", endpoint.c_str(), last_error_);
    ::close(handle);
    return Tools::kNoSocket;
  }

  const int on = 1;
  if (setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    logger.Error("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: %d", LastError());
  }
  Tools::SetSocketKeepAlive(handle, kKeepAliveIdleMs, kKeepAliveIntervalMs);
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    logger.Error("getsockname() failed: %d", LastError());
  } else {
    std::string local_host;
    Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&local), length, local_host, local_port);
  }
  return handle;
}

bool TCPConnectorImpl::InitProxy(int socket, const std::string& host, const std::string& port) {
  return ProxyHandshake(socket, proxy_settings_, proxy_auth_, auth_enabled_, host, port,
                        Core::Tools::SteadyClockNow() + timeouts_.handshake_ms);
}

}  // namespace tarvo::Net
