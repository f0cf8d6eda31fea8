#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Core/Clock.h"
#include "tolmusb/win/com/BaseProtocol.h"
#include "tolmusb/win/com/ComSubnegotiation.h"
#include "tolmusb/win/com/PackageTransfer.h"

namespace tarvo {

// The COM stream between two nodes: Telnet (RFC 854) with TRANSMIT-BINARY
// (option 0) and the COM port control option 44 of RFC 2217, port data and
// control messages on one stream. The sharing side sends its requests with
// the RFC 2217 client codes and the using side with those plus 100; an
// answer carries the code of the other range. Data byte 255 goes as 255 255;
// nothing inside a control message is doubled for our own nodes, while a
// standard RFC 2217 peer (one that doubles its own, speaks the client codes
// to the sharing side, or serves the port the using side speaks the client
// codes to) gets its 255s doubled and RFC 2217's stop-bit values.
// An answer expected from the other side is awaited for a few seconds and a
// few messages of its code that answer something else; a message of that
// code meanwhile is carried out but not answered, and the same answer is
// given at most a few times in a row, so that echoes of answers taken for
// requests die out. Locks: decoder, then send.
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
  // How long an answer is awaited (whole seconds of the clock, so between
  // this and one more), how many messages of its code that answer
  // something else it outlives, and how often in a row the same answer to
  // a command is given within that time.
  static constexpr int64_t kAnswerWaitSeconds = 3;
  static constexpr uint32_t kMostMismatches = 4;
  static constexpr uint32_t kMostRepeatedAnswers = 3;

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
  // how many answers are still awaited.
  uint8_t OptionState(uint8_t option);
  uint32_t OutstandingAnswers();

 protected:
  size_t SendPacket(const uint8_t* data, size_t count, int flags) override;

 private:
  // Option state bits.
  static constexpr uint8_t kSupported = 0x01, kEnabledHere = 0x02, kWillSent = 0x04, kEnabledThere = 0x08,
                           kDoSent = 0x10;

  // How a received COM message stands against the answers awaited.
  enum class Match {
    kRequest,     // none awaited with its code: the other side asks
    kAnswer,      // it answers one
    kUnexpected,  // some are awaited with its code, none with its value
  };
  struct Expectation {
    uint8_t value;      // the first value byte asked
    int64_t until;      // awaited up to this second of the clock
    uint32_t mismatches;
  };
  struct LastAnswer {
    std::vector<uint8_t> value;
    int64_t until = 0;
    uint32_t repeats = 0;
  };

  uint8_t OwnCode(uint8_t code) const { return sharing_side_ ? code : static_cast<uint8_t>(code + 100); }
  // Option 44 is on at the other side: it offered it, or it is the access
  // server of our port and took it.
  bool ComEnabledThere();
  // This is the using side speaking the client codes: an RFC 2217 access
  // server, no node of ours, serves the port.
  bool ServesOurPort();
  // The peer is a standard RFC 2217 one (see the class comment). Send lock
  // held.
  bool StandardPeer();
  void ResetNegotiation();
  bool SendVerb(uint8_t verb, uint8_t option);
  // A request or notification this side starts: only while option 44 is on
  // at the other side; a request notes the answer it expects.
  bool SendCom(uint8_t code, const std::vector<uint8_t>& value, bool expect_answer);
  bool SendMessage(uint8_t code, const std::vector<uint8_t>& value);
  // The answer to a received request, unless the same went too often in a
  // row.
  void SendAnswer(uint8_t request_code, const std::vector<uint8_t>& value);
  bool SendControl(uint8_t value) { return SendCom(OwnCode(kSetControl), {value}, true); }
  void HandleOption(uint8_t verb, uint8_t option);
  void HandleSubnegotiation(const ComSubnegotiation& message);
  // A SET-LINESTATE-MASK or SET-MODEMSTATE-MASK the other side asks for:
  // kept, answered, and the modem state sent at once.
  void TakeMask(Translator* translator, uint8_t code, uint8_t mask);
  // Takes the awaited answer that the message with `code` and first value
  // byte `value` gives, if any; the others of its code count a mismatch.
  Match TakeAnswer(uint8_t code, uint8_t value);
  void PushModemStates(Translator* translator);
  enum class Notify { kWhenChanged, kAlways };
  // NOTIFY-MODEMSTATE with the masked state.
  void NotifyModemState(Translator* translator, Notify when = Notify::kWhenChanged);
  void OnLineChanged(Translator* translator, uint8_t on_value, uint8_t off_value, bool on);
  bool SendBaudRate(uint32_t baud);
  bool SendLineControl(const platform::serial::LineControl& line);
  bool SendFlowControl(const platform::serial::Handflow& handflow);
  bool Allowed(Translator* translator);

  const bool sharing_side_;
  const std::shared_ptr<Core::Clock> clock_;
  std::mutex decoder_lock_;  // guards the three decoder fields below, held while network data is decoded
  int decoder_state_ = 0;
  uint8_t verb_ = 0;
  ComSubnegotiation subnegotiation_;
  // Guarded by the send lock:
  std::map<uint8_t, uint8_t> options_;
  // Per answer code, the requests still waiting for their answer, oldest
  // first.
  std::map<uint8_t, std::vector<Expectation>> expected_;
  // Per command (sharing side's code), the answer last given.
  std::map<uint8_t, LastAnswer> answered_;
  uint8_t line_state_mask_ = 0;
  uint8_t modem_state_mask_ = 0;
  // Added to the notification codes: this side's range, or the answer
  // range of the peer that set a mask.
  uint8_t notify_range_ = 0;
  bool standard_peer_ = false;
  std::atomic<bool> com_control_{true};
  uint8_t last_modem_state_ = 0;
  bool pending_break_ = false;
  bool last_apply_ = false;
};

}  // namespace tarvo
