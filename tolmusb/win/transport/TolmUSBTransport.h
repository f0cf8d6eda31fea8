#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "tolmusb/win/com/ComConnection.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/transport/AckQueue.h"
#include "tolmusb/win/transport/PacketCodec.h"
#include "tolmusb/win/transport/UsbTransport.h"
#include "tolmusb/win/transport/Waitable.h"

class CBuffer;

namespace tarvo::USB {

// The device transport. Its own loop ("wl:conn_id:N") runs start-ups,
// Terminate, the timers and the reconnect start; the link's receive loop
// runs the reads and the packet dispatch; a driver worker thread per data
// flow takes records from the translator and sends them.
class TolmUSBTransport : public Transport,
                         public BaseDevice::Owner,
                         public std::enable_shared_from_this<TolmUSBTransport>,
                         private PacketCodec::Delegate {
 public:
  explicit TolmUSBTransport(Settings settings);
  ~TolmUSBTransport() override;

  bool ShareUsbDevice(std::shared_ptr<BaseDevice> device, uint32_t idle_seconds) override;
  bool StartUsbClient(uint32_t idle_seconds) override;
  bool ShareComDevice(std::shared_ptr<BaseDevice> device, uint32_t idle_seconds) override;
  bool StartComClient(const std::string& port_name, uint32_t idle_seconds) override;
  void Terminate() override;
  void SetCompression(int kind) override;
  void SetComPortName(const std::string& port_name) override;
  void SetEncryptionKey(const std::string& key) override;
  void SetCipher(Packet::Cipher cipher) override;
  void DisableKeepDevice() override;
  void GetTrafficCounters(uint64_t& received, uint64_t& sent) override;
  void GetStatus(bool& activity, uint32_t& idle_seconds) override;
  bool AttachConnection(std::shared_ptr<IO::Transport> network, const std::string& key) override;
  bool IsKeepDevice() override;
  bool IsReconnecting() override;
  bool GetReconnectInfo(uint64_t& start, uint32_t& seconds) override;
  // BaseDevice::Owner: the device watcher's calls for the shared device.
  void OnDeviceAttached(bool& keep) override;
  // `completion` is called once the device is given up after it stayed
  // away too long.
  void OnDeviceDetached(std::function<void()> completion) override;

 private:
  // The tests' way to call a step bound to a loop from another thread.
  friend struct TolmUSBTransportTestPeer;

  // PacketCodec::Delegate, on the receive loop.
  void OnRecord(const uint8_t* record, size_t length) override;
  uint8_t* RecordRoom(size_t length) override;
  void EndRecordRoom(bool filled) override;
  void OnReset() override;
  void OnSetCompress(int kind) override;
  void OnAcknowledge(uint64_t number) override;

  std::shared_ptr<IO::Transport> GetNetwork();
  std::shared_ptr<NetTranslator> GetTranslator();
  // Runs `function` on the own loop with the transport alive, if it still is.
  void PostToLoop(std::function<void(TolmUSBTransport&)> function);
  void StartTranslator(bool claiming);
  // A serial port's connection: its bytes cross the link as they are, with
  // no packets around them.
  void StartCom(COM::ComConnection::Side side, const std::string& port_name, bool claiming);
  std::shared_ptr<COM::ComConnection> TakeCom();
  std::shared_ptr<COM::ComConnection> GetCom();
  // One chain of reads per link, whichever port connection is current.
  void ReadCom(const std::shared_ptr<IO::Transport>& network);
  void OnComData(const std::shared_ptr<IO::Transport>& network, const uint8_t* data, size_t size, int error);
  void StartDataFlow();
  void OnTranslatorStarted(int result);
  // Reads the next packet header on `network`; false when there is no
  // network or translator.
  bool StartReading(const std::shared_ptr<IO::Transport>& network);
  void OnHeader(const std::shared_ptr<IO::Transport>& network, const uint8_t* data, size_t size, int error);
  void OnBody(const std::shared_ptr<IO::Transport>& network, uint32_t type_word, const uint8_t* data, size_t size,
              int error);
  // Dispatches and reads on or drops the connection.
  void HandlePacket(const std::shared_ptr<IO::Transport>& network, uint32_t type_word, uint8_t* body, size_t length);
  void ReadNextHeader(const std::shared_ptr<IO::Transport>& network);
  void DriverWorker(uint64_t generation);
  // A packet's body behind what its buffer holds, still where the driver
  // put it, until `source` is told to take it back.
  struct DriverRest {
    std::span<const uint8_t> bytes;
    NetTranslator* source = nullptr;
    // Appends the bytes to `packet` and releases them; false when there
    // was no memory for them.
    bool JoinTo(CBuffer& packet);
    void Release();
  };
  // 0, 22, or the link's failure code. `rest` is released once it is
  // sealed or copied.
  int SendPacket(CBuffer& packet, DriverRest rest);
  int SendParcel(CBuffer& packet, bool request, DriverRest rest);
  int SendWrapped(CBuffer& packet, bool request, DriverRest rest);
  void SendReset();
  void HandleFailedSend();
  void ApplyCompressionKind(int kind, bool send);
  void RestartIdleTimer();
  void CancelIdleTimer();
  void OnInactivity();
  void TerminateOnLoop();
  // Queues a report (launched, updated, closed) for the owner loop, which
  // runs the queued ones in order; none is queued after the end's report.
  void PostOwnerReport(std::function<void()> report);
  // On the owner loop.
  void RunOwnerReport();
  // Own loop: the last report, UTTerminated, once no owner report runs
  // and the driver workers are joined (or, `waited_ms` past a bound, let go).
  void ReportTerminated(uint64_t waited_ms = 0);
  void ForceDisconnect();
  void OnDeviceReleased();
  void RestartTranslator();
  // A failed read or send on `network` (null when there was none).
  void MaybeReconnect(const std::shared_ptr<IO::Transport>& network);
  void StartReconnect();
  void AccumulateTraffic(const std::shared_ptr<IO::Transport>& network);
  // Own loop: one step of the resend on a new link, from the kept parcels
  // above `after` (and those named in held_), until none is left.
  void Resend(const std::shared_ptr<IO::Transport>& network, uint64_t after);

  const uint32_t id_;
  const Options options_;
  const Core::Logging::Logger logger_;
  std::shared_ptr<Core::WorkLoop> loop_;
  // Kept for each report only: the delegate may go before the end.
  const std::weak_ptr<Transport::Delegate> delegate_;
  const std::shared_ptr<Core::WorkLoop> owner_loop_;
  const std::shared_ptr<TranslatorSource> translators_;

  std::mutex translator_lock_;  // guards translator_ and com_
  std::shared_ptr<NetTranslator> translator_;
  std::shared_ptr<COM::ComConnection> com_;
  std::atomic<bool> com_reading_{false};
  // The translator whose record room a packet is opened into; receive loop only.
  std::shared_ptr<NetTranslator> room_translator_;
  // Each data flow's driver worker serves one generation; a restart of the
  // translator begins the next, and a worker of an older one leaves quietly.
  std::atomic<uint64_t> generation_{0};

  std::shared_ptr<BaseDevice> device_;
  std::string device_id_;

  PacketCodec codec_;
  std::atomic<bool> keep_device_;
  std::atomic<bool> terminating_{false};
  std::atomic<bool> sharing_{false};
  std::atomic<uint32_t> idle_seconds_{0};
  std::mutex idle_lock_;
  Core::WorkLoop::Handle idle_timer_ = 0;
  std::atomic<bool> activity_{false};
  CWaitable device_waiter_;
  std::atomic<bool> claim_pending_{false};
  std::atomic<bool> reset_pending_{false};
  std::atomic<bool> translator_restarting_{false};
  Core::WorkLoop::Handle attach_timer_ = 0;  // own loop and the watcher, under idle_lock_

  // The link, the reconnect state and the resend gate.
  std::mutex reconnect_lock_;
  std::shared_ptr<IO::Transport> network_;
  bool reconnecting_ = false;
  Core::WorkLoop::Handle reconnect_timer_ = 0;
  uint64_t reconnect_start_ = 0;
  // Set from a new link until every kept parcel went out on it: new parcels
  // wait in the list meanwhile, so none overtakes an older one.
  bool resend_pending_ = false;
  // Parcels kept while the resend runs, for its next step.
  std::vector<uint64_t> held_;
  // No chain of reads runs: the translator has not started yet, or a RESET
  // stopped the reads until it has started again. A new link meanwhile is
  // read from once it has: one chain of reads per link, and no record for
  // a translator that is not up.
  bool reads_held_ = true;
  // Held around taking a number for a packet outside a parcel and writing
  // it, so that sealed ones reach the peer with growing counters.
  std::mutex send_lock_;

  std::once_flag acks_made_;
  std::shared_ptr<AckQueue> acks_;

  // The end was reported, the owner loop's reports not yet run and how
  // many run there: none runs beside or after the end's report, after
  // which the delegate may be gone (the end's report runs those still
  // queued first). Guards the driver workers too.
  std::mutex reports_lock_;
  bool end_reported_ = false;
  std::deque<std::function<void()>> owner_reports_;
  int owner_reports_running_ = 0;
  // The driver workers started, and how many of them still work.
  std::vector<std::thread> drivers_;
  int drivers_running_ = 0;

  std::atomic<uint64_t> traffic_received_{0};
  std::atomic<uint64_t> traffic_sent_{0};
};

}  // namespace tarvo::USB
