#pragma once

// The service's side of the pool echo driver ("\\.\PoolEcho", in
// drivers/common/testing), for tests and benchmarks: a translator that opens
// it and hands both pools over, so that every record it sends comes back
// through the read pool; and the records to send.

#include <cstring>
#include <future>
#include <vector>

#include "common/Core/Buffer.h"
#include "common/Core/Config/Config.h"
#include "common/Core/Config/ConfigStore.h"
#include "platform/registry/Registry.h"
#include "platform/win32/DeviceIo.h"
#include "tolmusb/win/usb/BaseUsbTranslator.h"
#include "tolmusb/win/translators/PoolRecords.h"

namespace tarvo::USB::testing {

// Sets one of the service's pool settings ("drv-block-size",
// "drv-block-count") as a REG_DWORD; false when it cannot be written.
inline bool SetPoolSetting(const char16_t* name, uint32_t value) {
  Core::Config::SetUtf8("pool_settings_of_a_test", "");  // makes the service's key
  platform::registry::Key key;
  return Core::ConfigStore::OpenKey(platform::registry::KEY_ALL_ACCESS, key) ==
             platform::registry::ERROR_SUCCESS &&
         key.SetDword(name, value) == platform::registry::ERROR_SUCCESS;
}

// A record of `length` bytes: its header numbered `number`, then a pattern.
inline std::vector<uint8_t> Record(uint32_t length, uint32_t number) {
  std::vector<uint8_t> record(length);
  IRP_SAVE header{};
  header.TotalLength = length;
  header.Length = length;
  header.IrpNumber = number;
  header.MajorFunction = 15;
  header.DataLength = length - kRecordHeaderBytes;
  memcpy(record.data(), &header, sizeof(header));
  for (uint32_t i = kRecordHeaderBytes; i < length; ++i) {
    record[i] = static_cast<uint8_t>(i * 7 + number);
  }
  return record;
}

class EchoTranslator : public BaseUsbTranslator {
 public:
  static constexpr uint32_t kSetupReadPool = 0x22001B;
  static constexpr uint32_t kSetupWritePool = 0x220023;

  int Startup() override {
    namespace win = platform::win32;
    set_driver(win::CreateFileW(u"\\\\.\\PoolEcho", win::GENERIC_ALL, 0, nullptr,
                                win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED, nullptr));
    if (driver() == win::INVALID_HANDLE_VALUE) return kDriverMissing;
    if (!InitPoolList(driver(), kSetupReadPool, read_pool_)) return kPoolNotHandedOver;
    if (!InitPoolList(driver(), kSetupWritePool, write_pool_)) return kPoolNotHandedOver;
    return kOk;
  }

  // As the client translator does: the pools go before the handle.
  int Shutdown() override {
    namespace win = platform::win32;
    read_pool_.Free();
    write_pool_.Free();
    if (driver() != win::INVALID_HANDLE_VALUE) win::CloseHandle(driver());
    set_driver(win::INVALID_HANDLE_VALUE);
    return kOk;
  }

  // Sends `record` on a thread of its own (a long one waits for the reader)
  // and reads what comes back.
  bool RoundTrip(const std::vector<uint8_t>& record, CBuffer& packet) {
    auto sent = std::async(std::launch::async, [&] {
      return SendDataToDriver(record.data(), static_cast<uint32_t>(record.size()));
    });
    bool read = GetDataFromDriver(packet);
    return sent.get() && read;
  }

  PoolList& read_pool() { return read_pool_; }
  PoolList& write_pool() { return write_pool_; }
};

// The packet of `record`: {3, length}, then the record as it was sent.
inline bool IsPacketOf(const CBuffer& packet, const std::vector<uint8_t>& record) {
  uint32_t words[2] = {};
  if (packet.GetSize() != record.size() + 8) return false;
  memcpy(words, packet.GetData(), 8);
  return words[0] == 3 && words[1] == record.size() &&
         memcmp(packet.GetData() + 8, record.data(), record.size()) == 0;
}

// A record of `length` bytes numbered `number` comes back whole.
inline bool Echoes(EchoTranslator& translator, uint32_t length, uint32_t number) {
  const std::vector<uint8_t> record = Record(length, number);
  CBuffer packet;
  return translator.RoundTrip(record, packet) && IsPacketOf(packet, record);
}

}  // namespace tarvo::USB::testing
