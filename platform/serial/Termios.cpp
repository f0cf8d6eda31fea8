/*
 * Reads and changes the line settings of an open tty. Each setter fetches the current termios,
 * alters only its own part and writes the whole structure back, so what other calls have set stays
 * in place. Nothing is cached between calls: the tty itself holds the state, and two setters
 * running at once on one tty could undo each other's change. Speeds without a termios constant go
 * through any_speed instead.
 */
#include "platform/serial/Termios.h"

#include <termios.h>

#include <iterator>

#include "platform/serial/AnySpeed.h"

namespace platform::serial::termios_settings {
namespace {

struct Speed {
  uint32_t baud;
  speed_t code;
};

// Ascending by baud, and it must stay so: SetBaudRate takes the last row as the limit for speeds
// given by number.
constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool Read(int fd, termios& settings) { return tcgetattr(fd, &settings) == 0; }
// TCSANOW applies the change at once, without waiting for queued output to leave. tcsetattr
// succeeds when it could make at least one of the changes, so true does not prove that each of
// them took hold.
bool Write(int fd, const termios& settings) { return tcsetattr(fd, TCSANOW, &settings) == 0; }

}  // namespace

bool MakeRaw(int fd) {
  termios settings{};
  if (!Read(fd, settings)) return false;
  const speed_t speed = cfgetospeed(&settings);
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  // With both at 0 a read returns at once with what is there, or with 0 bytes when nothing is.
  // This has to follow cfmakeraw, which sets VMIN to 1.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
  return Write(fd, settings);
}

uint32_t GetBaudRate(int fd) { return any_speed::Get(fd); }

bool SetBaudRate(int fd, uint32_t baud) {
  termios settings{};
  if (!Read(fd, settings)) return false;
  // A speed termios names keeps its constant, which every program of the
  // tty reads.
  for (const Speed& speed : kSpeeds) {
    // Only an exact match counts: 9600 takes B9600, while 250000 matches no row and goes on to
    // any_speed.
    if (speed.baud != baud) continue;
    // The input speed follows the output's, also after a speed by number.
    settings.c_cflag &= ~CIBAUD;
    cfsetispeed(&settings, speed.code);
    cfsetospeed(&settings, speed.code);
    return Write(fd, settings);
  }
  // Between them a serial handle takes any number (250000 for 3D printers);
  // past the highest, none.
  return baud < std::end(kSpeeds)[-1].baud && any_speed::Set(fd, baud);
}

bool GetLineControl(int fd, LineControl& line) {
  termios settings{};
  if (!Read(fd, settings)) return false;
  // CSIZE is a field of several bits, so it is compared as a whole; CS8 lands in the default.
  switch (settings.c_cflag & CSIZE) {
    case CS5: line.word_length = 5; break;
    case CS6: line.word_length = 6; break;
    case CS7: line.word_length = 7; break;
    default: line.word_length = 8; break;
  }
  // 0 stands for one stop bit and 2 for two. A caller that set 1 reads back 2, since both set the
  // same flag.
  line.stop_bits = (settings.c_cflag & CSTOPB) ? 2 : 0;
  if (!(settings.c_cflag & PARENB)) {
    line.parity = 0;
  } else if (settings.c_cflag & CMSPAR) {
    // With CMSPAR the parity bit is constant, and PARODD picks mark (3) over space (4). Without it
    // PARODD picks odd (1) over even (2).
    line.parity = (settings.c_cflag & PARODD) ? 3 : 4;
  } else {
    line.parity = (settings.c_cflag & PARODD) ? 1 : 2;
  }
  return true;
}

bool SetLineControl(int fd, const LineControl& line) {
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // Checked before the tty is touched; these bounds also keep the indexes into kSizes and kParity
  // in range.
  if (line.word_length < 5 || line.word_length > 8 || line.parity > 4 || line.stop_bits > 2) return false;
  termios settings{};
  if (!Read(fd, settings)) return false;
  settings.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  // A word length of 7 gives index 2, which is CS7.
  settings.c_cflag |= kSizes[line.word_length - 5];
  if (line.stop_bits != 0) settings.c_cflag |= CSTOPB;
  // Indexed by the parity number, and the inverse of the decoding in GetLineControl: 3 sets
  // PARENB, CMSPAR and PARODD, which reads back as 3.
  static constexpr tcflag_t kParity[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};
  settings.c_cflag |= kParity[line.parity];
  return Write(fd, settings);
}

bool SetStopBits(int fd, uint8_t stop_bits) {
  termios settings{};
  if (!Read(fd, settings)) return false;
  settings.c_cflag &= ~CSTOPB;
  if (stop_bits != 0) settings.c_cflag |= CSTOPB;
  return Write(fd, settings);
}

void ReadHandflow(int fd, Handflow& handflow) {
  termios settings{};
  // On failure the caller's values stay as they were, and nothing reports it.
  if (!Read(fd, settings)) return;
  handflow.control_handshake &= ~SERIAL_CTS_HANDSHAKE;
  handflow.flow_replace &= ~(SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE);
  if (settings.c_cflag & CRTSCTS) {
    handflow.control_handshake |= SERIAL_CTS_HANDSHAKE;
    handflow.flow_replace |= SERIAL_RTS_HANDSHAKE;
  }
  if (settings.c_iflag & IXON) handflow.flow_replace |= SERIAL_AUTO_TRANSMIT;
  if (settings.c_iflag & IXOFF) handflow.flow_replace |= SERIAL_AUTO_RECEIVE;
}

bool SetHandflow(int fd, const Handflow& handflow) {
  termios settings{};
  if (!Read(fd, settings)) return false;
  settings.c_cflag &= ~CRTSCTS;
  settings.c_iflag &= ~(IXON | IXOFF);
  // CRTSCTS switches both directions together, so it takes both bits; with only one of them it
  // stays off, and ReadHandflow then reports neither.
  if ((handflow.control_handshake & SERIAL_CTS_HANDSHAKE) && (handflow.flow_replace & SERIAL_RTS_HANDSHAKE)) {
    settings.c_cflag |= CRTSCTS;
  }
  if (handflow.flow_replace & SERIAL_AUTO_TRANSMIT) settings.c_iflag |= IXON;
  if (handflow.flow_replace & SERIAL_AUTO_RECEIVE) settings.c_iflag |= IXOFF;
  return Write(fd, settings);
}

}  // namespace platform::serial::termios_settings
