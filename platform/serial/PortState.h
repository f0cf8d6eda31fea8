#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/serial/SerialTypes.h"

// What a real UART keeps and a pty cannot, shared by every program of the
// machine that has a port published under its "dev" folder: the word length
// and parity (a pty's termios force 8 bits and no parity), the modem lines
// (a pty has none) and the program that published the port. It lives in one
// small text file per port under the machine root's "serial" folder, read
// and written under a flock of that file, so that the program serving a port
// and another program's application on it (or a test playing the device on
// its cable) see one state. Any thread.
//
// The file is one line of "key=value" words, which a program of any
// language can read and write:
//   owner=<pid>:<start ticks>:<boot id> word=7 parity=2 dtr=1 rts=0 break=0
//   cts=0 dsr=1 dcd=0 ring=0
// dtr, rts and break are the port's outputs (set by whoever has it open);
// cts, dsr, dcd and ring its inputs (set by the device side); parity is 0
// none, 1 odd, 2 even, 3 mark, 4 space.
namespace platform::serial::port_state {

struct State {
  std::string owner;  // the publishing program, as OwnerOfThisProcess gives it
  uint8_t word_length = 8;
  uint8_t parity = 0;
  bool dtr = false;
  bool rts = false;
  bool brk = false;
  uint32_t modem_status = 0;  // MS_* bits of the inputs
  bool operator==(const State&) const = default;
};

// This program as an owner: its pid with the pid's start time and the boot,
// so that a later program given the same pid is not taken for it.
std::string OwnerOfThisProcess();
// Whether the program an owner names still runs.
bool OwnerAlive(const std::string& owner);

// The state of port `name`; false when it has none (or the name is no
// device name).
bool Read(const std::string& name, State& state);
// Applies `change` under the file's lock; false when the port has no state.
// The file is rewritten only when `change` altered it.
bool Update(const std::string& name, const std::function<void(State&)>& change);
// Publishing a port: under the exclusive lock of its state file (made when
// missing), `take` sees the state there (null when none) and says whether
// this program takes the name; when it does, the state starts afresh with
// this program as its owner. Two programs publishing one name take turns.
bool Claim(const std::string& name, const std::function<bool(const State* previous)>& take);
void Remove(const std::string& name);

}  // namespace platform::serial::port_state
