#pragma once

#include <cstdint>

// The values of the system's serial interface that the COM translators use:
// event bits, modem-status bits, error flags and the three settings records.
namespace platform::serial {

// Communication events.
constexpr uint32_t EV_RXCHAR = 0x1;
constexpr uint32_t EV_RXFLAG = 0x2;
constexpr uint32_t EV_TXEMPTY = 0x4;
constexpr uint32_t EV_CTS = 0x8;
constexpr uint32_t EV_DSR = 0x10;
constexpr uint32_t EV_RLSD = 0x20;
constexpr uint32_t EV_BREAK = 0x40;
constexpr uint32_t EV_ERR = 0x80;
constexpr uint32_t EV_RING = 0x100;
constexpr uint32_t EV_EVENT1 = 0x800;
constexpr uint32_t EV_EVENT2 = 0x1000;

// What the virtual serial driver reports to a companion end besides those.
constexpr uint32_t kEventBreakOff = 1u << 24;
constexpr uint32_t kEventBaudRate = 1u << 25;
constexpr uint32_t kEventHandflow = 1u << 26;
constexpr uint32_t kEventTimeouts = 1u << 29;
constexpr uint32_t kEventLineControl = 1u << 30;
constexpr uint32_t kEventOpenState = 1u << 31;

// Modem status.
constexpr uint32_t MS_CTS_ON = 0x10;
constexpr uint32_t MS_DSR_ON = 0x20;
constexpr uint32_t MS_RING_ON = 0x40;
constexpr uint32_t MS_RLSD_ON = 0x80;

// Line errors.
constexpr uint32_t CE_OVERRUN = 0x2;
constexpr uint32_t CE_RXPARITY = 0x4;
constexpr uint32_t CE_FRAME = 0x8;
constexpr uint32_t CE_BREAK = 0x10;

// Stop bits 0 = 1, 1 = 1.5, 2 = 2; parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
struct LineControl {
  uint8_t stop_bits = 0;
  uint8_t parity = 0;
  uint8_t word_length = 8;
  bool operator==(const LineControl&) const = default;
};

// ControlHandShake bits.
constexpr uint32_t SERIAL_DTR_CONTROL = 0x01;
constexpr uint32_t SERIAL_DTR_HANDSHAKE = 0x02;
constexpr uint32_t SERIAL_CTS_HANDSHAKE = 0x08;
constexpr uint32_t SERIAL_DSR_HANDSHAKE = 0x10;
// FlowReplace bits.
constexpr uint32_t SERIAL_AUTO_TRANSMIT = 0x01;
constexpr uint32_t SERIAL_AUTO_RECEIVE = 0x02;
constexpr uint32_t SERIAL_RTS_CONTROL = 0x40;
constexpr uint32_t SERIAL_RTS_HANDSHAKE = 0x80;

struct Handflow {
  uint32_t control_handshake = SERIAL_DTR_CONTROL;
  uint32_t flow_replace = SERIAL_RTS_CONTROL;
  uint32_t xon_limit = 2048;
  uint32_t xoff_limit = 512;
  bool operator==(const Handflow&) const = default;
};

struct Timeouts {
  uint32_t read_interval = 0;
  uint32_t read_multiplier = 0;
  uint32_t read_constant = 0;
  uint32_t write_multiplier = 0;
  uint32_t write_constant = 0;
  bool operator==(const Timeouts&) const = default;
};

// The modem lines by name, for the line model.
enum class Line { kDtr, kRts, kCts, kDsr, kDcd, kRing };

}  // namespace platform::serial
