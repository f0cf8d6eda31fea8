/*
 * Port bytes go from OnDataAvailable through Transfer, which forms the packets, to SendPacket and
 * out by the translator. Network bytes go straight to the port unless the raw mode holds them
 * back, and an empty block reports a closed connection.
 */
#include "tolmusb/win/com/RawProtocol.h"

#include <vector>

#include "tolmusb/win/com/BaseComTranslator.h"
#include "tolmusb/win/com/ConnectionSettings.h"

namespace tarvo {

CRawProtocol::CRawProtocol(std::shared_ptr<Core::Clock> clock) : CPackageTransfer(std::move(clock)) {}

CRawProtocol::~CRawProtocol() { StopTransfer(); }

void CRawProtocol::Detach() {
  // The stop is final, as the scheduler has no restart: timed packets end here, before the base
  // detaches.
  StopTransfer();
  CBaseProtocol::Detach();
}

bool CRawProtocol::Configure(const COM::ConnectionSettings& settings) {
  if (!CBaseProtocol::Configure(settings)) return false;
  raw_mode_ = settings.raw_mode;
  // The mode has to precede the parameter, which reaches the scheduler as its interval only in
  // mode 2.
  SetMode(settings.packet_mode);
  SetParam(settings.packet_parameter);
  SetFlags(settings.packet_flags);
  return true;
}

bool CRawProtocol::ConfigureLines(const COM::ConnectionSettings& settings) {
  CBaseProtocol::ConfigureLines(settings);
  ApplyLines();
  return true;
}

void CRawProtocol::OnDataAvailable(Translator* translator, size_t count) {
  if (translator == nullptr) return;
  if (count > kMostReadBytes) count = kMostReadBytes;
  std::vector<uint8_t> data(count);
  const size_t read = translator->Read(data.data(), count);
  if (read > 0) Transfer(data.data(), read, GetFlags());
}

void CRawProtocol::OnNetworkData(const uint8_t* data, size_t count) {
  if (count == 0) {
    OnConnectionClosed();
    return;
  }
  Translator* translator = translator_;
  const int mode = raw_mode_;
  if (translator == nullptr || mode == 0 || mode == 1 || mode == 2) return;
  WriteToPort(translator, data, count);
}

size_t CRawProtocol::SendPacket(const uint8_t* data, size_t count, int) { return SendThroughTranslator(data, count); }

}  // namespace tarvo
