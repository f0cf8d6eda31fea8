#pragma once

#include <atomic>
#include <mutex>

#include "tolmusb/win/com/ServerComTranslator.h"

namespace tarvo::COM {

// Gives the using computer a virtual serial port (e.g. COM7) standing for a
// port another node shares: adds the port through the virtual serial
// driver's control device, opens its companion "NULL_" + name, forwards
// what the application does to the port (open, settings, lines, break) to
// the protocol, and drives the companion's lines from the other node.
// Threads as its base.
class ClientComTranslator : public ServerComTranslator {
 public:
  ClientComTranslator(std::u16string port_name, std::shared_ptr<CBaseProtocol> protocol,
                      std::shared_ptr<IO::Transport> network, ActivityCallback activity);
  ~ClientComTranslator() override;

  // 0 port added and companion open; 19 empty name; 2 driver not loaded;
  // 105 interrupted (or no protocol); 16 after the attempts failed.
  int Startup() override;
  int Shutdown() override;
  bool Open() override;
  void Close() override;
  bool IsVirtualPort() override { return true; }
  bool GetAppName(std::u16string& name) override;
  void ReportAllSettings() override;
  void OnCommEvent(uint32_t mask) override;
  bool SetRing(bool on) override;
  bool SetPortOption(bool on) override;
  void SetDcd(bool on) override;
  void OnRxChar(size_t count) override;
  virtual void OnPortOpenChanged(bool open);
  virtual void OnLineControl(const platform::serial::LineControl& line);
  virtual void OnHandflow(const platform::serial::Handflow& handflow);
  virtual void OnBaudRate(uint32_t baud);
  virtual void OnTimeouts(const platform::serial::Timeouts& timeouts);
  virtual void OnBreakOff();

 protected:
  void AnnounceStart() override;

 private:
  // The driver's control device, held under the process-wide lock while
  // open; false (lock released) when no attempt found it.
  bool AcquireControlDevice();
  void ReleaseControlDevice();
  bool OpenNullPort();
  bool OpenExist();
  // Reads whether an application has the port open; reports an open one
  // (and a closed one when `report_closed`).
  void RefreshOpenedByApplication(bool report_closed);

  std::atomic<bool> port_option_{false};
  std::atomic<uint32_t> last_flow_replace_{0};
  std::mutex receive_lock_;  // held while received port data goes to the protocol
};

}  // namespace tarvo::COM
