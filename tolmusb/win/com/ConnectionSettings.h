#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::COM {

// The settings of one COM connection: what the device transport hands the
// protocol once the translator has started, and the text form of the serial
// settings ("9600,N,8,1", "19200,E,7,1.5,P") that a real port is set from.
// Fields marked "carried" are kept, copied and compared but read nowhere.
struct ConnectionSettings {
  std::u16string text1;            // carried
  std::u16string port_name;        // e.g. COM3
  uint8_t virtual_port = 0;        // 1: the translator is the virtual port
  uint8_t port_option = 0;         // the virtual port's option
  uint8_t byte3 = 0;               // carried
  uint8_t byte4 = 1;               // carried
  int number1 = 5000;              // carried
  int baud_rate = 9600;
  int data_bits = 8;
  int flow_control = 2;            // 0 XON/XOFF, 1 hardware, 2 none
  int parity = 0;                  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stop_bits = 0;               // 0 one, 1 one and a half, 2 two
  uint8_t number2 = 0;             // carried
  int number3 = 25;                // carried
  uint16_t number4 = 5001;         // carried
  int raw_mode = 4;                // raw protocol: 0, 1, 2 keep network data from the port
  int packet_flags = 4;
  uint8_t byte5 = 0;               // carried
  uint8_t byte6 = 1;               // carried
  uint8_t apply_remote_settings = 1;
  uint8_t com_control = 1;         // the telnet protocol sends settings and line states
  int packet_mode = 0;
  int packet_parameter = 0;
  uint8_t bytes7to9[3] = {0, 0, 0};  // carried
  uint8_t lines1[3] = {1, 1, 1};     // DTR, RTS, DCD forwarding of the raw protocol and the base
  uint8_t lines2[3] = {1, 1, 1};     // the same for the telnet protocol
  uint8_t byte10 = 0;                // carried
  int number5 = 0;                   // carried
  std::u16string text2;              // carried
  uint16_t number6 = 3128;           // carried
  uint8_t bytes11and12[2] = {0, 0};  // carried
  std::u16string text3;              // carried
  std::u16string text4;              // carried
  uint8_t bytes13and14[2] = {0, 0};  // carried
  std::u16string text5;              // carried
  std::u16string text6 = u"crypt.dll";  // carried
  std::u16string text7 = u"auth.dll";   // carried
  uint8_t number7 = 0;               // carried, as are the four below
  int number8 = 7000;
  int number9 = 1000;
  uint8_t number10 = 0;
  int number11 = 10000;
  std::vector<std::pair<std::u16string, int>> entries;  // carried

  bool operator==(const ConnectionSettings& other) const = default;

  // Baud, parity letter, data bits, stop bits and ",X" or ",P" for the flow
  // control; a value without a text form leaves its place empty.
  std::u16string FormatSerialText() const;
  // Takes baud rate, parity, data bits, stop bits and flow control from such
  // a text (flow control none unless item 5 says X or P; items missing keep
  // their values). A value out of range (baud not within 1..4000000, data
  // bits not 5..8, stop bits not 1, 1.5 or 2) refuses the whole text: false,
  // the record unchanged and `error` saying which.
  bool ParseSerialText(const std::u16string& text, std::string& error);
};

}  // namespace tarvo::COM
