#include "tolmusb/win/com/TelnetProtocol.h"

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

constexpr uint8_t kLineStateMask = 10, kModemStateMask = 11;
constexpr uint8_t kSubnegotiationEnd[] = {CTelnetProtocol::kIac, CTelnetProtocol::kSe};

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

}  // namespace

CTelnetProtocol::CTelnetProtocol(bool sharing_side, std::shared_ptr<Core::Clock> clock)
    : CPackageTransfer(std::move(clock)), sharing_side_(sharing_side) {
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
  uint32_t count = 0;
  for (const auto& [code, waiting] : expected_) count += static_cast<uint32_t>(waiting.size());
  return count;
}

bool CTelnetProtocol::ComEnabledThere() {
  Lock hold(send_lock_);
  return (options_[kComPort] & kEnabledThere) != 0;
}

void CTelnetProtocol::ResetNegotiation() {
  Lock hold(send_lock_);
  expected_.clear();
  line_state_mask_ = 0;
  modem_state_mask_ = 0;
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
  std::vector<uint8_t> message = {kIac, kSb, kComPort, code};
  message.insert(message.end(), value.begin(), value.end());
  message.insert(message.end(), std::begin(kSubnegotiationEnd), std::end(kSubnegotiationEnd));
  return SendRaw(message.data(), message.size());
}

bool CTelnetProtocol::SendCom(uint8_t code, const std::vector<uint8_t>& value, bool expect_answer) {
  Lock hold(send_lock_);
  if (!ComEnabledThere()) return false;
  if (expect_answer) expected_[AnswerCode(code)].push_back(value.empty() ? 0 : value[0]);
  return SendMessage(code, value);
}

bool CTelnetProtocol::StartNegotiation() {
  Lock hold(send_lock_);
  decoder_state_ = 0;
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
    SendVerb(verb == kDo || verb == kDont ? kWont : kDont, option);
    return;
  }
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
        if (option == kComPort) OnComOptionEnabled();
      } else if (!(state & kEnabledThere)) {
        SendVerb(kDo, option);
        state = (state | kEnabledThere) & ~kDoSent;
        OnComOptionEnabled();
      }
      break;
    case kWont:
      if (state & kDoSent) {
        state &= ~(kEnabledThere | kDoSent);
        if (option == kComPort) ResetNegotiation();
      } else if (state & kEnabledThere) {
        SendVerb(kDont, option);
        state &= ~(kEnabledThere | kDoSent);
      }
      break;
    default: break;
  }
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

void CTelnetProtocol::NotifyModemState(Translator* translator) {
  const uint32_t status = translator->GetModemStatus();
  Lock hold(send_lock_);
  uint8_t value = 0;
  if (status & serial::MS_CTS_ON) value |= 0x10;
  if (status & serial::MS_DSR_ON) value |= 0x20;
  if (status & serial::MS_RING_ON) value |= 0x40;
  if (status & serial::MS_RLSD_ON) value |= 0x80;
  value &= modem_state_mask_;
  if (value != last_modem_state_) SendCom(OwnCode(kNotifyModemState), {value}, false);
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
  if (value != 0) SendCom(OwnCode(kNotifyLineState), {value}, false);
}

void CTelnetProtocol::OnBreak(Translator* translator) {
  if (translator == nullptr) return;
  Lock hold(send_lock_);
  if (!ComEnabledThere()) {
    pending_break_ = true;
    return;
  }
  pending_break_ = false;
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
  if (open && sharing_side_) StartNegotiation();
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

bool CTelnetProtocol::SendBaudRate(uint32_t baud) {
  return SendCom(OwnCode(kSetBaudRate),
                 {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 8),
                  static_cast<uint8_t>(baud)},
                 true);
}

bool CTelnetProtocol::SendLineControl(const serial::LineControl& line) {
  Lock hold(send_lock_);
  if (line.stop_bits > 2 || !SendCom(OwnCode(kSetStopSize), {static_cast<uint8_t>(line.stop_bits + 1)}, true)) {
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
  std::vector<uint8_t> data(2 * count);
  const size_t read = translator->Read(data.data() + count, count);
  size_t size = 0;
  for (size_t at = count; at < count + read; ++at) {
    data[size++] = data[at];
    if (data[at] == kIac) data[size++] = kIac;
  }
  if (size > 0) Transfer(data.data(), size, 0);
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
  for (size_t at = 0; at < count; ++at) {
    const uint8_t byte = data[at];
    if (decoder_state_ != 0 && !collected.empty()) {
      WriteToPort(translator, collected.data(), collected.size());
      collected.clear();
    }
    switch (decoder_state_) {
      case 0:
        if (byte == kIac) {
          decoder_state_ = 1;
        } else {
          collected.push_back(byte);
        }
        break;
      case 1:
        if (byte == kSb) {
          decoder_state_ = 3;
        } else if (byte >= kWill && byte <= kDont) {
          Lock hold(send_lock_);
          negotiation_.assign(1, byte);
          decoder_state_ = 2;
        } else {
          if (byte == kIac) collected.push_back(kIac);
          decoder_state_ = 0;
        }
        break;
      case 2: {
        uint8_t verb;
        {
          Lock hold(send_lock_);
          verb = negotiation_.empty() ? 0 : negotiation_[0];
          negotiation_.clear();
        }
        decoder_state_ = 0;
        HandleOption(verb, byte);
        break;
      }
      case 3:
        if (byte == kComPort) {
          Lock hold(send_lock_);
          negotiation_.clear();
          decoder_state_ = 4;
        } else {
          decoder_state_ = 0;
        }
        break;
      case 4: {
        std::vector<uint8_t> message;
        {
          Lock hold(send_lock_);
          negotiation_.push_back(byte);
          const size_t size = negotiation_.size();
          if (size >= 2 && negotiation_[size - 2] == kIac && negotiation_[size - 1] == kSe) {
            message.swap(negotiation_);
            decoder_state_ = 0;
          } else if (size > kMostSubnegotiationBytes) {
            negotiation_.clear();
            decoder_state_ = 0;
          }
        }
        if (!message.empty()) HandleSubnegotiation(message);
        break;
      }
      default: decoder_state_ = 0; break;
    }
  }
  WriteToPort(translator, collected.data(), collected.size());
}

void CTelnetProtocol::HandleSubnegotiation(const std::vector<uint8_t>& message) {
  Translator* translator = translator_;
  if (translator == nullptr || message.empty()) return;
  Lock hold(send_lock_);
  const uint8_t code = message[0];
  const size_t length = message.size();
  const bool is_answer = TakeAnswer(message);
  if (is_answer && length == 4 && Command(code) == kLineStateMask) line_state_mask_ = message[1];
  if (is_answer && length == 4 && Command(code) == kModemStateMask) modem_state_mask_ = message[1];
  const bool apply = translator->apply_remote_settings() && !translator->IsVirtualPort();
  std::vector<uint8_t> answer;
  serial::LineControl line{0, 0, 0};
  switch (Command(code)) {
    case kSetBaudRate: {
      if (length != 7) return;
      const uint32_t baud = (uint32_t{message[1]} << 24) | (uint32_t{message[2]} << 16) | (uint32_t{message[3]} << 8) |
                            message[4];
      if (baud != 0 && apply) {
        translator->SetBaudRate(baud);
        translator->RefreshSettingsText();
      }
      const uint32_t now = translator->GetBaudRate();
      answer = {static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16), static_cast<uint8_t>(now >> 8),
                static_cast<uint8_t>(now)};
      break;
    }
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize: {
      if (length != 4) return;
      const uint8_t value = message[1];
      translator->GetLineControl(line);
      if (value != 0 && apply) {
        serial::LineControl wanted = line;
        if (Command(code) == kSetDataSize) wanted.word_length = value;
        if (Command(code) == kSetParity && value >= 1 && value <= 5) wanted.parity = static_cast<uint8_t>(value - 1);
        if (Command(code) == kSetStopSize && value >= 1 && value <= 3) wanted.stop_bits = static_cast<uint8_t>(value - 1);
        if (translator->SetLineControl(wanted)) translator->RefreshSettingsText();
        translator->GetLineControl(line);
      }
      if (Command(code) == kSetDataSize) answer = {line.word_length};
      if (Command(code) == kSetParity) answer = {static_cast<uint8_t>(line.parity + 1)};
      if (Command(code) == kSetStopSize) answer = {static_cast<uint8_t>(line.stop_bits + 1)};
      break;
    }
    case kSetControl: {
      if (length != 4) return;
      uint8_t value = message[1];
      serial::Handflow handflow;
      switch (value) {
        case kNoFlowControl:
        case kXonXoff:
        case kHardwareFlow:
          translator->GetHandflow(handflow);
          if (apply) translator->SetHandflow(FlowFor(value, handflow));
          translator->GetHandflow(handflow);
          value = FlowValue(handflow);
          break;
        case kBreakOn:
        case kBreakOff:
          if (!is_answer) translator->SetBreak(value == kBreakOn);
          break;
        case kDtrOn:
        case kDtrOff:
          if (!is_answer && dtr_forwarding_) translator->SetDtr(value == kDtrOn);
          break;
        case kRtsOn:
        case kRtsOff:
          if (!is_answer && rts_forwarding_) translator->SetRts(value == kRtsOn);
          break;
        case kDcdOn:
        case kDcdOff:
          if (!is_answer && dcd_forwarding_) translator->SetDcd(value == kDcdOn);
          break;
        case kRingOn:
        case kRingOff:
          if (!is_answer) translator->SetRing(value == kRingOn);
          break;
        default: break;
      }
      translator->RefreshSettingsText();
      answer = {value};
      break;
    }
    default: return;
  }
  if (!is_answer) SendMessage(AnswerCode(code), answer);
}

bool CTelnetProtocol::TakeAnswer(const std::vector<uint8_t>& message) {
  auto found = expected_.find(message[0]);
  if (found == expected_.end() || found->second.empty()) return false;
  // Both sides send SET-CONTROL with the same code as the other side's
  // answers: a line value counts as the answer only when it echoes what was
  // asked, so that the other side's own line change, arriving meanwhile, is
  // carried out rather than swallowed (and the echo later taken for it).
  const uint8_t asked = found->second.front();
  if (Command(message[0]) == kSetControl) {
    if (message.size() != 4) return false;
    const uint8_t value = message[1];
    const bool asked_flow = asked <= kHardwareFlow || asked == kHardwareFlowInbound;
    // A flow control is answered with the flow control now in force, a
    // line value with itself.
    if (asked_flow ? value > kHardwareFlow || value == 0 : value != asked) return false;
  }
  found->second.pop_front();
  return true;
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
