#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/serial/SerialTypes.h"

namespace tarvo {
namespace COM {
class BaseComTranslator;
struct ConnectionSettings;
}  // namespace COM

// The wire protocol of one COM connection: turns its translator's port
// events into the byte stream to the other node and that stream back into
// port operations. The translator owns the protocol; the protocol refers to
// the translator without owning it, and does nothing while none is set.
// Called from the translator's threads (event handlers on its driver thread,
// OnNetworkData on the network's receive loop) and from the device
// transport (Configure, ConfigureLines).
class CBaseProtocol {
 public:
  using Translator = COM::BaseComTranslator;
  // The most port bytes read for one event: the queue a port reports is its
  // driver's word, so one read takes a bounded share and the next event the
  // rest.
  static constexpr size_t kMostReadBytes = 65536;

  CBaseProtocol() = default;
  virtual ~CBaseProtocol() = default;
  CBaseProtocol(const CBaseProtocol&) = delete;
  CBaseProtocol& operator=(const CBaseProtocol&) = delete;

  // Set once by the device transport, before the translator starts.
  void SetTranslator(Translator* translator) { translator_ = translator; }
  // The translator goes: no packet is sent and no call reaches it after
  // this returns.
  virtual void Detach() { translator_ = nullptr; }

  // Takes the settings record after the translator started; false without
  // a translator.
  virtual bool Configure(const COM::ConnectionSettings& settings);
  virtual bool ConfigureLines(const COM::ConnectionSettings& settings);
  virtual void OnBreak(Translator*) {}
  virtual void OnBreakOff(Translator*) {}
  virtual void OnPortUnplugged(Translator*);
  virtual void OnLineErrors(Translator*, uint32_t) {}
  virtual void OnCtsChanged(Translator*, bool) {}
  virtual void OnDcdChanged(Translator*, bool) {}
  virtual void OnDsrChanged(Translator*, bool) {}
  virtual void OnRingChanged(Translator*, bool) {}
  virtual void OnVirtualPortCreated(Translator*);
  virtual void OnPortOpenChanged(Translator* translator, bool open);
  virtual void OnLineControlChanged(Translator*, const platform::serial::LineControl&) {}
  virtual void OnHandflowChanged(Translator*, const platform::serial::Handflow&) {}
  virtual void OnBaudRateChanged(Translator*, uint32_t) {}
  virtual void OnTimeoutsChanged(Translator*, const platform::serial::Timeouts&) {}
  virtual void OnDataAvailable(Translator* translator, size_t count) = 0;
  // Status texts for people; no part of the system reads them.
  virtual void OnStatusText(const std::string&) {}
  // Bytes from the other node; a count of 0 is the end of the connection.
  virtual void OnNetworkData(const uint8_t* data, size_t count) = 0;
  virtual void OnConnectionLost();
  virtual void OnConnectionClosed() {}

 protected:
  // DTR, RTS and DCD of the port from the forwarding flags.
  void ApplyLines();
  // One packet to the network through the translator: the count, or 0.
  size_t SendThroughTranslator(const uint8_t* data, size_t count);
  // Writes to the port until all is written or a write moves nothing.
  static void WriteToPort(Translator* translator, const uint8_t* data, size_t count);

  std::atomic<Translator*> translator_{nullptr};
  std::atomic<bool> dtr_forwarding_{true};
  std::atomic<bool> rts_forwarding_{true};
  std::atomic<bool> dcd_forwarding_{true};
  std::recursive_mutex send_lock_;  // held while a control message is composed and sent
};

}  // namespace tarvo
