/*
 * Checks the wire records, the tickets and the handshake rules on plain values, with no sockets or
 * threads. Most tests start from the command that Connection() returns, make a ticket for node 11,
 * the client, or node 22, the server, and let one side's handshake meet the other side's ticket.
 * The tables then change one thing at a time, so a failing row names the rule that broke.
 */
#include "common/PeerLink/Ticket.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/PeerLink/PeerCertificate.h"
#include "common/PeerLink/PeerLinkWire.h"

namespace tarvo::PeerLink {
namespace {

// The command as both nodes receive it, with node 11 as client and node 22 as server. It has no
// "symmetric_key", so a test that needs a keyed ticket adds one.
Json::Value Connection() {
  Json::Value message;
  message["cid"] = "501";
  message["devid"] = "USB/1";
  message["nid_client"] = "11";
  message["nid_server"] = 22;  // a number is written as its text
  message["phase"] = "3";
  message["zip"] = "lz4";
  message["ssl_crt_other"] = "00ab";
  return message;
}

TEST(PeerLinkWire, HeaderAndRelayRecordsAreLittleEndian) {
  const std::vector<uint8_t> packet = MakePacket(kHandshakePacket, "{}");
  // The body "{}" is two characters and its closing 0 byte, so the size field reads 3. Type and
  // size take four bytes each, low byte first.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 3, 0, 0, 0, '{', '}', 0}), packet);
  const Header header = DecodeHeader(packet.data());
  EXPECT_EQ(1u, header.type);
  EXPECT_EQ(3u, header.size);

  // The three values start at bytes 8, 16 and 24, low byte first: 0x0102 gives 02 01, and -2 in
  // 64-bit two's complement gives FE and then FF up to byte 23. The 1 at byte 0 is none of them.
  const std::vector<uint8_t> request = EncodeRelayRequest({0x0102, -2, 7});
  ASSERT_EQ(kRelayRecordSize, request.size());
  EXPECT_EQ(1, request[0]);
  EXPECT_EQ(0x02, request[8]);
  EXPECT_EQ(0x01, request[9]);
  EXPECT_EQ(0xFE, request[16]);
  EXPECT_EQ(0xFF, request[23]);
  EXPECT_EQ(7, request[24]);
  EXPECT_EQ(-2, DecodeRelayRequest(request.data()).peer_node);

  // A peer text that fills its whole field has no closing 0 byte.
  const std::string long_name(40, 'x');
  const RelayReply reply = DecodeRelayReply(EncodeRelayReply({1, 2, long_name}).data());
  EXPECT_EQ(1, reply.status);
  EXPECT_EQ(2, reply.master);
  EXPECT_EQ(std::string(28, 'x'), reply.peer);
}

TEST(PeerLinkTicket, SerialTextsAreReadWholeOrNotAtAll) {
  // Leading zeros go and the letters become upper case, so "00ab" and "AB" name the same serial.
  EXPECT_EQ("AB", CanonicalSerial("00ab").value_or("?"));
  // This number is too wide for 64 bits, so it must not pass through a built-in integer. Its odd
  // count of digits gains a leading 0 to make whole bytes.
  EXPECT_EQ("01000000000000000000AB", CanonicalSerial("1000000000000000000ab").value_or("?"));
  // Common number parsers would take "-5", "0x12" or the first part of "12 34"; here the whole
  // text is refused.
  for (const char* bad : {"", "xyz", "12 34", "-5", "0x12"}) EXPECT_FALSE(CanonicalSerial(bad)) << bad;
}

TEST(PeerLinkTicket, ConnectionPeerIsTheOtherSide) {
  // The command writes "nid_server" as the number 22, and it still comes out as text.
  EXPECT_EQ("22", MakeConnectionTicket("501", Connection(), "11")->peer_node_id);
  EXPECT_EQ("11", MakeConnectionTicket("501", Connection(), "22")->peer_node_id);
  EXPECT_FALSE(MakeConnectionTicket("501", Connection(), "33"));
  // An empty own id is neither side, so it gives no ticket.
  EXPECT_FALSE(MakeConnectionTicket("501", Connection(), ""));
}

TEST(PeerLinkTicket, HandshakeIsCompactSortedAndMatchesThePeersTicket) {
  // One command gives both tickets: the client's builds the handshake, and the server's has to
  // accept it.
  const Ticket mine = *MakeConnectionTicket("501", Connection(), "11");
  const Json::Value handshake = BuildHandshake(mine, "11", Json::Value());
  EXPECT_EQ("22", handshake["nid_server"].asString());
  EXPECT_FALSE(handshake["restore"].asBool());
  const Ticket theirs = *MakeConnectionTicket("501", Connection(), "22");
  EXPECT_TRUE(HandshakeMatches(theirs, handshake));

  struct Case {
    const char* name;
    const char* key;
    Json::Value value;
    bool matches;
  };
  // Each row changes one member of a handshake that matches, and a null value means that the
  // member is removed. The huge number is 2^63, one more than the largest signed 64-bit integer,
  // which jsoncpp's asInt64 refuses to convert. Being non-zero it counts as true, which differs
  // from the ticket's false.
  const Case cases[] = {
      {"another nid is not compared", "nid", "99", true},
      {"restore missing equals false", "restore", Json::Value::null, true},
      {"restore differs", "restore", true, false},
      // A number beyond what a signed 64-bit integer holds is still a number.
      {"restore as a huge number", "restore", Json::Value(Json::UInt64(1) << 63), false},
      {"phase differs", "phase", "4", false},
      {"device differs", "devid", "USB/2", false},
      {"zip differs", "zip", "no", false},
  };
  for (const Case& c : cases) {
    Json::Value changed = handshake;
    if (c.value.isNull()) {
      changed.removeMember(c.key);
    } else {
      changed[c.key] = c.value;
    }
    EXPECT_EQ(c.matches, HandshakeMatches(theirs, changed)) << c.name;
  }

  std::string id;
  // Starts as true so that the false expected below shows that the call wrote it.
  bool is_channel = true;
  ASSERT_TRUE(ReadHandshakeId(handshake, id, is_channel));
  EXPECT_EQ("501", id);
  EXPECT_FALSE(is_channel);
  Json::Value both = handshake;
  both["chid"] = "7";
  EXPECT_FALSE(ReadHandshakeId(both, id, is_channel));
  EXPECT_FALSE(ReadHandshakeId(Json::Value(Json::objectValue), id, is_channel));
}

TEST(PeerLinkTicket, ChannelHandshakeChecksSenderAndPhase) {
  Json::Value message;
  message["chid"] = "7";
  message["peer_nid"] = "22";
  message["phase"] = "p";
  const Ticket ticket = MakeChannelTicket("7", message);
  Json::Value handshake;
  handshake["chid"] = "7";
  handshake["nid"] = "22";
  handshake["phase"] = "p";
  EXPECT_TRUE(HandshakeMatches(ticket, handshake));
  // For a channel the sender's "nid" counts, unlike the connection above, where "99" still
  // matched.
  handshake["nid"] = "23";
  EXPECT_FALSE(HandshakeMatches(ticket, handshake));
}

TEST(PeerLinkTicket, CertificateMustCarryTheWholeSerialAndTheNode) {
  // The command's "00ab" is "AB" in canonical form and node 11's peer is 22, so only that pair may
  // pass.
  Ticket ticket = *MakeConnectionTicket("501", Connection(), "11");
  struct Case {
    const char* name;
    PeerIdentity peer;
    bool matches;
  };
  const Case cases[] = {
      {"right", {"AB", "22"}, true},
      {"other serial", {"AC", "22"}, false},
      {"other node", {"AB", "23"}, false},
      {"no node name", {"AB", ""}, false},
      {"no serial", {"", "22"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.matches, PeerMatchesTicket(ticket, c.peer)) << c.name;
  // No expected serial means that nothing matches, not that the check is left out: the pair that
  // passed in the first row is now refused.
  ticket.expected_serial.reset();
  EXPECT_FALSE(PeerMatchesTicket(ticket, {"AB", "22"}));
}

// A connection's handshake carries the node's offers, and only a form both
// handshakes offered reaches the connection's parameters, whatever the
// account server's command said of it.
TEST(PeerLinkTicket, OnlyOffersBothHandshakesMadeReachTheParameters) {
  Json::Value offers(Json::objectValue);
  offers["pcipher"] = "aes-256-gcm";
  const Ticket mine = *MakeConnectionTicket("501", Connection(), "11");
  EXPECT_EQ("aes-256-gcm", BuildHandshake(mine, "11", offers)["pcipher"].asString());
  EXPECT_FALSE(BuildHandshake(mine, "11", Json::Value()).isMember("pcipher"));

  struct Case {
    const char* name;
    const char* peer_offer;  // null: the peer's handshake has no such member
    const char* in_command;  // null: the command has none
    const char* agreed;      // null: the parameters end without it
  };
  const Case cases[] = {
      {"both offer", "aes-256-gcm", nullptr, "aes-256-gcm"},
      {"an older peer offers nothing", nullptr, nullptr, nullptr},
      {"the peer offers another value", "rc4", nullptr, nullptr},
      {"the command alone names it", nullptr, "aes-256-gcm", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without offers, so the peer announces exactly what the row adds.
    Json::Value handshake = BuildHandshake(*MakeConnectionTicket("501", Connection(), "22"), "22", Json::Value());
    if (c.peer_offer) handshake["pcipher"] = c.peer_offer;
    // The parameters begin as the command's own members, which lets the last row put the cipher
    // there and expect AgreeOffers to take it out again.
    Json::Value parameters = Connection();
    if (c.in_command) parameters["pcipher"] = c.in_command;
    AgreeOffers(offers, handshake, parameters);
    EXPECT_EQ(parameters.isMember("pcipher") ? parameters["pcipher"].asString() : "(none)",
              c.agreed ? c.agreed : "(none)");
    EXPECT_EQ("USB/1", parameters["devid"].asString()) << "the other members stay";
  }
}

// What an attacker on a UDP path may do to the handshake of a node with the
// connection's key, and what the receiving node with the same key makes of
// it. Only a handshake that announces nothing passes unsigned, as an older
// peer's, and then no offer is agreed.
TEST(PeerLinkTicket, KeyedHandshakeCannotLoseItsOffersOrComeFromAnother) {
  Json::Value offers;
  offers["cipher"] = "aes-256-gcm";
  Json::Value message = Connection();
  message["symmetric_key"] = "MDEyMzQ1Njc4OWFiY2RlZg==";
  // Both tickets come from one command and so share one key; `sent` is what the server would
  // receive from the client.
  const Ticket at_client = *MakeConnectionTicket("501", message, "11");
  const Ticket at_server = *MakeConnectionTicket("501", message, "22");
  const Json::Value sent = BuildHandshake(at_client, "11", offers);
  ASSERT_TRUE(sent.isMember("mac"));
  ASSERT_TRUE(HandshakeMatches(at_server, sent));
  Json::Value other_key = message;
  other_key["symmetric_key"] = "ZmVkY2JhOTg3NjU0MzIxMA==";

  // The two results are separate: `authentic` is the verdict of HandshakeAuthentic,
  // `cipher_agreed` that of AgreeOffers, which looks at no "mac". Rows with false and true show
  // that matching offers do not prove the sender, so a caller needs the first verdict before it
  // relies on the second.
  const struct {
    const char* name;
    std::function<Json::Value()> received;
    bool authentic;
    bool cipher_agreed;
  } cases[] = {
      {"as sent", [&] { return sent; }, true, true},
      {"offer stripped", [&] { Json::Value h = sent; h.removeMember("cipher"); return h; }, false, false},
      {"offer changed", [&] { Json::Value h = sent; h["cipher"] = "rc4"; return h; }, false, false},
      {"mac stripped", [&] { Json::Value h = sent; h.removeMember("mac"); return h; }, false, true},
      {"both stripped: an older peer", [&] { Json::Value h = sent; h.removeMember("mac"); h.removeMember("cipher"); return h; },
       true, false},
      {"signed with another key", [&] { return BuildHandshake(*MakeConnectionTicket("501", other_key, "11"), "11", offers); },
       false, true},
      {"the server's own handshake sent back", [&] { return BuildHandshake(at_server, "22", offers); }, false, true},
  };
  // With the offer stripped, the "mac" left behind still announces something, so it is checked and
  // fails. The server's own handshake has a "mac" made with the right key, but its "nid" is 22
  // while the server's ticket expects peer 11.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json::Value received = c.received();
    EXPECT_EQ(c.authentic, HandshakeAuthentic(at_server, received, offers));
    Json::Value parameters = at_server.request;
    AgreeOffers(offers, received, parameters);
    EXPECT_EQ(c.cipher_agreed, parameters.isMember("cipher"));
  }
  // Without a key, or without offers of its own, a node checks no mac.
  const Ticket unkeyed = *MakeConnectionTicket("501", Connection(), "22");
  // A wrong "mac" on purpose: it would be refused if it were looked at, so the two passes below
  // show that no check took place.
  Json::Value forged = sent;
  forged["mac"] = "00";
  EXPECT_TRUE(HandshakeAuthentic(unkeyed, forged, offers));
  EXPECT_TRUE(HandshakeAuthentic(at_server, forged, Json::Value(Json::objectValue)));
  EXPECT_FALSE(BuildHandshake(unkeyed, "22", offers).isMember("mac"));
}

}  // namespace
}  // namespace tarvo::PeerLink
