// The service's side of the block pools against a driver in the kernel
// stand-in of this process: the pool echo driver sends every record the
// translator writes back through the read pool, so records of every size
// cross both pools; the test also plays a hostile driver by writing blocks
// into the read pool itself.

#include "tolmusb/win/usb/BaseUsbTranslator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/Core/Buffer.h"
#include "platform/kernel/testing/ServiceKernelFixture.h"
#include "testing/LogCapture.h"
#include "tolmusb/win/translators/PoolRecords.h"
#include "tolmusb/win/usb/testing/EchoTranslator.h"

namespace tarvo::USB {
namespace {

namespace win = platform::win32;
using velmora::test::LogCapture;

using testing::Echoes;
using testing::EchoTranslator;
using testing::Record;
using testing::SetPoolSetting;
constexpr uint32_t kSetupReadPool = EchoTranslator::kSetupReadPool;
constexpr auto kWait = std::chrono::seconds(20);


class PoolTranslatorTest : public ksim::testing::ServiceKernelFixture {
 protected:
  void LoadDrivers() override {
    ASSERT_NE(LoadImageFile(POOL_ECHO_IMAGE, "poolecho"), nullptr);
    LogCapture::Get().Clear();
  }

  // A translator started on pools of two blocks of `block_size` bytes, or
  // null when it did not start.
  static std::unique_ptr<EchoTranslator> Started(uint32_t block_size) {
    if (!SetPoolSetting(u"drv-block-size", block_size)) return nullptr;
    auto translator = std::make_unique<EchoTranslator>();
    if (translator->Startup() != 0) return nullptr;
    return translator;
  }
};

TEST_F(PoolTranslatorTest, RecordsOfEverySizeCrossBothPoolsWhole) {
  for (uint32_t block_size : {1500000u, 4096u}) {
    SCOPED_TRACE(block_size);
    ASSERT_TRUE(SetPoolSetting(u"drv-block-size", block_size));
    EchoTranslator translator;
    ASSERT_EQ(translator.Startup(), 0);
    ASSERT_EQ(translator.block_count(), 2u);
    const uint32_t lengths[] = {97, block_size - 1, block_size, block_size + 1, 2u << 20,
                                kRecordHeaderBytes};
    uint32_t number = 1;
    for (uint32_t length : lengths) {
      SCOPED_TRACE(length);
      EXPECT_TRUE(Echoes(translator, length, number++));
    }
    translator.Shutdown();
  }
}

TEST_F(PoolTranslatorTest, SettingsBelowTheirLeastAreRaised) {
  ASSERT_TRUE(SetPoolSetting(u"drv-block-size", 50));
  ASSERT_TRUE(SetPoolSetting(u"drv-block-count", 0));
  EchoTranslator translator;
  EXPECT_EQ(translator.block_size(), 100u);
  EXPECT_EQ(translator.block_count(), 2u);
  ASSERT_EQ(translator.Startup(), 0);
  // 5 data bytes per block but the last: a record of many blocks.
  EXPECT_TRUE(Echoes(translator, kRecordHeaderBytes + 40, 9));
  translator.Shutdown();
}

TEST_F(PoolTranslatorTest, RecordsThatDoNotHoldTogetherAreRefusedBeforeTheDriver) {
  ASSERT_TRUE(SetPoolSetting(u"drv-block-size", 4096));
  EchoTranslator translator;
  ASSERT_EQ(translator.Startup(), 0);
  struct Case {
    const char* what;
    uint32_t length;
    uint32_t data_length;  // as the header says
  } cases[] = {
      {"shorter than its header", 95, 0},
      {"data length short of the rest", 200, 100},
      {"data length past the rest", 200, 105},
      {"data length that overflows", 200, 0xFFFFFFF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> record = Record(c.length < kRecordHeaderBytes ? kRecordHeaderBytes : c.length, 1);
    memcpy(record.data() + offsetof(IRP_SAVE, DataLength), &c.data_length, 4);
    EXPECT_FALSE(translator.SendDataToDriver(record.data(), c.length));
    EXPECT_TRUE(LogCapture::Get().Contains("USB::BaseUsbTranslator::SendDataToDriver",
                                           "record refused"));
    LogCapture::Get().Clear();
  }
  // Nothing reached the driver: the next good record is the first back.
  EXPECT_TRUE(Echoes(translator, 300, 2));
  translator.Shutdown();
}

// Records read where they lie: a record's data within one block stays there
// (the packet's buffer holds its two headers) until it is released, or the
// next read releases it; a record of more blocks comes joined.
TEST_F(PoolTranslatorTest, RecordsReadWhereTheyLieComeBackWholeAndHoldTheirBlockUntilReleased) {
  constexpr uint32_t kBlock = 4096;
  const std::unique_ptr<EchoTranslator> started = Started(kBlock);
  ASSERT_NE(started, nullptr);
  EchoTranslator& translator = *started;
  struct Case {
    uint32_t length;
    bool in_place;
  } cases[] = {
      {kRecordHeaderBytes, false}, {kRecordHeaderBytes + 1, true}, {kBlock - 1, true},
      {kBlock, true},              {kBlock + 1, false},            {3 * kBlock, false},
  };
  uint32_t number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::vector<uint8_t> record = Record(c.length, number++);
    auto sent = std::async(std::launch::async, [&] {
      return translator.SendDataToDriver(record.data(), static_cast<uint32_t>(record.size()));
    });
    CBuffer packet;
    std::span<const uint8_t> rest;
    ASSERT_TRUE(translator.GetDataFromDriverInPlace(packet, rest));
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(c.in_place, !rest.empty());
    EXPECT_EQ(packet.GetSize(), 8 + (c.in_place ? kRecordHeaderBytes : c.length));
    packet.Append(rest.data(), rest.size());
    EXPECT_TRUE(testing::IsPacketOf(packet, record));
    translator.ReleaseDataFromDriver();
  }
  // Held blocks: the echo driver writes into both of the read pool's blocks
  // and waits for room for the third record until one is released.
  std::vector<std::vector<uint8_t>> records;
  for (int index = 0; index < 3; ++index) records.push_back(Record(1000, number++));
  auto sent = std::async(std::launch::async, [&] {
    for (const auto& record : records) {
      if (!translator.SendDataToDriver(record.data(), static_cast<uint32_t>(record.size()))) return false;
    }
    return true;
  });
  for (const auto& record : records) {
    CBuffer packet;
    std::span<const uint8_t> rest;
    // The next read gives the block of the one before back.
    ASSERT_TRUE(translator.GetDataFromDriverInPlace(packet, rest));
    packet.Append(rest.data(), rest.size());
    EXPECT_TRUE(testing::IsPacketOf(packet, record));
  }
  translator.ReleaseDataFromDriver();
  EXPECT_EQ(sent.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(Echoes(translator, 500, number++));
  translator.Shutdown();
}

// A record the caller writes where the write pool keeps it: whole within one
// block, handed over only when written and sound, the ring as it was when
// it is dropped.
TEST_F(PoolTranslatorTest, RecordsWrittenInTheirPlaceCrossWholeOrNotAtAll) {
  constexpr uint32_t kBlock = 4096;
  const std::unique_ptr<EchoTranslator> started = Started(kBlock);
  ASSERT_NE(started, nullptr);
  EchoTranslator& translator = *started;
  struct Case {
    const char* what;
    uint32_t length;
    bool written;
    uint32_t data_length;  // as the header says; 0: the rest of the record
    bool handed_over;
  } cases[] = {
      {"the header alone", kRecordHeaderBytes, true, 0, true},
      {"one byte short of a block", kBlock - 1, true, 0, true},
      {"a block's length", kBlock, true, 0, true},
      {"dropped unwritten", 300, false, 0, false},
      {"data length short of the rest", 300, true, 100, false},
      {"after two drops, a record of two bytes", kRecordHeaderBytes + 2, true, 0, true},
  };
  uint32_t number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::Get().Clear();
    std::vector<uint8_t> record = Record(c.length, number++);
    if (c.data_length) memcpy(record.data() + offsetof(IRP_SAVE, DataLength), &c.data_length, 4);
    uint8_t* place = translator.BeginRecordToDriver(c.length);
    ASSERT_NE(place, nullptr);
    memcpy(place, record.data(), record.size());
    EXPECT_EQ(c.handed_over, translator.EndRecordToDriver(c.written));
    EXPECT_EQ(c.data_length != 0, LogCapture::Get().Contains("USB::BaseUsbTranslator::EndRecordToDriver",
                                                             "record refused"));
    if (!c.handed_over) continue;
    // A dropped record never reached the driver: this one is the next back.
    CBuffer packet;
    ASSERT_TRUE(translator.GetDataFromDriver(packet));
    EXPECT_TRUE(testing::IsPacketOf(packet, record));
  }
  // Records no block holds whole get no place and are cut into blocks.
  for (uint32_t length : {kBlock + 1, 3 * kBlock, kRecordHeaderBytes - 1}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(translator.BeginRecordToDriver(length), nullptr);
    EXPECT_FALSE(translator.EndRecordToDriver(true));
  }
  EXPECT_TRUE(Echoes(translator, kBlock + 1, number++));
  translator.Shutdown();
}

// Plays a hostile driver: writes raw blocks into the read pool as its
// writer would (the echo driver, the real writer, is idle meanwhile).
class HostileWriter {
 public:
  explicit HostileWriter(PoolList& pool) : pool_(pool) {}

  void Write(const std::vector<uint8_t>& block) {
    uint8_t* target = pool_.AcquireWriteBlock();
    ASSERT_NE(target, nullptr);
    memcpy(target, block.data(), block.size());
    pool_.CommitWriteBlock();
  }

 private:
  PoolList& pool_;
};

std::vector<uint8_t> Block(uint32_t total_length, uint32_t length, uint32_t data_length,
                           uint32_t bytes) {
  std::vector<uint8_t> block = Record(bytes, 77);
  memcpy(block.data() + offsetof(IRP_SAVE, TotalLength), &total_length, 4);
  memcpy(block.data() + offsetof(IRP_SAVE, Length), &length, 4);
  memcpy(block.data() + offsetof(IRP_SAVE, DataLength), &data_length, 4);
  return block;
}

TEST_F(PoolTranslatorTest, HostileBlocksFromTheDriverAreRefusedAndTheLinkGoesOn) {
  ASSERT_TRUE(SetPoolSetting(u"drv-block-size", 1024));
  EchoTranslator translator;
  ASSERT_EQ(translator.Startup(), 0);
  const uint32_t kBlock = 1024;
  const uint32_t kRoom = kBlock - kRecordHeaderBytes;
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> blocks;
  } cases[] = {
      {"a last piece of 1-95 bytes", {Block(50, 50, 0, kRecordHeaderBytes)}},
      {"a length above the block size", {Block(kBlock + 1, kBlock + 1, kRoom + 1, kBlock)}},
      {"data length not the rest", {Block(200, 200, 50, 200)}},
      {"a joined size past the record limit",
       {Block(kBlock, kBlockContinued, 0xFFFFFF00, kBlock), Block(200, 200, 0, 200)}},
      {"pieces longer than the data length",
       {Block(kBlock, kBlockContinued, kRoom + 10, kBlock), Block(200, 200, 0, 200)}},
      {"pieces shorter than the data length",
       {Block(kBlock, kBlockContinued, kRoom + 500, kBlock), Block(200, 200, 0, 200)}},
      {"a continued block of another size", {Block(500, kBlockContinued, 2000, kBlock), Block(200, 200, 0, 200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::Get().Clear();
    HostileWriter writer(translator.read_pool());
    auto written = std::async(std::launch::async, [&] {
      for (const auto& block : c.blocks) writer.Write(block);
    });
    // The good record after the hostile one is the first the reader gives.
    std::vector<uint8_t> record = Record(150, 3);
    CBuffer packet;
    bool read = false;
    {
      auto later = std::async(std::launch::async, [&] {
        written.wait();
        return translator.SendDataToDriver(record.data(), static_cast<uint32_t>(record.size()));
      });
      read = translator.GetDataFromDriver(packet);
      EXPECT_TRUE(later.get());
    }
    ASSERT_TRUE(read);
    EXPECT_TRUE(testing::IsPacketOf(packet, record));
    EXPECT_TRUE(LogCapture::Get().Contains("USB::BaseUsbTranslator::GetDataFromDriver",
                                           "record refused"));
  }
  translator.Shutdown();
}

TEST_F(PoolTranslatorTest, ClosingTheReadPoolEndsAWaitingReadAndReopeningStartsEmpty) {
  ASSERT_TRUE(SetPoolSetting(u"drv-block-size", 4096));
  EchoTranslator translator;
  ASSERT_EQ(translator.Startup(), 0);
  auto reading = std::async(std::launch::async, [&] {
    CBuffer packet;
    return translator.GetDataFromDriver(packet);
  });
  ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  translator.read_pool().Close();
  ASSERT_EQ(reading.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  EXPECT_TRUE(LogCapture::Get().Contains("USB::BaseUsbTranslator::GetDataFromDriver",
                                         "failed to read from driver"));
  translator.read_pool().Reopen();
  EXPECT_TRUE(Echoes(translator, 500, 4));
  translator.Shutdown();
}

TEST_F(PoolTranslatorTest, HandOverFailuresLeaveThePoolEmpty) {
  EchoTranslator translator;
  ASSERT_EQ(translator.Startup(), 0);
  // A pool handed over already.
  EXPECT_FALSE(translator.InitPoolList(nullptr, kSetupReadPool, translator.read_pool()));
  EXPECT_TRUE(LogCapture::Get().Contains("USB::BaseUsbTranslator::InitPoolList",
                                         "pool is not empty"));
  translator.Shutdown();
  // A code the driver does not take.
  win::HANDLE echo = win::CreateFileW(u"\\\\.\\PoolEcho", win::GENERIC_ALL, 0, nullptr,
                                      win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(echo, win::INVALID_HANDLE_VALUE);
  PoolList pool;
  EXPECT_FALSE(translator.InitPoolList(echo, 0x220033, pool));
  EXPECT_TRUE(pool.IsEmpty());
  EXPECT_TRUE(LogCapture::Get().Contains("USB::BaseUsbTranslator::InitPoolList",
                                         "DeviceIoControl error 1"));
  win::CloseHandle(echo);
  // No driver of that name.
  EXPECT_EQ(win::CreateFileW(u"\\\\.\\NoSuchDriver", win::GENERIC_ALL, 0, nullptr,
                             win::OPEN_EXISTING, 0, nullptr),
            win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace tarvo::USB
