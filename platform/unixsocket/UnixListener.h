#pragma once

#include <sys/types.h>

#include <string>

// A listening Unix stream socket that appears under its name only once it
// listens: a program waiting for the file may connect as soon as it sees it,
// where a socket bound in place refuses connections until its listen().
namespace platform::unixsocket {

// Binds a socket under a name of this process's own beside `path`, listens
// with `backlog`, gives the file `mode` and renames it to `path` (an old
// socket file there is replaced). The listening descriptor (close-on-exec),
// or -1 with `error`; nothing is left behind on failure.
int Listen(const std::string& path, mode_t mode, int backlog, std::string& error);

}  // namespace platform::unixsocket
