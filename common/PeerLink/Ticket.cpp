/*
 * Builds tickets from the server's messages and makes and checks the handshakes that refer to
 * them. MakeChannelTicket and MakeConnectionTicket keep the whole message as the ticket's request;
 * BuildHandshake later copies members from it, and HandshakeMatches compares the same members with
 * what the peer sent. For connections with offers, HandshakeMac ties the handshake to the shared
 * key, and AgreeOffers then writes the outcome into the request. Values are mostly compared as
 * text through MemberText, so a number and its decimal string are equal.
 */
#include "common/PeerLink/Ticket.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstring>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Tools.h"

namespace tarvo::PeerLink {
namespace {

bool ReadBool(const Json::Value& object, const char* key) {
  const Json::Value& member = object.isObject() ? object[key] : Json::Value::null;
  if (member.isBool()) return member.asBool();
  // A number counts when it is not zero, whatever its range: an unsigned
  // one beyond the signed range would throw if read as signed.
  if (member.isInt64()) return member.asInt64() != 0;
  return member.isUInt64() && member.asUInt64() != 0;
}

constexpr const char* kMacMember = "mac";

// HMAC-SHA256 under the connection's key of the handshake's compact text
// without its "mac", in hexadecimal; empty when the key is not Base64.
std::string HandshakeMac(const std::string& key_text, const Json::Value& handshake) {
  Core::Tools::Bytes key;
  if (key_text.empty() || !Core::Tools::Base64Decode(key_text, key) || key.empty()) return {};
  Json::Value covered = handshake;
  // The sender computes the mac before adding it and the receiver after getting it, so it is taken
  // out here to give both the same text.
  covered.removeMember(kMacMember);
  const std::string text = Core::JsonText::WriteCompact(covered);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
            text.size(), digest, &length)) {
    return {};
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

bool MakesOffers(const Json::Value& offers) { return offers.isObject() && !offers.empty(); }

}  // namespace

// Brings a certificate serial into one spelling so that serials can be compared as strings: "0a1f"
// and "A1F" give the same result. Empty text, more than 128 characters or any character that is
// not a hexadecimal digit gives nullopt.
std::optional<std::string> CanonicalSerial(const std::string& text) {
  if (text.empty() || text.size() > 128) return std::nullopt;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  BIGNUM* number = nullptr;
  // BN_hex2bn returns how many digits it used; anything short of the whole text is refused.
  // BN_free accepts the null left by an early failure.
  if (BN_hex2bn(&number, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(number);
    return std::nullopt;
  }
  char* hex = BN_bn2hex(number);
  std::string canonical = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(number);
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

// A missing member, a boolean or an object gives the same empty string as an empty text, so
// callers cannot tell these apart. Whole numbers become decimal text: 7 and "7" both give "7".
std::string MemberText(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  const Json::Value& member = object[key];
  if (member.isString()) return member.asString();
  if (member.isIntegral()) return member.isUInt64() ? std::to_string(member.asUInt64()) : std::to_string(member.asInt64());
  return {};
}

Ticket MakeChannelTicket(const std::string& id, const Json::Value& message) {
  Ticket ticket;
  ticket.is_channel = true;
  ticket.id = id;
  ticket.peer_node_id = MemberText(message, "peer_nid");
  ticket.serial_text = MemberText(message, "peer_crt");
  // The raw text stays in serial_text, so a serial that could not be parsed can be told from one
  // that was not given.
  ticket.expected_serial = CanonicalSerial(ticket.serial_text);
  ticket.phase = MemberText(message, "phase");
  ticket.request = message;
  return ticket;
}

std::optional<Ticket> MakeConnectionTicket(const std::string& id, const Json::Value& message,
                                           const std::string& own_node_id) {
  const std::string client = MemberText(message, "nid_client");
  const std::string server = MemberText(message, "nid_server");
  Ticket ticket;
  // The node's own id picks the peer: for own id "7", client "7" and server "9", the peer is "9".
  // An empty own id is ruled out first, since it would equal a missing nid_client. A message
  // naming this node on neither side makes no ticket.
  if (!own_node_id.empty() && own_node_id == client) {
    ticket.peer_node_id = server;
  } else if (!own_node_id.empty() && own_node_id == server) {
    ticket.peer_node_id = client;
  } else {
    return std::nullopt;
  }
  ticket.is_channel = false;
  ticket.id = id;
  ticket.serial_text = MemberText(message, "ssl_crt_other");
  ticket.expected_serial = CanonicalSerial(ticket.serial_text);
  ticket.phase = MemberText(message, "phase");
  ticket.request = message;
  return ticket;
}

// A channel's handshake carries only nid, phase and chid, and never offers or a mac. For a
// connection whose request is not an object the result is null, which SendHandshake treats as a
// failure.
Json::Value BuildHandshake(const Ticket& ticket, const std::string& own_node_id, const Json::Value& offers) {
  Json::Value handshake(Json::objectValue);
  handshake["nid"] = own_node_id;
  handshake["phase"] = ticket.phase;
  if (ticket.is_channel) {
    handshake["chid"] = ticket.id;
    return handshake;
  }
  if (!ticket.request.isObject()) return Json::Value::null;
  for (const char* key : {"cid", "devid", "nid_client", "nid_server", "zip"}) {
    handshake[key] = MemberText(ticket.request, key);
  }
  handshake["restore"] = ReadBool(ticket.request, "restore");
  if (!MakesOffers(offers)) return handshake;
  // The offers go in before the mac is computed, so that it covers them.
  for (const std::string& member : offers.getMemberNames()) handshake[member] = offers[member];
  const std::string mac = HandshakeMac(MemberText(ticket.request, "symmetric_key"), handshake);
  if (!mac.empty()) handshake[kMacMember] = mac;
  return handshake;
}

bool HandshakeAuthentic(const Ticket& ticket, const Json::Value& handshake, const Json::Value& offers) {
  if (ticket.is_channel || !MakesOffers(offers)) return true;
  const std::string key = MemberText(ticket.request, "symmetric_key");
  if (key.empty()) return true;
  bool announced = handshake.isMember(kMacMember);
  // The mac is required as soon as the handshake carries one or names any member we offer, so an
  // offer cannot be taken up without it.
  for (const std::string& member : offers.getMemberNames()) announced = announced || handshake.isMember(member);
  if (!announced) return true;
  const std::string expected = HandshakeMac(key, handshake);
  const std::string received = MemberText(handshake, kMacMember);
  // The sizes are compared first because CRYPTO_memcmp reads the full length from both buffers.
  // The nid is checked too: both sides use one key, so our own handshake sent back would have a
  // valid mac, but with our nid in it.
  return !expected.empty() && received.size() == expected.size() &&
         CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0 &&
         MemberText(handshake, "nid") == ticket.peer_node_id;
}

bool ReadHandshakeText(const uint8_t* body, size_t size, Json::Value& handshake) {
  const char* text = reinterpret_cast<const char*>(body);
  // The text ends at its first zero byte or at size, whichever comes first, so the body need not
  // be terminated. JSON that is not an object is refused, as the readers that follow look up
  // members.
  return Core::JsonText::Read(text, text + strnlen(text, size), handshake) == Core::JsonText::ReadResult::kRead &&
         handshake.isObject();
}

bool ReadHandshakeId(const Json::Value& handshake, std::string& id, bool& is_channel) {
  const std::string channel = MemberText(handshake, "chid");
  const std::string connection = MemberText(handshake, "cid");
  // Exactly one of the two ids must be present: the test is true both when neither is there and
  // when both are.
  if (channel.empty() == connection.empty()) return false;
  is_channel = !channel.empty();
  id = is_channel ? channel : connection;
  return true;
}

// Compares what both sides learned from the server. A channel is tied to its peer by nid; a
// connection by the members below, without cid, because ProcessHandshake has already found the
// ticket by it.
bool HandshakeMatches(const Ticket& ticket, const Json::Value& handshake) {
  if (MemberText(handshake, "phase") != ticket.phase) return false;
  if (ticket.is_channel) return MemberText(handshake, "nid") == ticket.peer_node_id;
  if (!ticket.request.isObject()) return false;
  for (const char* key : {"devid", "nid_client", "nid_server", "zip"}) {
    if (MemberText(handshake, key) != MemberText(ticket.request, key)) return false;
  }
  return ReadBool(handshake, "restore") == ReadBool(ticket.request, "restore");
}

void AgreeOffers(const Json::Value& offers, const Json::Value& handshake, Json::Value& parameters) {
  if (!offers.isObject() || !parameters.isObject()) return;
  for (const std::string& member : offers.getMemberNames()) {
    // Only an equal value counts as agreement. With offers x=1 and y=2 and a handshake with x=1
    // and y=3, x is set to 1 and y is removed, even if the server's message had set it.
    const bool agreed = handshake.isObject() && handshake.isMember(member) && handshake[member] == offers[member];
    if (agreed) {
      parameters[member] = offers[member];
    } else {
      parameters.removeMember(member);
    }
  }
}

}  // namespace tarvo::PeerLink
