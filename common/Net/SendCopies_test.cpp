/*
 * Checks the reuse of spares and the bound on their memory by comparing buffer addresses and
 * watching when a buffer is freed.
 */
#include "common/Net/SendCopies.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::IO {
namespace {

std::string Text(const SendCopies::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(SendCopies, ACopyHoldsTheBytesAndASpareIsReusedForTheNext) {
  SendCopies copies;
  std::shared_ptr<SendCopies::Bytes> first = copies.Copy("first send", 10);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Text(*first), "first send");
  const SendCopies::Bytes* spare = first.get();
  copies.GiveBack(std::move(first));

  std::shared_ptr<SendCopies::Bytes> second = copies.Copy("2nd", 3);
  // The same address proves that the buffer was reused; the shorter text checks that nothing of
  // the ten earlier bytes remains.
  EXPECT_EQ(second.get(), spare);
  EXPECT_EQ(Text(*second), "2nd");
  // No spare left: the next copy is a buffer of its own.
  EXPECT_NE(copies.Copy("x", 1).get(), spare);
  EXPECT_EQ(Text(*copies.Copy("", 0)), "");
}

// Two buffers of 600 KiB are each under the bound of 1024 KiB, but together make 1200 KiB, so only
// the first one returned is kept.
TEST(SendCopies, SparesStayWithinAMebibyte) {
  SendCopies copies;
  const std::string large(600 * 1024, 'l');
  std::shared_ptr<SendCopies::Bytes> kept = copies.Copy(large.data(), large.size());
  std::shared_ptr<SendCopies::Bytes> dropped = copies.Copy(large.data(), large.size());
  const SendCopies::Bytes* kept_address = kept.get();
  // A weak pointer sees the buffer's release without keeping it alive.
  std::weak_ptr<SendCopies::Bytes> dropped_watch = dropped;
  copies.GiveBack(std::move(kept));
  copies.GiveBack(std::move(dropped));
  EXPECT_TRUE(dropped_watch.expired());  // 1.2 MiB would be over the bound
  EXPECT_EQ(copies.Copy("y", 1).get(), kept_address);
}

}  // namespace
}  // namespace tarvo::IO
