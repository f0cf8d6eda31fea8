// The bytes on the wire, checked by an independent implementation: a Python
// peer built on Debian's cbor2 and zlib, over a plain loopback socket, reports
// what it decoded from every frame and sends frames of its own making.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Codec.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/testing/EventQueue.h"
#include "common/JSON/testing/FromText.h"
#include "common/JSON/testing/PlainSocket.h"
#include "common/Net/Transport.h"
#include "testing/LogCapture.h"

namespace tarvo::JSON {
namespace {

using Testing::Event;
using Testing::EventQueue;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

std::string CborHex(const Json::Value& value) {
  std::vector<uint8_t> bytes;
  CborEncoder(value, bytes);
  return Hex(bytes);
}

using Testing::FromText;

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::LogCapture::Get();
    peer_ = popen("exec /usr/bin/python3 " JSON_TEST_PEER, "r");
    ASSERT_NE(peer_, nullptr);
    int port = 0;
    ASSERT_EQ(fscanf(peer_, "%d", &port), 1) << "the Python peer did not start";
    auto socket = Testing::ConnectPlain(port, "python");
    ASSERT_TRUE(socket);
    loop_ = Core::WorkLoop::Create("wire-owner");
    loop_->Launch();
    connection_ = Connection::Create(IO::Transport::Create(socket), "Daemon", "w");
    ASSERT_TRUE(connection_->Launch(events_.Requests(), events_.Failures(), loop_));
  }

  void TearDown() override {
    if (connection_) connection_->Close();
    if (loop_) loop_->Terminate(true);
    if (peer_) {
      EXPECT_EQ(pclose(peer_), 0) << "the Python peer failed";
    }
  }

  // The peer's report on the frame of `packet`.
  Json::Value Report(const Json::Value& packet) {
    EXPECT_TRUE(connection_->Send(packet));
    const Event event = events_.Next();
    EXPECT_EQ(event.kind, Event::kRequest);
    return event.packet;
  }

  FILE* peer_ = nullptr;
  std::shared_ptr<Core::WorkLoop> loop_;
  std::shared_ptr<Connection> connection_;
  EventQueue events_;
};

TEST_F(WireTest, PeerDecodesOurFramesByteForByte) {
  // The peer's own frames come first: zlib-compressed CBOR, then JSON text.
  Event event = events_.Next();
  EXPECT_EQ(event.packet["tag"], "p1");
  EXPECT_EQ(event.packet["text"], std::string(5000, 'z'));
  event = events_.Next();
  EXPECT_EQ(event.packet["tag"], "p2");
  EXPECT_EQ(ToString(event.packet["list"]), "[1,-2,1.5]\n");

  Json::Value report = Report(FromText(R"({"b":1,"a":2})"));
  EXPECT_EQ(report["type"].asInt(), 3);
  EXPECT_EQ(report["length"].asInt(), 8);
  EXPECT_EQ(report["cbor"], "a2616102616201");
  EXPECT_EQ(report["body"], report["independent_body"]);
  EXPECT_EQ(ToString(report["decoded"]), "{\"a\":2,\"b\":1}\n");

  const Json::Value mixed = FromText(
      R"({"cmd":"mixed","tag":"t1","n":[0,23,24,255,256,65536,4294967296,-1,-25,-4294967297],)"
      R"("x":1.5,"y":-0.1,"s":"Grüße","e":"","o":{},"a":[],"t":true,"f":false,"z":null})");
  report = Report(mixed);
  EXPECT_EQ(report["type"].asInt(), 3);
  EXPECT_EQ(report["cbor"], CborHex(mixed));
  EXPECT_EQ(report["body"], report["independent_body"]);
  EXPECT_EQ(ToString(report["decoded"]), ToString(mixed));

  // A body of 2049 bytes goes out compressed; one of 2048 does not.
  for (const size_t body_length : {size_t{2048}, size_t{2049}}) {
    SCOPED_TRACE(body_length);
    const Json::Value packet = FromText(R"({"s":")" + std::string(body_length - 6, 'q') + "\"}");
    report = Report(packet);
    EXPECT_EQ(report["type"].asInt(), body_length > 2048 ? 4 : 3);
    EXPECT_EQ(report["cbor"], CborHex(packet));
    // compressed or not, the body is what the independent encoder writes
    EXPECT_EQ(report["body"], report["independent_body"]);
    if (body_length > 2048) {
      EXPECT_LT(report["length"].asUInt(), 200u);
    }
  }
}

TEST_F(WireTest, PeerAnswersARequestByTag) {
  events_.Next();
  events_.Next();
  connection_->SendRequest(FromText(R"({"cmd":"echo","list":[1,2,3]})"), events_.Responses(), events_.Errors());
  const Event event = events_.Next();
  EXPECT_EQ(event.kind, Event::kResponse);
  EXPECT_EQ(event.packet["tag"], "w0");
  EXPECT_EQ(ToString(event.packet["decoded"]), "{\"cmd\":\"echo\",\"list\":[1,2,3],\"tag\":\"w0\"}\n");
}

}  // namespace
}  // namespace tarvo::JSON
