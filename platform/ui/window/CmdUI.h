#pragma once

#include <optional>
#include <string>

// The state that a command's update request asks for: a handler of the
// command sets what it knows, and the menu or control shows it. What no
// handler set stays as it was.
namespace platform::ui {

class CmdUI {
 public:
  explicit CmdUI(unsigned id) : id_(id) {}

  unsigned Id() const { return id_; }
  void Enable(bool enabled = true) { enabled_ = enabled; handled_ = true; }
  // 0 clear, 1 checked.
  void SetCheck(int check = 1) { checked_ = check != 0; radio_ = false; handled_ = true; }
  // A radio mark in place of the check mark.
  void SetRadio(bool on = true) { checked_ = on; radio_ = true; handled_ = true; }
  void SetText(std::u16string text) { text_ = std::move(text); handled_ = true; }

  bool Handled() const { return handled_; }
  const std::optional<bool>& Enabled() const { return enabled_; }
  const std::optional<bool>& Checked() const { return checked_; }
  bool IsRadio() const { return radio_; }
  const std::optional<std::u16string>& Text() const { return text_; }

 private:
  unsigned id_;
  bool handled_ = false;
  std::optional<bool> enabled_;
  std::optional<bool> checked_;
  bool radio_ = false;
  std::optional<std::u16string> text_;
};

// Codes of a command request: run the command, or ask for its state.
namespace command_code {
inline constexpr int kExecute = 0;
inline constexpr int kUpdateUi = -1;
}  // namespace command_code

}  // namespace platform::ui
