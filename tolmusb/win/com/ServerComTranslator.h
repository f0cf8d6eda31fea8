#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tolmusb/win/com/BaseComTranslator.h"

namespace tarvo::COM {

// How long the open attempts of a translator's Startup go on: the product's
// values by default, shorter ones in tests.
struct OpenTiming {
  int attempts = 50;
  int pause_ms = 500;
  // The wait after closing, for the event loop to notice.
  int stop_wait_ms = 250;
  // Client only: the pause after every open of the driver's control device,
  // the attempts of the process's first open of it, the wait after adding a
  // port, and the attempts of opening the companion (300 ms apart).
  int control_pause_ms = 1000;
  int first_control_attempts = 40;
  int add_wait_ms = 100;
  int companion_attempts = 2000;
  int companion_pause_ms = 300;
};

// Serves a real serial port of the sharing computer for one connection:
// keeps it open, reports line changes, breaks and arriving bytes to the
// protocol, and writes what the protocol decodes from the network. Threads
// as its base.
class ServerComTranslator : public BaseComTranslator {
 public:
  static constexpr size_t kMostPendingBytes = 4096;

  ServerComTranslator(std::u16string port_name, std::shared_ptr<CBaseProtocol> protocol,
                      std::shared_ptr<IO::Transport> network, ActivityCallback activity);
  ~ServerComTranslator() override;

  // 0 open; 19 empty name; 105 interrupted (or no protocol); -16 after the
  // attempts failed.
  int Startup() override;
  int Shutdown() override;
  bool Open() override;
  void Close() override;
  bool IsVirtualPort() override { return false; }
  bool GetAppName(std::u16string& name) override;
  void FormatSettings(std::u16string& text, const SettingsOverrides& overrides = {}) override;
  void ReportAllSettings() override {}
  bool SetRing(bool) override { return true; }
  bool SetPortOption(bool) override { return true; }
  void OnBreak() override;
  void OnCts(bool on) override;
  void OnDcd(bool on) override;
  void OnDsr(bool on) override;
  void OnRxChar(size_t count) override;
  void OnRing(bool on) override;
  // Keeps the most recent kMostPendingBytes.
  virtual void KeepPending(const uint8_t* data, size_t count);
  size_t WriteOrKeep(const uint8_t* data, size_t count) override;

  void set_open_timing(const OpenTiming& timing) { timing_ = timing; }
  std::vector<uint8_t> PendingData();

 protected:
  // The start and stop sequences, with the lock of the translator's class.
  int StartupWith(std::mutex& class_lock, int exhausted_code, const char* warning_format);
  int ShutdownWith(std::mutex& class_lock);
  void SetAppName(std::u16string name);
  // Tells the protocol that the start succeeded: the port is open.
  virtual void AnnounceStart();

  OpenTiming timing_;

 private:
  std::mutex settings_lock_;  // guards the application name and the pending data
  std::u16string application_name_;
  std::vector<uint8_t> pending_;
};

}  // namespace tarvo::COM
