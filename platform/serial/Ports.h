#pragma once

#include <memory>
#include <string>

#include "platform/serial/Port.h"
#include "platform/serial/SerialLink.h"

// The machine's serial ports by name: real ports are ttys (in tests, the
// ptys of a socat pair) registered under a COM name; virtual ports belong to
// the stand-in of the outside virtual serial driver, each a pty pair whose
// slave the application opens under the port's name and whose master is the
// companion "NULL_" + name. Every port opens once at a time. Any thread.
namespace platform::serial {

// The link of the port, whose end 1 is the device on its cable.
std::shared_ptr<SerialLink> RegisterPort(const std::u16string& name, const std::string& tty_path);
void UnregisterPort(const std::u16string& name);

// The open port, or empty with `error`: ENOENT (no such port), EBUSY (open
// already), ESTALE (a link left by a program that has ended), or the tty's
// own error.
std::shared_ptr<Port> OpenPort(const std::u16string& name, int& error);
// The application end of a virtual port, opened by the named program.
std::shared_ptr<Port> OpenPortAs(const std::u16string& name, const std::u16string& application, int& error);

// The virtual serial driver.
namespace virtual_driver {
// Whether its control device is there (true unless a test unloads it).
bool IsLoaded();
void SetLoaded(bool loaded);
// False when the driver is not loaded, the name is taken or no pty is left.
bool AddPort(const std::u16string& name);
// False when there is no such virtual port. Open ends stay usable until
// they close.
bool DeletePort(const std::u16string& name);
bool Exists(const std::u16string& name);
// The link of a virtual port, for tests that watch its lines.
std::shared_ptr<SerialLink> LinkOf(const std::u16string& name);
}  // namespace virtual_driver

}  // namespace platform::serial
