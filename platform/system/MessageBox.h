#pragma once

#include <string>
#include <string_view>
#include <vector>

// The message box of a program that has no window of its own (a box with
// no owner, as a console tool shows it). The simulated machine has no
// desktop for it: the box is kept in the machine's record of shown boxes,
// where a person or a test reads it, and the call returns as though its
// OK button was pressed.
namespace platform::system {

// Icon and button kinds, as the box's type gives them.
inline constexpr unsigned kBoxOk = 0x0;
inline constexpr unsigned kBoxIconError = 0x10;

struct ShownBox {
  std::u16string text;
  std::u16string caption;
  unsigned type = 0;
  friend bool operator==(const ShownBox&, const ShownBox&) = default;
};

// Records the box; 1 (OK), or 0 when the record could not be written.
int ShowMessageBox(std::u16string_view text, std::u16string_view caption, unsigned type);
// The boxes shown on this machine so far, oldest first.
std::vector<ShownBox> ShownMessageBoxes();

}  // namespace platform::system
