#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/serial/SerialTypes.h"
#include "tolmusb/win/translators/NetTranslator.h"

namespace platform::serial {
class Port;
}

namespace tarvo {
class CBaseProtocol;
namespace IO {
class Transport;
}

namespace COM {

// What either translator's start answers when it was given no port.
constexpr int kNoDevice = 19;

// Values that replace what FormatSettings would read from the port.
struct SettingsOverrides {
  std::optional<uint32_t> baud = std::nullopt;
  std::optional<platform::serial::LineControl> line = std::nullopt;
  std::optional<platform::serial::Handflow> handflow = std::nullopt;
};

// The common base of the two COM translators: owns one serial port handle,
// runs the port's event loop inside GetDataFromDriver (the device
// transport's driver thread) and turns every event into a handler call,
// hands network data to the protocol, and offers the protocol the port's
// data, settings and lines. The port calls answer false (or 0) while the
// port is closed. Threads: Startup on the transport's loop; the event
// handlers on the driver thread; SendDataToDriver on the network's receive
// loop; Interrupt and Shutdown on the thread that ends the transport.
class BaseComTranslator : public NetTranslator {
 public:
  using ActivityCallback = std::function<void()>;

  BaseComTranslator(std::u16string port_name, std::shared_ptr<CBaseProtocol> protocol,
                    std::shared_ptr<IO::Transport> network, ActivityCallback activity);
  ~BaseComTranslator() override;

  // NetTranslator.
  int Startup() override { return 0; }
  int Shutdown() override { return 0; }
  // Sets the stop flag; the event loop and the open attempts end at their
  // next check.
  void Interrupt() override;
  // The event loop; fills nothing and answers false when it ends.
  bool GetDataFromDriver(CBuffer& buffer) override;
  // Hands the bytes to the protocol's decoder; true.
  bool SendDataToDriver(const uint8_t* data, uint32_t length) override;

  // Calls the activity callback, then sends; true when every byte went.
  virtual bool SendToNetwork(const uint8_t* data, size_t count);
  virtual bool Open();
  virtual void Close();
  virtual bool IsVirtualPort() = 0;
  virtual bool GetAppName(std::u16string& name) = 0;
  virtual void FormatSettings(std::u16string& text, const SettingsOverrides& overrides = {}) = 0;
  virtual void ReportAllSettings() = 0;
  virtual void OnCommEvent(uint32_t mask);
  virtual bool SetRing(bool on) = 0;
  virtual bool SetPortOption(bool on) = 0;
  virtual void SetDcd(bool) {}
  virtual void OnBreak() {}
  virtual void OnError(uint32_t) {}
  virtual void OnProviderEvent(uint32_t) {}
  virtual void OnCts(bool) {}
  virtual void OnDcd(bool) {}
  virtual void OnDsr(bool) {}
  virtual void OnRxChar(size_t) {}
  virtual void OnRing(bool) {}
  virtual void OnRxFlag() {}
  virtual void OnTxEmpty() {}
  // Writes now when open, else keeps the bytes for the next open (server).
  virtual size_t WriteOrKeep(const uint8_t* data, size_t count) = 0;

  // Whether the virtual serial driver's control device is there; logs the
  // warning "tolmserial.sys is not loaded" when not.
  static bool CheckDrivers();

  bool IsOpen();
  size_t GetQueuedBytes();
  // At most min(count, queued) bytes.
  size_t Read(uint8_t* data, size_t count);
  // Until every byte is written or 101 writes in a row moved nothing.
  size_t Write(const uint8_t* data, size_t count);
  // Keeps the text as the requested settings, applies it, and refreshes the
  // current settings text; the result of applying.
  bool SetSettingsText(const std::u16string& text);
  bool ApplyCommSettings();
  bool SetBaudRate(uint32_t baud);
  uint32_t GetBaudRate();
  bool GetLineControl(platform::serial::LineControl& line);
  bool SetLineControl(const platform::serial::LineControl& line);
  bool GetHandflow(platform::serial::Handflow& handflow);
  bool SetHandflow(const platform::serial::Handflow& handflow);
  bool SetTimeouts(const platform::serial::Timeouts& timeouts);
  void SetBreak(bool on);
  // The port's bytes received and not read, and written and not sent.
  void Purge(bool received, bool to_send);
  void SetDtr(bool on);
  void SetRts(bool on);
  uint32_t GetModemStatus();

  const std::u16string& port_name() const { return port_name_; }
  std::string port_name_utf8() const;
  std::u16string GetCurrentSettingsText();
  // FormatSettings into the current settings text.
  void RefreshSettingsText(const SettingsOverrides& overrides = {});
  bool apply_remote_settings() const { return apply_remote_settings_; }
  void set_apply_remote_settings(bool apply) { apply_remote_settings_ = apply; }
  bool opened_by_application() const { return opened_by_application_; }

 protected:
  // The open handle (empty while closed); callers keep their copy for the
  // call, so a Close meanwhile cannot pull it from under them.
  std::shared_ptr<platform::serial::Port> port();
  void SetPort(std::shared_ptr<platform::serial::Port> port);
  void StoreCurrentSettingsText(std::u16string text);
  // Opens "name" up to `attempts` times, `pause_ms` apart, while not
  // stopped; empty when none succeeded.
  std::shared_ptr<platform::serial::Port> OpenHandle(const std::u16string& name, int attempts, int pause_ms);

  std::atomic<bool> stop_{false};
  const std::u16string port_name_;
  std::atomic<bool> apply_remote_settings_{true};
  std::atomic<bool> opened_by_application_{false};
  std::shared_ptr<CBaseProtocol> protocol_;

 private:
  std::shared_ptr<IO::Transport> network_;
  ActivityCallback activity_;
  std::mutex port_lock_;  // guards port_
  std::shared_ptr<platform::serial::Port> port_;
  std::mutex text_lock_;  // guards the two settings texts
  std::u16string requested_settings_text_;
  std::u16string current_settings_text_;
};

}  // namespace COM
}  // namespace tarvo
