#pragma once

#include <cstdint>

#include "platform/serial/SerialTypes.h"

// The settings of a real port as the tty's termios hold them.
namespace platform::serial::termios_settings {

// Raw mode, receiver on, modem control ignored; the speed stays.
bool MakeRaw(int fd);
// Any speed the tty takes, also those termios names no constant for; 0
// when the tty refuses.
uint32_t GetBaudRate(int fd);
// Through termios' constant when it names the speed, else by number (up to
// its highest, 4000000).
bool SetBaudRate(int fd, uint32_t baud);
bool GetLineControl(int fd, LineControl& line);
// Mark and space parity use CMSPAR; 1.5 stop bits are kept as 2.
bool SetLineControl(int fd, const LineControl& line);
// Only CSTOPB: what a pty keeps of a line control (it refuses parity and
// word lengths other than 8).
bool SetStopBits(int fd, uint8_t stop_bits);
// CRTSCTS for CTS handshake with RTS handshake, IXON/IXOFF for automatic
// transmit/receive XON/XOFF; the other bits and the limits are the caller's.
void ReadHandflow(int fd, Handflow& handflow);
bool SetHandflow(int fd, const Handflow& handflow);

}  // namespace platform::serial::termios_settings
