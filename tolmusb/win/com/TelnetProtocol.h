#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Core/Clock.h"
#include "tolmusb/win/com/BaseProtocol.h"
#include "tolmusb/win/com/PackageTransfer.h"

namespace tarvo {

// The COM stream between two nodes: Telnet (RFC 854) with TRANSMIT-BINARY
// (option 0) and the COM port control option 44 of RFC 2217, port data and
// control messages on one stream. The sharing side sends its requests with
// the RFC 2217 client codes and the using side with those plus 100; an
// answer carries the code of the other range. Data byte 255 goes as 255 255;
// nothing inside a control message is doubled. Locks: decoder, then send.
class CTelnetProtocol : public CBaseProtocol, public CPackageTransfer {
 public:
  // Telnet bytes.
  static constexpr uint8_t kIac = 255, kSe = 240, kSb = 250, kWill = 251, kWont = 252, kDo = 253, kDont = 254;
  static constexpr uint8_t kBinary = 0, kComPort = 44;
  // Command codes as the sharing side sends them.
  enum Code : uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
  };
  // A COM sub-negotiation longer than this without IAC SE is dropped.
  static constexpr size_t kMostSubnegotiationBytes = 100;

  explicit CTelnetProtocol(bool sharing_side, std::shared_ptr<Core::Clock> clock = Core::Clock::System());
  ~CTelnetProtocol() override;

  void Detach() override;
  bool Configure(const COM::ConnectionSettings& settings) override;
  bool ConfigureLines(const COM::ConnectionSettings& settings) override;
  void OnBreak(Translator* translator) override;
  void OnBreakOff(Translator* translator) override;
  void OnLineErrors(Translator* translator, uint32_t errors) override;
  void OnCtsChanged(Translator* translator, bool on) override;
  void OnDcdChanged(Translator* translator, bool on) override;
  void OnDsrChanged(Translator* translator, bool on) override;
  void OnRingChanged(Translator* translator, bool on) override;
  void OnVirtualPortCreated(Translator* translator) override;
  void OnPortOpenChanged(Translator* translator, bool open) override;
  void OnLineControlChanged(Translator* translator, const platform::serial::LineControl& line) override;
  void OnHandflowChanged(Translator* translator, const platform::serial::Handflow& handflow) override;
  void OnBaudRateChanged(Translator* translator, uint32_t baud) override;
  void OnDataAvailable(Translator* translator, size_t count) override;
  void OnNetworkData(const uint8_t* data, size_t count) override;
  void OnConnectionLost() override;

  // The other side has enabled option 44: report settings and lines.
  virtual void OnComOptionEnabled();
  // Resets and sends WILL 0, DO 0, WILL 44, DO 44; true when all four went.
  virtual bool StartNegotiation();
  virtual bool SendRaw(const uint8_t* data, size_t count);

  // For tests: the state bits of an option (0 when not in the table), and
  // how many answers are still expected.
  uint8_t OptionState(uint8_t option);
  uint32_t OutstandingAnswers();

 protected:
  size_t SendPacket(const uint8_t* data, size_t count, int flags) override;

 private:
  // Option state bits.
  static constexpr uint8_t kSupported = 0x01, kEnabledHere = 0x02, kWillSent = 0x04, kEnabledThere = 0x08,
                           kDoSent = 0x10;

  uint8_t OwnCode(uint8_t code) const { return sharing_side_ ? code : static_cast<uint8_t>(code + 100); }
  bool ComEnabledThere();
  void ResetNegotiation();
  bool SendVerb(uint8_t verb, uint8_t option);
  // A request or notification this side starts: only while option 44 is on
  // at the other side; a request notes the answer it expects.
  bool SendCom(uint8_t code, const std::vector<uint8_t>& value, bool expect_answer);
  bool SendMessage(uint8_t code, const std::vector<uint8_t>& value);
  bool SendControl(uint8_t value) { return SendCom(OwnCode(kSetControl), {value}, true); }
  void HandleOption(uint8_t verb, uint8_t option);
  void HandleSubnegotiation(const std::vector<uint8_t>& message);
  // Whether `message` answers the oldest request with its code (taken off
  // the list when it does).
  bool TakeAnswer(const std::vector<uint8_t>& message);
  void PushModemStates(Translator* translator);
  void NotifyModemState(Translator* translator);
  void OnLineChanged(Translator* translator, uint8_t on_value, uint8_t off_value, bool on);
  bool SendBaudRate(uint32_t baud);
  bool SendLineControl(const platform::serial::LineControl& line);
  bool SendFlowControl(const platform::serial::Handflow& handflow);
  bool Allowed(Translator* translator);

  const bool sharing_side_;
  std::mutex decoder_lock_;  // held while network data is decoded
  // Guarded by the send lock:
  std::vector<uint8_t> negotiation_;
  std::map<uint8_t, uint8_t> options_;
  // Per answer code, the first value byte of each request still waiting
  // for its answer, oldest first.
  std::map<uint8_t, std::deque<uint8_t>> expected_;
  uint8_t line_state_mask_ = 0;
  uint8_t modem_state_mask_ = 0;
  std::atomic<bool> com_control_{true};
  uint8_t last_modem_state_ = 0;
  int decoder_state_ = 0;
  bool pending_break_ = false;
  bool last_apply_ = false;
};

}  // namespace tarvo
