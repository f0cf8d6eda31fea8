#include "platform/unixsocket/UnixListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace platform::unixsocket {

int Listen(const std::string& path, mode_t mode, int backlog, std::string& error) {
  const std::string fresh = path + "." + std::to_string(::getpid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || fresh.size() >= sizeof address.sun_path) {
    error = "bad socket path: " + path;
    return -1;
  }
  fresh.copy(address.sun_path, fresh.size());
  ::unlink(fresh.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket's own mode, given before the bind, is its file's from the
  // start (less the umask), so nobody else reaches it before it has its
  // mode, and the process's umask is left alone for its other threads.
  const bool bound = listener >= 0 && ::fchmod(listener, mode) == 0 &&
                     ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!bound || ::listen(listener, backlog) != 0 || ::chmod(fresh.c_str(), mode) != 0 ||
      std::rename(fresh.c_str(), path.c_str()) != 0) {
    if (bound) ::unlink(fresh.c_str());
    if (listener >= 0) ::close(listener);
    error = "cannot listen on " + path;
    return -1;
  }
  return listener;
}

}  // namespace platform::unixsocket
