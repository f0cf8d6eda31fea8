#pragma once

// What is plugged into a machine's simulated USB bus, kept in
// "<machine root>/usb/plugged.json" so that it is plugged in again when the
// machine restarts, as a computer's devices stay in their ports: a list of
// {"location", "model", "serial"?} in the order they were plugged, so that a
// hub comes before the devices behind it.
//
// The file may be damaged or written by anyone: reading it is bounded, and
// whatever is not a device is left out with a line saying why.

#include <functional>
#include <string>
#include <vector>

namespace ksim {

// One device as it was plugged ("plug <location> <model> [serial]").
struct PluggedDevice {
  std::string location;  // "USBPORT/1:3"
  std::string model;     // the host's model kind: "loopback", "hub:4", ...
  std::string serial;    // empty: the model's own

  // "USBPORT/1:3 loopback S1", as a command or a listing gives it.
  std::string Text() const;
};

// "<machine root>/usb/plugged.json".
std::string PluggedFile();

// Plugs a device in: "" when it is, else why not.
using PlugIn = std::function<std::string(const PluggedDevice& device)>;

// Gives `plug` each device the file lists, in its order; nothing when there
// is no file. `skipped` gets one line per entry that is not a device or that
// `plug` refuses (or one for a file that is not read at all), each naming
// the file and the entry.
void PlugInFromFile(const std::string& path, const PlugIn& plug, std::vector<std::string>* skipped);

// Replaces the file whole with `devices` (its folder made when missing); 0,
// or the errno of the failure.
int WritePluggedFile(const std::string& path, const std::vector<PluggedDevice>& devices);

}  // namespace ksim
