/*
 * Checks the byte buffer's growth, return values, self-append, block hand-over and locking, then
 * the pool's choice of buffer. The capacities expected throughout follow from the growth rule of
 * 1.2 times the requested size with the fraction cut off. Raw block pointers are compared to tell
 * a reused block from a copied one.
 */
#include "common/Core/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/Core/BufferPool.h"

namespace {

TEST(CBuffer, GrowsToOnePointTwoTimesAndNeverShrinks) {
  CBuffer buffer;
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_EQ(nullptr, buffer.GetData());
  EXPECT_EQ(10u, buffer.Resize(10));
  EXPECT_EQ(12u, buffer.GetCapacity());
  std::memcpy(buffer.GetData(), "0123456789", 10);
  EXPECT_EQ(5u, buffer.Resize(5));
  EXPECT_EQ(12u, buffer.GetCapacity());
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), "01234", 5));

  CBuffer one(1);
  // 1.2 is cut to 1, so the smallest buffer has no spare byte.
  EXPECT_EQ(1u, one.GetCapacity());
  CBuffer hundred(100);
  EXPECT_EQ(120u, hundred.GetCapacity());
}

TEST(CBuffer, AppendAndPushBackReportOffsetsAndSizes) {
  CBuffer buffer;
  // Offset 0 is also the failure value, so the size check that follows is what proves the byte was
  // stored.
  EXPECT_EQ(0u, buffer.PushBack('a'));
  EXPECT_EQ(1u, buffer.GetSize());
  EXPECT_EQ(1u, buffer.PushBack('b'));
  // An empty append reports 0 rather than the current size of 2.
  EXPECT_EQ(0u, buffer.Append("xyz", 0));
  EXPECT_EQ(2u, buffer.GetSize());
  EXPECT_EQ(4u, buffer.Append("cd", 2));
  EXPECT_EQ(7u, buffer.Append("efg", 3));
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), "abcdefg", 7));

  // The sizes 1, 2, 4 and 7 each outgrew the block, taking the capacity through 1, 2 and 4 to 8,
  // so the three bytes appended after Clear fit without allocating.
  const uint64_t capacity = buffer.GetCapacity();
  uint8_t* block = buffer.GetData();
  buffer.Clear();
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_EQ(3u, buffer.Append("hij", 3));
  EXPECT_EQ(capacity, buffer.GetCapacity());
  EXPECT_EQ(block, buffer.GetData());  // no new allocation

  CBuffer copy(buffer);
  EXPECT_EQ(3u, copy.GetSize());
  EXPECT_NE(buffer.GetData(), copy.GetData());
  CBuffer from_bytes("klm", 3);
  EXPECT_EQ(6u, copy.Append(from_bytes));
}

// Growing frees the old block: the copy must come from the new one.
TEST(CBuffer, AppendOntoItselfCopiesItsOwnBytesAfterGrowing) {
  CBuffer buffer("abcd", 4);
  ASSERT_EQ(4u, buffer.GetCapacity()) << "the appends below must grow the block";
  // 8 bytes exceed the capacity of 4, so the source block is freed in mid-append; the new capacity
  // is 9.
  EXPECT_EQ(8u, buffer.Append(buffer));
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), "abcdabcd", 8));
  // 11 exceeds 9, so this append grows too, now with a source that starts inside the block.
  EXPECT_EQ(11u, buffer.Append(buffer.GetData() + 1, 3));  // a part of itself
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), "abcdabcdbcd", 11));
}

TEST(CBuffer, MoveToHandsOverTheBlock) {
  CBuffer source("payload", 7);
  CBuffer target("old", 3);
  uint8_t* block = source.GetData();
  source.MoveTo(target);
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_EQ(0u, source.GetCapacity());
  EXPECT_EQ(nullptr, source.GetData());
  // The same address shows that the block changed owner and was not copied.
  EXPECT_EQ(block, target.GetData());
  EXPECT_EQ(7u, target.GetSize());
  EXPECT_EQ(0, std::memcmp(target.GetData(), "payload", 7));
}

TEST(CBuffer, SwapTradesBlocksWithoutCopying) {
  CBuffer first("payload", 7);
  CBuffer second("old", 3);
  uint8_t* first_block = first.GetData();
  uint8_t* second_block = second.GetData();
  const uint64_t first_capacity = first.GetCapacity();
  first.Swap(second);
  EXPECT_EQ(second_block, first.GetData());
  EXPECT_EQ(3u, first.GetSize());
  EXPECT_EQ(first_block, second.GetData());
  EXPECT_EQ(7u, second.GetSize());
  EXPECT_EQ(first_capacity, second.GetCapacity());
  EXPECT_EQ(0, std::memcmp(second.GetData(), "payload", 7));
  // Swapping with itself must return before it locks, or the one mutex would be taken twice.
  second.Swap(second);
  EXPECT_EQ(first_block, second.GetData());
}

TEST(CBuffer, ConcurrentAppendsNeverOverlap) {
  CBuffer buffer;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own letter in blocks of 16, so a mixed block would reveal an
      // overlap.
      const std::vector<uint8_t> chunk(16, static_cast<uint8_t>('a' + t));
      for (int i = 0; i < 500; ++i) buffer.Append(chunk.data(), chunk.size());
    });
  }
  // The getters take no lock, so the contents are read only after every writer has finished.
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(4u * 500 * 16, buffer.GetSize());
  // Whole appends of 16 bytes keep each chunk on a multiple of 16, whatever order the threads ran
  // in.
  for (uint64_t offset = 0; offset < buffer.GetSize(); offset += 16) {
    const uint8_t first = buffer.GetData()[offset];
    for (int k = 1; k < 16; ++k) ASSERT_EQ(first, buffer.GetData()[offset + k]);
  }
}

class CBufferPoolTest : public ::testing::Test {
 protected:
  // Needs an empty free list, since a pooled buffer would be reused with its own capacity. A
  // target of 60 asks for 50 bytes, 240 for 200 and 96 for 80.
  std::shared_ptr<CBuffer> Pooled(uint64_t capacity_target) {
    // Sizes whose 1.2 growth gives the wanted capacity exactly.
    auto buffer = pool_->GetBuffer(capacity_target * 10 / 12);
    EXPECT_EQ(capacity_target, buffer->GetCapacity());
    return buffer;
  }
  std::shared_ptr<CBufferPool> pool_ = std::make_shared<CBufferPool>();
};

TEST_F(CBufferPoolTest, EmptyPoolMakesANewBuffer) {
  auto buffer = pool_->GetBuffer(100);
  EXPECT_EQ(100u, buffer->GetSize());
  EXPECT_EQ(120u, buffer->GetCapacity());
}

TEST_F(CBufferPoolTest, TakesTheFirstLargeEnoughBufferOrGrowsTheLast) {
  // All three are taken before any is returned, so each is newly made.
  auto small = Pooled(60);
  auto large = Pooled(240);
  auto medium = Pooled(96);
  CBuffer* large_raw = large.get();
  CBuffer* medium_raw = medium.get();
  pool_->ReturnBuffer(small);
  pool_->ReturnBuffer(large);
  pool_->ReturnBuffer(medium);

  // 60 is too small and 240 comes next, so it wins although 96 was never a candidate for 100
  // either.
  auto fit = pool_->GetBuffer(100);
  EXPECT_EQ(large_raw, fit.get());
  EXPECT_EQ(100u, fit->GetSize());

  // With 60 and 96 left, neither holds 300, so the last is grown to 300 * 1.2 = 360.
  auto grown = pool_->GetBuffer(300);
  EXPECT_EQ(medium_raw, grown.get());  // the last one, grown
  EXPECT_EQ(360u, grown->GetCapacity());
  EXPECT_EQ(300u, grown->GetSize());

  auto remaining = pool_->GetBuffer(10);
  EXPECT_EQ(60u, remaining->GetCapacity());
  EXPECT_EQ(10u, remaining->GetSize());
}

TEST_F(CBufferPoolTest, ReturnedBufferIsReusedAndDroppedOneIsFreed) {
  auto buffer = pool_->GetBuffer(64);
  CBuffer* raw = buffer.get();
  // The temporary owner dies at the end of this statement; the buffer is freed, not pooled.
  std::weak_ptr<CBuffer> dropped = pool_->GetBuffer(8);
  EXPECT_TRUE(dropped.expired());
  pool_->ReturnBuffer(std::move(buffer));
  EXPECT_EQ(raw, pool_->GetBuffer(32).get());
  EXPECT_NE(nullptr, CBufferPool::Instance());
  EXPECT_EQ(CBufferPool::Instance(), CBufferPool::Instance());
}

}  // namespace
