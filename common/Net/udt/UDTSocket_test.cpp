// The UDT socket's contract towards the transport, on a real connection.
#include "common/Net/udt/UDTSocket.h"

#include <gtest/gtest.h>
#include <udt/udt.h>

#include <future>
#include <string>

#include "common/Net/udt/testing/UDTPeers.h"
#include "testing/WaitUntil.h"

namespace tarvo::Net {
namespace {

using Testing::LoopbackUdp;

TEST(UDTSocket, HandleLifecycle) {
  UDTSocket socket;
  EXPECT_EQ(socket.GetKind(), 2);
  EXPECT_TRUE(socket.IsOpen()) << "the unset handle counts as open";
  EXPECT_FALSE(socket.AwaitsAcknowledgement()) << "nothing was written";
  int error = -7;
  char buffer[4];
  EXPECT_EQ(socket.Read(buffer, 0, error), 0);
  EXPECT_EQ(error, -7) << "a read of nothing touches nothing";

  socket.Close();
  EXPECT_FALSE(socket.IsOpen());
  socket.Close();
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_LT(socket.Read(buffer, sizeof(buffer), error), 0);
  EXPECT_EQ(error, CUDTException::EINVSOCK);
  error = 0;
  EXPECT_LT(socket.Write("x", 1, error), 0);
  EXPECT_EQ(error, CUDTException::EINVSOCK);
  EXPECT_EQ(socket.bytes_read, 0u);
  EXPECT_EQ(socket.bytes_written, 0u);
}

class ConnectedUDTSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    const Testing::UDTHandlePair handles = Testing::ConnectUDTPair(master_udp_, slave_udp_);
    ASSERT_NE(handles.master, kNoUDTSocket);
    ASSERT_NE(handles.slave, kNoUDTSocket);
    writer_ = MakeUDTSocket("writer", handles.master);
    reader_ = MakeUDTSocket("reader", handles.slave);
  }

  LoopbackUdp master_udp_{"127.0.0.2"};
  LoopbackUdp slave_udp_{"127.0.0.1"};
  std::shared_ptr<UDTSocket> writer_;
  std::shared_ptr<UDTSocket> reader_;
};

TEST_F(ConnectedUDTSocketTest, CountsWhatMovesAndReadsAtMostTheLength) {
  EXPECT_EQ(reader_->name, "reader");
  const std::string text = "0123456789";
  int error = 0;
  ASSERT_EQ(writer_->Write(text.data(), text.size(), error), static_cast<int>(text.size()));
  std::string got;
  while (got.size() < text.size()) {
    char buffer[4] = {};
    const int count = reader_->Read(buffer, sizeof(buffer), error);
    ASSERT_GT(count, 0) << error;
    ASSERT_LE(count, 4);
    got.append(buffer, static_cast<size_t>(count));
  }
  EXPECT_EQ(got, text);
  EXPECT_TRUE(velmora::test::WaitUntil([this] { return !writer_->AwaitsAcknowledgement(); }, std::chrono::seconds(30)))
      << "the reader's end acknowledges what came";
  EXPECT_EQ(writer_->bytes_written, text.size());
  EXPECT_EQ(reader_->bytes_read, text.size());
}

// The receive wakes each second to look at the peer: a quiet link is no
// failure, and data that comes after a few such wakes is read as any other.
TEST_F(ConnectedUDTSocketTest, AReadThatWaitsSecondsForDataGetsItWithoutAnError) {
  auto waiting = std::async(std::launch::async, [this] {
    char buffer[16];
    int read_error = -7;
    const int count = reader_->Read(buffer, sizeof(buffer), read_error);
    return std::make_pair(count, read_error);
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(2500)), std::future_status::timeout);
  int error = 0;
  ASSERT_EQ(writer_->Write("late", 4, error), 4);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [count, read_error] = waiting.get();
  EXPECT_EQ(count, 4);
  EXPECT_EQ(read_error, -7) << "a read that got its data reported an error";
}

TEST_F(ConnectedUDTSocketTest, CloseEndsABlockedReadAndThePeerSeesTheEnd) {
  // A close in the first moments of a connection can reach the peer before
  // the library has registered its socket, and goes unseen; a transport
  // always exchanges its handshake first, and so does this test.
  int error = 0;
  char byte = 'x';
  ASSERT_EQ(reader_->Write(&byte, 1, error), 1);
  ASSERT_EQ(writer_->Read(&byte, 1, error), 1);
  auto blocked = std::async(std::launch::async, [this] {
    char buffer[16];
    int read_error = 0;
    const int count = reader_->Read(buffer, sizeof(buffer), read_error);
    return std::make_pair(count, read_error);
  });
  auto peer = std::async(std::launch::async, [this] {
    char buffer[16];
    int read_error = 0;
    const int count = writer_->Read(buffer, sizeof(buffer), read_error);
    return std::make_pair(count, read_error);
  });
  reader_->Close();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [count, read_error] = blocked.get();
  EXPECT_LT(count, 0);
  EXPECT_NE(read_error, 0);
  // The library tells the peer, whose read fails too.
  ASSERT_EQ(peer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [peer_count, peer_error] = peer.get();
  EXPECT_LT(peer_count, 0);
  EXPECT_NE(peer_error, 0);
}

}  // namespace
}  // namespace tarvo::Net
