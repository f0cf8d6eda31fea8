#pragma once

#include <set>
#include <string>

// Serial ports as the other programs of the machine see them: a port name
// is a link under the machine's "dev" folder to the port's tty. A program
// that has a port open holds an exclusive flock on its tty, as the busy
// check of port names expects. Any thread.
namespace platform::serial::machine_ports {

// The tty behind `name` opened raw and locked (non-blocking, close on
// exec), or -1 with `error`: ENOENT when the machine has no such port or it
// is no tty, EBUSY when another handle holds it, ESTALE when the program
// that published the link has ended (its tty may be another's by now).
int OpenTty(const std::string& name, int& error);
// Takes the flock of an open tty; false when another handle holds it.
bool Lock(int fd);
// Links `name` to `tty_path` when the machine root exists, with this
// program recorded as the port's owner; false when the name is taken by a
// port that is there. A link whose owner has ended (or, published without
// one, whose tty is gone) is replaced.
bool Publish(const std::string& name, const std::string& tty_path);
// The tty that `name` links to, or empty.
std::string LinkTarget(const std::string& name);
// Removes the link and the port's state when it still leads to `tty_path`.
void Withdraw(const std::string& name, const std::string& tty_path);
// The files that some handle holds a flock on, read from the kernel's lock
// table (so that the check never takes a lock itself) once for many ports.
class FlockTable {
 public:
  static FlockTable Read();
  // Whether any handle holds a flock on the tty that `fd` is open on.
  bool HeldElsewhere(int fd) const;
  // Reads the kernel's table again, up to `reads` times, adding what each
  // read lists, until the tty that `fd` is open on is listed. One read is
  // no snapshot: the kernel writes it a page at a time, and the locks that
  // others take and drop meanwhile shift the ones after them, so a lock
  // held all along can be missing from a read, while a lock that nobody
  // holds is never listed. A port that looks released is looked for again.
  void LookAgainFor(int fd, int reads);

 private:
  void AddListed();
  std::set<std::string> files_;  // "major:minor:inode" as the table names them
};

}  // namespace platform::serial::machine_ports
