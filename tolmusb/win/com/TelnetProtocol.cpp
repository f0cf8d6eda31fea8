#include "tolmusb/win/com/TelnetProtocol.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "tolmusb/win/com/BaseComTranslator.h"
#include "tolmusb/win/com/ConnectionSettings.h"

namespace tarvo {
namespace {

namespace serial = platform::serial;
using Lock = std::lock_guard<std::recursive_mutex>;

// SET-CONTROL values.
enum Control : uint8_t {
  kNoFlowControl = 1,
  kXonXoff = 2,
  kHardwareFlow = 3,
  kBreakOn = 5,
  kBreakOff = 6,
  kDtrOn = 8,
  kDtrOff = 9,
  kRtsOn = 11,
  kRtsOff = 12,
  kHardwareFlowInbound = 16,
  kDcdOn = 21,
  kDcdOff = 22,
  kRingOn = 23,
  kRingOff = 24,
};

constexpr uint8_t kLineStateMask = 10, kModemStateMask = 11, kPurgeData = 12;
// PURGE-DATA values: the data received from the port, that to be sent to
// it, or both.
constexpr uint8_t kPurgeReceived = 1, kPurgeToSend = 2;
constexpr uint8_t kSubnegotiationEnd[] = {CTelnetProtocol::kIac, CTelnetProtocol::kSe};

// Decoder states.
enum DecoderState : int {
  kData = 0,
  kAfterIac = 1,
  kAfterVerb = 2,
  kAfterSb = 3,
  kInComMessage = 4,
  // The rest of a COM message dropped for its length, up to its IAC SE.
  kSkipping = 5,
  kSkippingAfterIac = 6,
};

uint8_t AnswerCode(uint8_t code) { return code < 15 ? static_cast<uint8_t>(code + 100) : static_cast<uint8_t>(code - 100); }
// The sharing side's code of a code of either range.
uint8_t Command(uint8_t code) { return code > 100 ? static_cast<uint8_t>(code - 100) : code; }

serial::Handflow FlowFor(uint8_t value, serial::Handflow handflow) {
  static constexpr uint32_t kPairs[][2] = {{0x01, 0x40}, {0x01, 0x43}, {0x1A, 0x80}};
  handflow.control_handshake = kPairs[value - 1][0];
  handflow.flow_replace = kPairs[value - 1][1];
  return handflow;
}

uint8_t FlowValue(const serial::Handflow& handflow) {
  if (handflow.control_handshake == 0x1A && handflow.flow_replace == 0x80) return kHardwareFlow;
  if (handflow.control_handshake == 0x01 && handflow.flow_replace == 0x43) return kXonXoff;
  return kNoFlowControl;
}

bool IsFlowControl(uint8_t value) { return (value >= kNoFlowControl && value <= kHardwareFlow) || value == kHardwareFlowInbound; }

// Whether a SET-CONTROL `value` answers one that asked `asked`: a flow
// control is answered with the flow control now in force, a line value
// with itself. Any other command's message answers its request.
bool Answers(uint8_t code, uint8_t asked, uint8_t value) {
  if (Command(code) != CTelnetProtocol::kSetControl) return true;
  return IsFlowControl(asked) ? value >= kNoFlowControl && value <= kHardwareFlow : value == asked;
}

// SET-STOPSIZE values by stop bits (0 one, 1 one and a half, 2 two): our
// nodes swap RFC 2217's values of one and a half and two.
constexpr uint8_t kOwnStopSize[] = {1, 2, 3};
constexpr uint8_t kStandardStopSize[] = {1, 3, 2};

uint8_t StopSizeValue(uint8_t stop_bits, bool standard) {
  return (standard ? kStandardStopSize : kOwnStopSize)[stop_bits];
}

// The stop bits of a SET-STOPSIZE value 1 to 3.
uint8_t StopBitsOf(uint8_t value, bool standard) {
  const uint8_t* values = standard ? kStandardStopSize : kOwnStopSize;
  return static_cast<uint8_t>(std::find(values, values + 3, value) - values);
}

std::vector<uint8_t> BigEndian(uint32_t number) {
  return {static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8),
          static_cast<uint8_t>(number)};
}

}  // namespace

CTelnetProtocol::CTelnetProtocol(bool sharing_side, std::shared_ptr<Core::Clock> clock)
    : CPackageTransfer(clock), sharing_side_(sharing_side), clock_(std::move(clock)) {
  ResetNegotiation();
}

CTelnetProtocol::~CTelnetProtocol() { StopTransfer(); }

void CTelnetProtocol::Detach() {
  StopTransfer();
  std::lock_guard<std::mutex> decoding(decoder_lock_);
  Lock sending(send_lock_);
  CBaseProtocol::Detach();
}

uint8_t CTelnetProtocol::OptionState(uint8_t option) {
  Lock hold(send_lock_);
  auto found = options_.find(option);
  return found == options_.end() ? 0 : found->second;
}

uint32_t CTelnetProtocol::OutstandingAnswers() {
  Lock hold(send_lock_);
  const int64_t now = clock_->Now();
  uint32_t count = 0;
  for (const auto& [code, waiting] : expected_) {
    count += static_cast<uint32_t>(
        std::count_if(waiting.begin(), waiting.end(), [&](const Expectation& one) { return one.until >= now; }));
  }
  return count;
}

bool CTelnetProtocol::ComEnabledThere() {
  Lock hold(send_lock_);
  const uint8_t state = options_[kComPort];
  // An access server takes the option with DO and need not offer it itself
  // (RFC 2217 has only the client offer it).
  return (state & kEnabledThere) != 0 || ((state & kEnabledHere) != 0 && ServesOurPort());
}

bool CTelnetProtocol::ServesOurPort() {
  Translator* translator = translator_;
  return sharing_side_ && translator != nullptr && translator->IsVirtualPort();
}

bool CTelnetProtocol::StandardPeer() { return standard_peer_ || ServesOurPort(); }

void CTelnetProtocol::ResetNegotiation() {
  Lock hold(send_lock_);
  // The answers given stay: echoes of them may still be on their way.
  expected_.clear();
  line_state_mask_ = 0;
  modem_state_mask_ = 0;
  notify_range_ = OwnCode(0);
  standard_peer_ = false;
  last_modem_state_ = 0;
  options_ = {{kBinary, kSupported}, {kComPort, kSupported}};
}

bool CTelnetProtocol::SendRaw(const uint8_t* data, size_t count) { return SendThroughTranslator(data, count) == count; }

size_t CTelnetProtocol::SendPacket(const uint8_t* data, size_t count, int) { return SendThroughTranslator(data, count); }

bool CTelnetProtocol::SendVerb(uint8_t verb, uint8_t option) {
  const uint8_t message[] = {kIac, verb, option};
  return SendRaw(message, sizeof message);
}

bool CTelnetProtocol::SendMessage(uint8_t code, const std::vector<uint8_t>& value) {
  Translator* translator = translator_;
  if (translator == nullptr) return false;
  Lock hold(send_lock_);
  const bool doubled = StandardPeer();
  std::vector<uint8_t> message = {kIac, kSb, kComPort, code};
  for (const uint8_t byte : value) {
    message.push_back(byte);
    if (byte == kIac && doubled) message.push_back(kIac);
  }
  message.insert(message.end(), std::begin(kSubnegotiationEnd), std::end(kSubnegotiationEnd));
  return SendRaw(message.data(), message.size());
}

void CTelnetProtocol::SendAnswer(uint8_t request_code, const std::vector<uint8_t>& value) {
  Lock hold(send_lock_);
  const int64_t now = clock_->Now();
  LastAnswer& last = answered_[Command(request_code)];
  last.repeats = last.until >= now && last.value == value ? last.repeats + 1 : 1;
  last.value = value;
  last.until = now + kAnswerWaitSeconds;
  if (last.repeats <= kMostRepeatedAnswers) SendMessage(AnswerCode(request_code), value);
}

bool CTelnetProtocol::SendCom(uint8_t code, const std::vector<uint8_t>& value, bool expect_answer) {
  Lock hold(send_lock_);
  if (!ComEnabledThere()) return false;
  if (expect_answer) {
    expected_[AnswerCode(code)].push_back({value.empty() ? uint8_t{0} : value[0], clock_->Now() + kAnswerWaitSeconds, 0});
  }
  return SendMessage(code, value);
}

bool CTelnetProtocol::StartNegotiation() {
  std::lock_guard<std::mutex> decoding(decoder_lock_);
  Lock hold(send_lock_);
  decoder_state_ = kData;
  ResetNegotiation();
  const struct {
    uint8_t verb, option, bit;
  } requests[] = {{kWill, kBinary, kWillSent}, {kDo, kBinary, kDoSent}, {kWill, kComPort, kWillSent}, {kDo, kComPort, kDoSent}};
  for (const auto& request : requests) {
    options_[request.option] |= request.bit;
    if (!SendVerb(request.verb, request.option)) return false;
  }
  return true;
}

void CTelnetProtocol::HandleOption(uint8_t verb, uint8_t option) {
  Lock hold(send_lock_);
  auto found = options_.find(option);
  if (found == options_.end()) {
    // Refused; a negative for it is never answered (RFC 1143): the option
    // is off already, and two such ends would answer each other for ever.
    if (verb == kDo || verb == kWill) SendVerb(verb == kDo ? kWont : kDont, option);
    return;
  }
  const bool com_was_on = ComEnabledThere();
  bool enabled = false;
  uint8_t& state = found->second;
  switch (verb) {
    case kDo:
      if (state & kWillSent) {
        state = (state | kEnabledHere) & ~kWillSent;
      } else if (!(state & kEnabledHere)) {
        SendVerb(kWill, option);
        state = (state | kEnabledHere) & ~kWillSent;
      }
      break;
    case kDont:
      if (state & kWillSent) {
        state &= ~(kEnabledHere | kWillSent);
      } else if (state & kEnabledHere) {
        SendVerb(kWont, option);
        state &= ~(kEnabledHere | kWillSent);
      }
      break;
    case kWill:
      if (state & kDoSent) {
        state = (state | kEnabledThere) & ~kDoSent;
      } else if (!(state & kEnabledThere)) {
        SendVerb(kDo, option);
        state = (state | kEnabledThere) & ~kDoSent;
        enabled = true;  // for option 0 too
      }
      break;
    case kWont:
      if (state & kDoSent) {
        state &= ~(kEnabledThere | kDoSent);
        // An access server answers our DO so and keeps the option on.
        if (option == kComPort && !ServesOurPort()) ResetNegotiation();
      } else if (state & kEnabledThere) {
        SendVerb(kDont, option);
        state &= ~(kEnabledThere | kDoSent);
      }
      break;
    default: break;
  }
  // The option comes on at the other side once, as it takes it.
  if (option == kComPort) enabled = !com_was_on && ComEnabledThere();
  if (enabled) OnComOptionEnabled();
}

void CTelnetProtocol::OnComOptionEnabled() {
  Translator* translator = translator_;
  if (translator == nullptr) return;
  translator->ReportAllSettings();
  PushModemStates(translator);
}

void CTelnetProtocol::PushModemStates(Translator* translator) {
  if (!ComEnabledThere()) return;
  const uint32_t status = translator->GetModemStatus();
  if (!com_control_) return;
  Lock hold(send_lock_);
  SendControl((status & serial::MS_CTS_ON) ? kRtsOn : kRtsOff);
  SendControl((status & serial::MS_DSR_ON) ? kDtrOn : kDtrOff);
  SendControl((status & serial::MS_RLSD_ON) ? kDcdOn : kDcdOff);
  SendControl((status & serial::MS_RING_ON) ? kRingOn : kRingOff);
  if (pending_break_) {
    pending_break_ = false;
    SendControl(kBreakOn);
    SendControl(kBreakOff);
  }
}

void CTelnetProtocol::NotifyModemState(Translator* translator, Notify when) {
  const uint32_t status = translator->GetModemStatus();
  Lock hold(send_lock_);
  uint8_t value = 0;
  if (status & serial::MS_CTS_ON) value |= 0x10;
  if (status & serial::MS_DSR_ON) value |= 0x20;
  if (status & serial::MS_RING_ON) value |= 0x40;
  if (status & serial::MS_RLSD_ON) value |= 0x80;
  value &= modem_state_mask_;
  if (value != last_modem_state_ || when == Notify::kAlways) SendCom(notify_range_ + kNotifyModemState, {value}, false);
  last_modem_state_ = value;
}

void CTelnetProtocol::OnLineChanged(Translator* translator, uint8_t on_value, uint8_t off_value, bool on) {
  if (translator == nullptr || !ComEnabledThere()) return;
  Lock hold(send_lock_);
  NotifyModemState(translator);
  if (com_control_) SendControl(on ? on_value : off_value);
}

void CTelnetProtocol::OnCtsChanged(Translator* translator, bool on) { OnLineChanged(translator, kRtsOn, kRtsOff, on); }
void CTelnetProtocol::OnDcdChanged(Translator* translator, bool on) { OnLineChanged(translator, kDcdOn, kDcdOff, on); }
void CTelnetProtocol::OnDsrChanged(Translator* translator, bool on) { OnLineChanged(translator, kDtrOn, kDtrOff, on); }
void CTelnetProtocol::OnRingChanged(Translator* translator, bool on) { OnLineChanged(translator, kRingOn, kRingOff, on); }

void CTelnetProtocol::OnLineErrors(Translator*, uint32_t errors) {
  Lock hold(send_lock_);
  uint8_t value = 0;
  if (errors & serial::CE_OVERRUN) value |= 2;
  if (errors & serial::CE_RXPARITY) value |= 4;
  if (errors & serial::CE_FRAME) value |= 8;
  if (errors & serial::CE_BREAK) value |= 16;
  value &= line_state_mask_;
  if (value != 0) SendCom(notify_range_ + kNotifyLineState, {value}, false);
}

void CTelnetProtocol::OnBreak(Translator* translator) {
  if (translator == nullptr) return;
  Lock hold(send_lock_);
  if (!ComEnabledThere()) {
    pending_break_ = true;
    return;
  }
  pending_break_ = false;
  // The port watches no line errors but a break: it is what a peer that set
  // a line-state mask hears of.
  OnLineErrors(translator, serial::CE_BREAK);
  SendControl(kBreakOn);
  // A break seen on a real port goes on as a whole one; on the virtual port
  // the application's own break-off follows.
  if (!translator->IsVirtualPort()) SendControl(kBreakOff);
}

void CTelnetProtocol::OnBreakOff(Translator*) { SendControl(kBreakOff); }

void CTelnetProtocol::OnVirtualPortCreated(Translator* translator) {
  CBaseProtocol::OnVirtualPortCreated(translator);
  StartNegotiation();
}

void CTelnetProtocol::OnPortOpenChanged(Translator* translator, bool open) {
  CBaseProtocol::OnPortOpenChanged(translator, open);
  // The real port's side; a virtual port speaking the client codes to an
  // access server keeps its negotiation when an application opens it.
  if (open && sharing_side_ && !ServesOurPort()) StartNegotiation();
}

bool CTelnetProtocol::Allowed(Translator* translator) {
  return com_control_ && translator != nullptr && translator == translator_ && translator->IsVirtualPort() &&
         translator->opened_by_application();
}

void CTelnetProtocol::OnLineControlChanged(Translator* translator, const serial::LineControl& line) {
  if (Allowed(translator)) SendLineControl(line);
}

void CTelnetProtocol::OnHandflowChanged(Translator* translator, const serial::Handflow& handflow) {
  if (Allowed(translator)) SendFlowControl(handflow);
}

void CTelnetProtocol::OnBaudRateChanged(Translator* translator, uint32_t baud) {
  if (Allowed(translator)) SendBaudRate(baud);
}

bool CTelnetProtocol::SendBaudRate(uint32_t baud) { return SendCom(OwnCode(kSetBaudRate), BigEndian(baud), true); }

bool CTelnetProtocol::SendLineControl(const serial::LineControl& line) {
  Translator* translator = translator_;
  if (translator == nullptr) return false;
  Lock hold(send_lock_);
  if (line.stop_bits > 2 ||
      !SendCom(OwnCode(kSetStopSize), {StopSizeValue(line.stop_bits, StandardPeer())}, true)) {
    return false;
  }
  if (!SendCom(OwnCode(kSetParity), {static_cast<uint8_t>(line.parity + 1)}, true)) return false;
  if (line.word_length >= 5 && line.word_length <= 8) SendCom(OwnCode(kSetDataSize), {line.word_length}, true);
  return true;
}

bool CTelnetProtocol::SendFlowControl(const serial::Handflow& handflow) {
  Lock hold(send_lock_);
  bool sent = false;
  if ((handflow.control_handshake & serial::SERIAL_CTS_HANDSHAKE) &&
      (handflow.flow_replace & serial::SERIAL_RTS_HANDSHAKE)) {
    sent = SendControl(kHardwareFlow);
  } else if ((handflow.control_handshake & serial::SERIAL_DTR_HANDSHAKE) &&
             (handflow.control_handshake & serial::SERIAL_DSR_HANDSHAKE)) {
    sent = SendControl(kHardwareFlowInbound);
  }
  if (handflow.flow_replace & (serial::SERIAL_AUTO_TRANSMIT | serial::SERIAL_AUTO_RECEIVE)) {
    sent = SendControl(kXonXoff) || sent;
  }
  if (!sent) sent = SendControl(kNoFlowControl);
  return sent;
}

void CTelnetProtocol::OnDataAvailable(Translator* translator, size_t count) {
  if (translator == nullptr) return;
  if (count > kMostReadBytes) count = kMostReadBytes;
  // Read into the upper half, doubled down into the lower one: every byte
  // is written before it is read, so nothing needs zeroing first.
  const std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(2 * count);
  const uint8_t* from = data.get() + count;
  const uint8_t* const end = from + translator->Read(data.get() + count, count);
  uint8_t* to = data.get();
  while (from < end) {
    const auto* iac = static_cast<const uint8_t*>(std::memchr(from, kIac, static_cast<size_t>(end - from)));
    const uint8_t* const run_end = iac ? iac + 1 : end;
    // The lower half never passes the upper: the runs may overlap.
    std::memmove(to, from, static_cast<size_t>(run_end - from));
    to += run_end - from;
    from = run_end;
    if (iac) *to++ = kIac;
  }
  if (to > data.get()) Transfer(data.get(), static_cast<size_t>(to - data.get()), 0);
}

void CTelnetProtocol::OnNetworkData(const uint8_t* data, size_t count) {
  if (count == 0) {
    OnConnectionClosed();
    return;
  }
  std::lock_guard<std::mutex> decoding(decoder_lock_);
  Translator* translator = translator_;
  if (translator == nullptr) return;
  std::vector<uint8_t> collected;
  collected.reserve(count);
  // The port gets the data before each command acts on it, so a setting
  // or a line never overtakes the bytes sent ahead of it. A doubled 255
  // is data like any other: flushing there would cut the stream into
  // writes of a few hundred bytes wherever the data holds 255s.
  const auto flush = [&] {
    WriteToPort(translator, collected.data(), collected.size());
    collected.clear();
  };
  for (size_t at = 0; at < count; ++at) {
    const uint8_t byte = data[at];
    switch (decoder_state_) {
      case kData:
        if (byte == kIac) {
          decoder_state_ = kAfterIac;
        } else {
          // The run of data up to the next IAC goes over as a whole.
          const void* iac = std::memchr(data + at, kIac, count - at);
          const size_t end = iac ? static_cast<size_t>(static_cast<const uint8_t*>(iac) - data) : count;
          collected.insert(collected.end(), data + at, data + end);
          at = end - 1;
        }
        break;
      case kAfterIac:
        if (byte == kSb) {
          decoder_state_ = kAfterSb;
        } else if (byte >= kWill && byte <= kDont) {
          verb_ = byte;
          decoder_state_ = kAfterVerb;
        } else {
          if (byte == kIac) collected.push_back(kIac);
          decoder_state_ = kData;
        }
        break;
      case kAfterVerb:
        decoder_state_ = kData;
        flush();
        HandleOption(verb_, byte);
        break;
      case kAfterSb:
        if (byte == kComPort) {
          subnegotiation_.Clear();
          decoder_state_ = kInComMessage;
        } else {
          decoder_state_ = kData;
        }
        break;
      case kInComMessage:
        switch (subnegotiation_.Add(byte)) {
          case ComSubnegotiation::Step::kMore: break;
          case ComSubnegotiation::Step::kDone:
            decoder_state_ = kData;
            flush();
            HandleSubnegotiation(subnegotiation_);
            break;
          case ComSubnegotiation::Step::kDropped: decoder_state_ = kSkipping; break;
        }
        break;
      case kSkipping:
        if (byte == kIac) decoder_state_ = kSkippingAfterIac;
        break;
      case kSkippingAfterIac: decoder_state_ = byte == kSe ? kData : kSkipping; break;
      default: decoder_state_ = kData; break;
    }
  }
  flush();
}

void CTelnetProtocol::TakeMask(Translator* translator, uint8_t code, uint8_t mask) {
  if (Command(code) == kLineStateMask) line_state_mask_ = mask;
  if (Command(code) == kModemStateMask) modem_state_mask_ = mask;
  // The notifications go in the range of the answers to the peer.
  notify_range_ = static_cast<uint8_t>(AnswerCode(code) - Command(code));
  SendAnswer(code, {mask});
  if (Command(code) == kModemStateMask) NotifyModemState(translator, Notify::kAlways);
}

void CTelnetProtocol::HandleSubnegotiation(const ComSubnegotiation& message) {
  Translator* translator = translator_;
  if (translator == nullptr) return;
  Lock hold(send_lock_);
  const uint8_t code = message.code();
  const std::vector<uint8_t>& value = message.value();
  // Our own using side sends only codes above 100 to the sharing side.
  if (message.doubled() || (sharing_side_ && code < 100)) {
    standard_peer_ = true;
    // A peer sends COM messages only with the option on at its side; a
    // standard one may have taken our DO for the answer to its own WILL
    // (pyserial's client does when ours comes first) and never answer it.
    if (!ComEnabledThere()) {
      options_[kComPort] = static_cast<uint8_t>((options_[kComPort] | kEnabledThere) & ~kDoSent);
      OnComOptionEnabled();
    }
  }
  const int length = ComSubnegotiation::ValueLength(code);
  if (length <= 0 || value.size() != static_cast<size_t>(length)) return;
  const Match match = TakeAnswer(code, value[0]);
  const bool is_answer = match == Match::kAnswer;
  // The port served by an access server: what it sends in the answer range
  // only ever answers.
  if (!is_answer && ServesOurPort() && code > 100) return;
  const bool apply = translator->apply_remote_settings() && !translator->IsVirtualPort();
  const bool standard = StandardPeer();
  std::vector<uint8_t> answer;
  serial::LineControl line{0, 0, 0};
  switch (Command(code)) {
    case kSetBaudRate: {
      const uint32_t baud = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) | value[3];
      if (baud != 0 && apply) {
        translator->SetBaudRate(baud);
        translator->RefreshSettingsText();
      }
      answer = BigEndian(translator->GetBaudRate());
      break;
    }
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize: {
      const uint8_t asked = value[0];
      translator->GetLineControl(line);
      if (asked != 0 && apply) {
        serial::LineControl wanted = line;
        if (Command(code) == kSetDataSize) wanted.word_length = asked;
        if (Command(code) == kSetParity && asked >= 1 && asked <= 5) wanted.parity = static_cast<uint8_t>(asked - 1);
        if (Command(code) == kSetStopSize && asked >= 1 && asked <= 3) wanted.stop_bits = StopBitsOf(asked, standard);
        if (translator->SetLineControl(wanted)) translator->RefreshSettingsText();
        translator->GetLineControl(line);
      }
      if (Command(code) == kSetDataSize) answer = {line.word_length};
      if (Command(code) == kSetParity) answer = {static_cast<uint8_t>(line.parity + 1)};
      if (Command(code) == kSetStopSize) answer = {StopSizeValue(std::min<uint8_t>(line.stop_bits, 2), standard)};
      break;
    }
    case kSetControl: {
      uint8_t control = value[0];
      serial::Handflow handflow;
      switch (control) {
        case kNoFlowControl:
        case kXonXoff:
        case kHardwareFlow:
          translator->GetHandflow(handflow);
          if (apply) translator->SetHandflow(FlowFor(control, handflow));
          translator->GetHandflow(handflow);
          control = FlowValue(handflow);
          break;
        case kBreakOn:
        case kBreakOff:
          if (!is_answer) translator->SetBreak(control == kBreakOn);
          break;
        case kDtrOn:
        case kDtrOff:
          if (!is_answer && dtr_forwarding_) translator->SetDtr(control == kDtrOn);
          break;
        case kRtsOn:
        case kRtsOff:
          if (!is_answer && rts_forwarding_) translator->SetRts(control == kRtsOn);
          break;
        case kDcdOn:
        case kDcdOff:
          if (!is_answer && dcd_forwarding_) translator->SetDcd(control == kDcdOn);
          break;
        case kRingOn:
        case kRingOff:
          if (!is_answer) translator->SetRing(control == kRingOn);
          break;
        default: break;
      }
      translator->RefreshSettingsText();
      answer = {control};
      break;
    }
    case kLineStateMask:
    case kModemStateMask:
      if (is_answer) {
        (Command(code) == kLineStateMask ? line_state_mask_ : modem_state_mask_) = value[0];
      } else if (match == Match::kRequest) {
        TakeMask(translator, code, value[0]);
      }
      return;
    case kPurgeData:
      if (!is_answer) {
        translator->Purge((value[0] & kPurgeReceived) != 0, (value[0] & kPurgeToSend) != 0);
      }
      answer = {value[0]};
      break;
    default: return;
  }
  if (match == Match::kRequest) SendAnswer(code, answer);
}

CTelnetProtocol::Match CTelnetProtocol::TakeAnswer(uint8_t code, uint8_t value) {
  auto found = expected_.find(code);
  if (found == expected_.end()) return Match::kRequest;
  std::vector<Expectation>& waiting = found->second;
  const int64_t now = clock_->Now();
  std::erase_if(waiting, [&](const Expectation& one) { return one.until < now; });
  Match match = Match::kRequest;
  if (!waiting.empty()) {
    // Both sides send SET-CONTROL with the same code as the other side's
    // answers, and an answer may be lost or never given: the message
    // answers the oldest request it fits; those before it, skipped, and
    // all of them when it fits none, count a mismatch.
    auto answered = std::find_if(waiting.begin(), waiting.end(),
                                 [&](const Expectation& one) { return Answers(code, one.value, value); });
    for (auto one = waiting.begin(); one != answered; ++one) ++one->mismatches;
    if (answered != waiting.end()) {
      waiting.erase(answered);
      match = Match::kAnswer;
    } else {
      match = Match::kUnexpected;
    }
    std::erase_if(waiting, [](const Expectation& one) { return one.mismatches >= kMostMismatches; });
  }
  if (waiting.empty()) expected_.erase(found);
  return match;
}

bool CTelnetProtocol::Configure(const COM::ConnectionSettings& settings) {
  if (!CBaseProtocol::Configure(settings)) return false;
  Translator* translator = translator_;
  if (translator->IsVirtualPort()) {
    const bool wanted = settings.com_control != 0;
    if (wanted && wanted != com_control_ && translator->IsOpen()) {
      com_control_ = true;
      PushModemStates(translator);
      SendBaudRate(translator->GetBaudRate());
      serial::LineControl line;
      if (translator->GetLineControl(line)) SendLineControl(line);
      serial::Handflow handflow;
      if (translator->GetHandflow(handflow)) SendFlowControl(handflow);
    } else {
      com_control_ = wanted;
    }
    last_apply_ = translator->apply_remote_settings();
  } else {
    const bool apply = translator->apply_remote_settings();
    if (apply != last_apply_ && translator->IsOpen()) StartNegotiation();
    last_apply_ = apply;
    com_control_ = settings.com_control != 0;
  }
  SetMode(settings.packet_mode);
  SetParam(settings.packet_parameter);
  SetFlags(settings.packet_flags);
  return true;
}

bool CTelnetProtocol::ConfigureLines(const COM::ConnectionSettings& settings) {
  CBaseProtocol::ConfigureLines(settings);
  dtr_forwarding_ = settings.lines2[0] != 0;
  rts_forwarding_ = settings.lines2[1] != 0;
  dcd_forwarding_ = settings.lines2[2] != 0;
  ApplyLines();
  return true;
}

void CTelnetProtocol::OnConnectionLost() {
  ResetNegotiation();
  CBaseProtocol::OnConnectionLost();
}

}  // namespace tarvo
