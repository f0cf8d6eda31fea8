// A proxy's replies to the tunnel handshake. The first byte chooses the
// protocol (SOCKS4/4a, SOCKS5, HTTP), whether credentials are offered and
// whether the proxy resolves names; the rest is everything the proxy sends,
// ready on the socket before the handshake starts and followed by its close.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/Core/Tools.h"
#include "common/Net/connect/ProxyHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"socks4", "socks5", "http"};
  const uint8_t choice = data[0];
  Json::Value settings;
  settings["type"] = kTypes[(choice & 3) % 3];
  settings["dns"] = (choice & 4) != 0;
  Json::Value auth;
  auth["user"] = "user";
  auth["passwd"] = "secret";
  const bool auth_enabled = (choice & 8) != 0;
  // A name only where the proxy resolves it: an address is all we look up
  // ourselves, so no input sends a query anywhere.
  const bool by_name = settings["dns"].asBool() && (choice & 16) != 0;
  const std::string host = by_name ? "target.invalid" : "127.0.0.1";

  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) std::abort();
  // Inputs are far below the socket's buffer, so this never blocks.
  if (size > 1 && write(sockets[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  shutdown(sockets[1], SHUT_WR);
  tarvo::Net::ProxyHandshake(sockets[0], settings, auth, auth_enabled, host, "443",
                             tarvo::Core::Tools::SteadyClockNow() + 5000);
  close(sockets[0]);
  close(sockets[1]);
  return 0;
}
