/*
 * Checks the body encodings from single CBOR items up to whole frames. Values are built with
 * Object, turned into bytes by Encode and, for ZBOR, compressed by Deflate, then decoded and
 * compared either as values or by encoding them again. Refusals are checked by their DecodeFault
 * and, where the text is fixed, by the error too. Some state outlives a single call: kept names
 * last for the process, inflate state for the thread, and the log capture must be cleared before
 * use. The test that fills the kept names leaves them full, so it relies on having a process of
 * its own.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <thread>

#include "common/JSON/Codec.h"
#include "common/JSON/Converters.h"
#include "common/JSON/Frame.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/KeptNames.h"
#include "common/JSON/testing/Deflate.h"
#include "testing/LogCapture.h"

namespace tarvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Starts from an empty buffer, so the result is the encoding alone. Tests also use it to compare
// values: members are written in name order and a non-negative integer gives the same bytes
// whether it is held signed or unsigned.
Bytes Encode(const Json::Value& value) {
  Bytes bytes;
  CborEncoder(value, bytes);
  return bytes;
}

// Names are C strings, so one holding a zero byte cannot be built here. A name listed twice keeps
// its later value, and the order of the list is lost because the value sorts its members.
Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value object(Json::objectValue);
  for (const auto& [name, value] : members) object[name] = value;
  return object;
}

using JSON::Testing::Deflate;

// `depth` arrays inside each other around a 0.
Bytes NestedArrays(int depth) {
  // 0x81 is the head of an array with one element (4 << 5 | 1), so each byte opens one more level:
  // depth 2 gives 81 81 00, which is [[0]].
  Bytes bytes(static_cast<size_t>(depth), 0x81);
  bytes.push_back(0x00);
  return bytes;
}

// The numbers sit on both sides of the points where a head changes width. 23 still fits in the
// first byte; 24 needs one byte after it, giving 0x18 0x18, where the first 0x18 marks the width
// and the second is the number. 256 needs two bytes, so the marker is 24 + 1 = 0x19. For -25 the
// argument is ~(-25) = 24, hence 0x38 0x18.
TEST(CborEncoderTest, WritesTheShortestHeadsAndOrderedMaps) {
  struct Case {
    const char* name;
    Json::Value value;
    Bytes bytes;
  } cases[] = {
      {"0", Json::Value(0), {0x00}},
      {"23", Json::Value(23), {0x17}},
      {"24", Json::Value(24), {0x18, 0x18}},
      {"255", Json::Value(255), {0x18, 0xFF}},
      {"256", Json::Value(256), {0x19, 0x01, 0x00}},
      {"65536", Json::Value(65536), {0x1A, 0x00, 0x01, 0x00, 0x00}},
      {"2^32", Json::Value(Json::Int64{1} << 32), {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"unsigned 2^64-1", Json::Value(std::numeric_limits<Json::UInt64>::max()),
       {0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"-1", Json::Value(-1), {0x20}},
      {"-24", Json::Value(-24), {0x37}},
      {"-25", Json::Value(-25), {0x38, 0x18}},
      // The complement, not a negation, so the lowest value does not overflow.
      {"INT64_MIN", Json::Value(std::numeric_limits<Json::Int64>::min()),
       {0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"1.5", Json::Value(1.5), {0xFB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      // Doubles always take nine bytes, even when they hold a whole number.
      {"1.0", Json::Value(1.0), {0xFB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"null", Json::Value(), {0xF6}},
      {"false", Json::Value(false), {0xF4}},
      {"true", Json::Value(true), {0xF5}},
      {"\"a\"", Json::Value("a"), {0x61, 0x61}},
      {"\"\"", Json::Value(""), {0x60}},
      {"string with NUL", Json::Value(std::string("a\0b", 3)), {0x63, 0x61, 0x00, 0x62}},
      {"[]", Json::Value(Json::arrayValue), {0x80}},
      {"{}", Json::Value(Json::objectValue), {0xA0}},
      {"{b:1,a:2}", Object({{"b", 1}, {"a", 2}}), {0xA2, 0x61, 0x61, 0x02, 0x61, 0x62, 0x01}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Encode(test.value), test.bytes);
  }
}

TEST(CborEncoderTest, AppendsWithoutClearing) {
  Bytes bytes = {0xAA};
  // The writer starts at the buffer's old size of 1, grows it to 256 for the first claim, and its
  // destructor cuts it back to 2. The comparison below would catch both a lost first byte and room
  // left behind.
  CborEncoder(Json::Value(1), bytes);
  EXPECT_EQ(bytes, (Bytes{0xAA, 0x01}));
}

TEST(CborEncoderTest, TextAcrossTheBuffersGrowthComesOutWhole) {
  // The encoder makes room in steps (256 bytes, then doubling) and cuts the
  // buffer to what it wrote: texts ending just before, at and after a step,
  // behind bytes the buffer already held.
  struct Case {
    // Bytes in the buffer before encoding; they shift where the text falls against a growth step.
    // With 0 held, 254 of text and its 2-byte head fill the first 256 exactly, while 255 of text
    // ends one past it. With 3 held, the text of 508 needs 514 bytes, more than the doubled 512,
    // so the needed size wins over doubling.
    size_t held;
    // Zero is a case of its own: only the head is written and no copy is made.
    size_t text_length;
  } cases[] = {{0, 253}, {0, 254}, {1, 253}, {0, 255}, {3, 508}, {255, 1}, {256, 0}, {100, 70000}};
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.held << " held, " << test.text_length << " of text");
    const std::string text(test.text_length, 't');
    Bytes bytes(test.held, 0xAA);
    CborEncoder(Json::Value(text), bytes);
    // The expected bytes are put together by hand with plain appends, without the encoder, so a
    // mistake in its growth cannot show up on both sides of the comparison.
    Bytes expected(test.held, 0xAA);
    // The text's head: major type 3 with its length in the shortest form.
    if (text.size() < 24) {
      expected.push_back(static_cast<uint8_t>(0x60 | text.size()));
    } else if (text.size() <= 0xFF) {
      expected.insert(expected.end(), {0x78, static_cast<uint8_t>(text.size())});
    } else if (text.size() <= 0xFFFF) {
      expected.insert(expected.end(), {0x79, static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())});
    } else {
      expected.insert(expected.end(), {0x7A, 0, static_cast<uint8_t>(text.size() >> 16),
                                       static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())});
    }
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(bytes, expected);
  }
}

TEST(CborDecoderTest, MemberNamesOfEveryKindComeBackExactly) {
  // Short names are kept once for the process and shared by the members
  // that bear them; long ones and those holding a zero byte are copied.
  const std::string names[] = {"", "k", std::string(JSON::KeptNames::kMaxLength, 'n'),
                               std::string(JSON::KeptNames::kMaxLength + 1, 'l'), std::string("a\0b", 3),
                               std::string("\0", 1)};
  // The six names must stay six members. The empty name and the one holding a single zero byte
  // differ only in length, so anything that treats names as C strings would merge them.
  Json::Value object(Json::objectValue);
  for (size_t index = 0; index < std::size(names); ++index) {
    object[names[index]] = static_cast<Json::UInt>(index);
  }
  const Bytes bytes = Encode(object);
  Json::Value decoded;
  std::string error;
  ASSERT_TRUE(CborDecoder(bytes.data(), bytes.size(), decoded, error)) << error;
  ASSERT_EQ(decoded.size(), std::size(names));
  for (size_t index = 0; index < std::size(names); ++index) {
    SCOPED_TRACE(index);
    // Looks the name up by its begin and end pointers, because a lookup by C string would stop at
    // the zero byte and take "a\0b" for "a".
    const Json::Value* member = decoded.find(names[index].data(), names[index].data() + names[index].size());
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->asUInt(), index);
  }
  EXPECT_EQ(Encode(decoded), bytes);
}

TEST(CborDecoderTest, DecodedNamesOutliveTheDecodingThread) {
  // Members point at kept names: the names must not go with the thread
  // whose decoding kept them, nor with the body's bytes.
  Json::Value decoded;
  {
    Bytes bytes = Encode(Object({{"outliving", 1}, {"names", Object({{"inner", "x"}})}}));
    // The thread writes decoded and reads bytes through references, so both must outlive it, and
    // decoded may be read here only after the join.
    std::thread decoder([&] {
      std::string error;
      EXPECT_TRUE(CborDecoder(bytes.data(), bytes.size(), decoded, error)) << error;
    });
    decoder.join();
    // Wiping the bytes before they are freed makes a name that still pointed into the body show up
    // as zeros. Freed memory might go on holding the old text and hide the mistake.
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  // The copy has to stand by itself: the value it was made from is dropped before anything is
  // compared.
  const Json::Value copy = decoded;
  decoded = Json::Value();
  // 1u and not 1, because the decoder gives non-negative integers as unsigned and values of
  // different types never compare equal.
  EXPECT_EQ(copy, Object({{"outliving", 1u}, {"names", Object({{"inner", "x"}})}}));
  EXPECT_EQ(copy.getMemberNames(), (std::vector<std::string>{"names", "outliving"}));
}

TEST(CborDecoderTest, NamesPastTheKeptCountAreCopied) {
  // Fills what is kept (other tests run in processes of their own), then
  // decodes names never seen: they come back whole all the same.
  size_t kept = 0;
  // Tries one name more than kMaxNames, so the loop ends on a refusal if the bound holds. If it
  // did not, kept would reach kMaxNames + 1 and the assertion below would fail.
  for (size_t index = 0; index <= JSON::KeptNames::kMaxNames; ++index) {
    if (!JSON::KeptNames::Keep("fill " + std::to_string(index))) break;
    ++kept;
  }
  ASSERT_LE(kept, JSON::KeptNames::kMaxNames);
  EXPECT_EQ(JSON::KeptNames::Keep("never seen before"), nullptr);
  EXPECT_NE(JSON::KeptNames::Keep("fill 0"), nullptr) << "a kept name stays kept";
  // One name that is refused and one already kept, in the same object, so a single decode takes
  // both the copying and the sharing path.
  const Json::Value object = Object({{"never seen before", 1}, {"fill 0", 2}});
  const Bytes bytes = Encode(object);
  Json::Value decoded;
  std::string error;
  ASSERT_TRUE(CborDecoder(bytes.data(), bytes.size(), decoded, error)) << error;
  EXPECT_EQ(Encode(decoded), bytes);
}

TEST(CborDecoderTest, DecodesEveryType) {
  struct Case {
    const char* name;
    Bytes bytes;
    Json::Value value;
    // Stated beside the value so that the signedness is spelled out: 0x01 must come back as
    // uintValue although the number 1 would fit a signed value as well.
    Json::ValueType type;
  } cases[] = {
      {"unsigned", {0x01}, Json::Value(1u), Json::uintValue},
      {"negative", {0x20}, Json::Value(-1), Json::intValue},
      {"-1 - 2^31", {0x3A, 0x80, 0x00, 0x00, 0x00}, Json::Value(Json::Int64{-1} - (Json::Int64{1} << 31)),
       Json::intValue},
      {"-2^31", {0x3A, 0x7F, 0xFF, 0xFF, 0xFF}, Json::Value(-(Json::Int64{1} << 31)), Json::intValue},
      {"INT64_MIN", {0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       Json::Value(std::numeric_limits<Json::Int64>::min()), Json::intValue},
      {"double", {0xFB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, Json::Value(1.5), Json::realValue},
      {"text", {0x62, 0x68, 0x69}, Json::Value("hi"), Json::stringValue},
      {"array", {0x82, 0xF5, 0xF6}, [] {
         Json::Value array(Json::arrayValue);
         array.append(true);
         array.append(Json::Value());
         return array;
       }(),
       Json::arrayValue},
      // A name that comes again keeps the later value.
      {"repeated key", {0xA2, 0x61, 0x6B, 0x01, 0x61, 0x6B, 0x02}, Object({{"k", 2u}}), Json::objectValue},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The value and the fault both start out wrong, so a decode that returns true without setting
    // them fails the checks below.
    Json::Value value = "wrong";
    std::string error;
    DecodeFault fault = DecodeFault::kOverLimit;
    ASSERT_TRUE(CborDecoder(test.bytes.data(), test.bytes.size(), value, error, &fault)) << error;
    EXPECT_EQ(fault, DecodeFault::kNone);
    EXPECT_EQ(value.type(), test.type);
    EXPECT_EQ(value, test.value);
  }
}

TEST(CborDecoderTest, RoundTripsAMessage) {
  Json::Value message = Object({{"cmd", "login"}, {"tag", "x0"}, {"ping", 30}, {"ratio", -0.25}});
  // The member does not exist yet: indexing creates it as null and the first append turns it into
  // an array.
  message["nodes"].append(Object({{"id", 7u}, {"name", "büro"}, {"online", true}}));
  message["nodes"].append(Json::Value());
  const Bytes bytes = Encode(message);
  Json::Value decoded;
  std::string error;
  ASSERT_TRUE(CborDecoder(bytes.data(), bytes.size(), decoded, error));
  // Non-negative integers come back unsigned, so compare the encodings.
  EXPECT_EQ(Encode(decoded), bytes);
  EXPECT_EQ(decoded["nodes"][0]["name"], "büro");
  // -0.25 is a power of two and so exact in a double, which makes plain equality right here.
  EXPECT_EQ(decoded["ratio"].asDouble(), -0.25);
}

// Each body breaks one rule, and the exact error text shows that it was refused for that rule and
// not by chance for another. For example 0x19 promises a two-byte argument but only one byte
// follows, and 0x62 promises two bytes of text but only one is there.
TEST(CborDecoderTest, RefusesHostileAndBrokenBodies) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
    DecodeFault fault;
  } cases[] = {
      {"empty", {}, "incomplete data", DecodeFault::kMalformed},
      {"extra bytes", {0x01, 0x02}, "extra bytes after data", DecodeFault::kMalformed},
      {"short text", {0x62, 0x61}, "incomplete data", DecodeFault::kMalformed},
      {"short argument", {0x19, 0x01}, "incomplete data", DecodeFault::kMalformed},
      {"integer key", {0xA1, 0x01, 0x02}, "object key should be string", DecodeFault::kMalformed},
      {"indefinite array", {0x9F}, "unexpected additional info", DecodeFault::kMalformed},
      {"half float", {0xF9, 0x3C, 0x00}, "unsupported type", DecodeFault::kMalformed},
      {"byte string", {0x41, 0x00}, "unsupported type", DecodeFault::kMalformed},
      {"tag", {0xC1, 0x00}, "unsupported type", DecodeFault::kMalformed},
      {"break", {0xFF}, "unsupported type", DecodeFault::kMalformed},
      // A length near 2^64 must not wrap around the bytes-left test.
      {"huge text length", {0x7B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x61}, "incomplete data",
       DecodeFault::kMalformed},
      // A count that the body cannot hold is refused before anything is built.
      {"huge array count", {0x9B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, "incomplete data",
       DecodeFault::kMalformed},
      {"huge map count", {0xBA, 0xFF, 0xFF, 0xFF, 0xFF, 0x61, 0x61}, "incomplete data", DecodeFault::kMalformed},
      // -1 - 2^63 has no 64-bit signed value.
      {"negative out of range", {0x3B, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "negative integer out of range", DecodeFault::kMalformed},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json::Value value;
    std::string error;
    // Starts as kNone, so a refusal that forgets to report its kind is noticed.
    DecodeFault fault = DecodeFault::kNone;
    EXPECT_FALSE(CborDecoder(test.bytes.data(), test.bytes.size(), value, error, &fault));
    EXPECT_EQ(error, test.error);
    EXPECT_EQ(fault, test.fault);
  }
}

TEST(CborDecoderTest, BoundsNestingAndItemCount) {
  Json::Value value;
  std::string error;
  DecodeFault fault = DecodeFault::kNone;

  // The limit itself must still decode: kMaxDepth arrays around a number, the number not being a
  // level of its own.
  const Bytes deepest_allowed = NestedArrays(Limits::kMaxDepth);
  EXPECT_TRUE(CborDecoder(deepest_allowed.data(), deepest_allowed.size(), value, error, &fault)) << error;

  // Far deeper than any stack would take if the decoder recursed blindly.
  const Bytes too_deep = NestedArrays(1'000'000);
  EXPECT_FALSE(CborDecoder(too_deep.data(), too_deep.size(), value, error, &fault));
  EXPECT_EQ(error, "nesting too deep");
  EXPECT_EQ(fault, DecodeFault::kOverLimit);

  // An array of kMaxItems + 1 nulls: every element is there, but too many.
  Bytes many = {0x9A};
  // 1048577, written below with the highest byte first as 00 10 00 01 after the head 0x9A, which
  // announces a four-byte count.
  const uint32_t count = static_cast<uint32_t>(Limits::kMaxItems + 1);
  for (int shift = 24; shift >= 0; shift -= 8) many.push_back(static_cast<uint8_t>(count >> shift));
  // Adds one null byte per element, so the count is honest and the refusal cannot come from
  // missing data. The body is 1048582 bytes long, for which MaxItemsFor allows 1048582 * 16 / 96 =
  // 174763 items, so the count is above that bound as well as above kMaxItems.
  many.resize(many.size() + count, 0xF6);
  EXPECT_FALSE(CborDecoder(many.data(), many.size(), value, error, &fault));
  EXPECT_EQ(error, "too many items");
  EXPECT_EQ(fault, DecodeFault::kOverLimit);
}

TEST(ZborDecoderTest, InflatesAndDecodes) {
  Json::Value message = Object({{"cmd", "list"}, {"text", std::string(10000, 'z')}});
  const Bytes compressed = Deflate(Encode(message));
  Json::Value value;
  std::string error;
  ASSERT_TRUE(ZborDecoder(compressed.data(), compressed.size(), value, error)) << error;
  // The values can be compared directly because the message holds only text; an integer would come
  // back with the other signedness.
  EXPECT_EQ(value, message);
}

// The thread's inflate state and buffer serve the next body after each
// refusal: a good body decodes right after every broken one.
TEST(ZborDecoderTest, RefusesBrokenStreamsAndBombs) {
  const Json::Value message = Object({{"text", std::string(5000, 'q')}});
  const Bytes stream = Deflate(Encode(message));
  // Half a stream starts out valid and then stops before its end, so the fault can be found only
  // after inflating has begun.
  const Bytes truncated(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
  const Bytes not_zlib = {0x01, 0x02, 0x03, 0x04};
  // Inflates to one byte more than a body may have.
  const Bytes bomb = Deflate(Bytes(Limits::kMaxInflatedLength + 1, 0));
  // The zlib stream itself is whole. It is the inflated content, the two CBOR items 1 and 2, that
  // must be refused, since a body is exactly one item.
  const Bytes trailing_garbage = Deflate({0x01, 0x02});

  struct Case {
    const char* name;
    // Refers to the bodies above without copying them, so they must be declared before the table
    // and outlive it.
    const Bytes& bytes;
    DecodeFault fault;
  } cases[] = {
      {"truncated", truncated, DecodeFault::kMalformed},
      {"not zlib", not_zlib, DecodeFault::kMalformed},
      {"bomb", bomb, DecodeFault::kOverLimit},
      {"inflates to two items", trailing_garbage, DecodeFault::kMalformed},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json::Value value;
    std::string error = "unset";
    DecodeFault fault = DecodeFault::kNone;
    EXPECT_FALSE(ZborDecoder(test.bytes.data(), test.bytes.size(), value, error, &fault));
    EXPECT_EQ(fault, test.fault);
    Json::Value good;
    ASSERT_TRUE(ZborDecoder(stream.data(), stream.size(), good, error)) << error;
    EXPECT_EQ(good, message);
  }
}

TEST(ZborDecoderTest, AcceptsABodyExactlyAtTheLimit) {
  // A text item whose encoding is exactly kMaxInflatedLength bytes long.
  const size_t text_length = Limits::kMaxInflatedLength - 5;
  Bytes plain = {0x7A};
  for (int shift = 24; shift >= 0; shift -= 8) plain.push_back(static_cast<uint8_t>(text_length >> shift));
  // Resizes to the total and not by the text's length: the five head bytes are already there, and
  // the rest is filled up with text.
  plain.resize(Limits::kMaxInflatedLength, 'x');
  const Bytes compressed = Deflate(plain);
  Json::Value value;
  std::string error;
  ASSERT_TRUE(ZborDecoder(compressed.data(), compressed.size(), value, error)) << error;
  EXPECT_EQ(value.asString().size(), text_length);
}

std::string RepeatText(const std::string& part, size_t times) {
  std::string text;
  text.reserve(part.size() * times);
  for (size_t index = 0; index < times; ++index) text += part;
  return text;
}

// The item bound follows from the text's length. "many small items" has 400003 bytes, which allows
// 400003 * 16 / 96 = 66667 items, and holds 200001. "items in a long text" has 440006 bytes, which
// allows 73334, and holds only 20002. The string of separators allows 100000 items but has 200000
// commas in it, so a count that looked inside strings would refuse it.
TEST(JsonDecoderTest, ParsesTextAndBoundsNestingAndItems) {
  struct Case {
    const char* name;
    std::string text;
    bool decoded;
    DecodeFault fault;
  } cases[] = {
      {"empty object", "{}", true, DecodeFault::kNone},
      {"object", "{\"cmd\":\"hello\",\"ping\":10}", true, DecodeFault::kNone},
      {"empty", "", false, DecodeFault::kMalformed},
      {"garbage", "{\"a\":", false, DecodeFault::kMalformed},
      {"too deep", std::string(10000, '['), false, DecodeFault::kOverLimit},
      // two bytes per element would decode to about fifty times the text
      {"many small items", "[" + RepeatText("0,", 200000) + "0]", false, DecodeFault::kOverLimit},
      {"items in a long text", "[\"" + RepeatText("x", 400000) + "\"," + RepeatText("0,", 20000) + "0]", true,
       DecodeFault::kNone},
      // commas and brackets inside strings and comments are no items
      {"separators in a string", "[\"" + RepeatText(",[{", 200000) + "\"]", true, DecodeFault::kNone},
      {"separators in comments", "/*" + RepeatText(",[", 200000) + "*/ // ,,,\n[1]", true, DecodeFault::kNone},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json::Value value;
    std::string error;
    // Starts as kOverLimit, so the cases that decode show that success resets the fault to kNone.
    DecodeFault fault = DecodeFault::kOverLimit;
    const auto* data = reinterpret_cast<const uint8_t*>(test.text.data());
    EXPECT_EQ(JsonDecoder(data, test.text.size(), value, error, &fault), test.decoded);
    EXPECT_EQ(fault, test.fault);
    if (!test.decoded) {
      EXPECT_EQ(error, "JSON parsing error");
    }
  }
}

TEST(ConverterTest, SelectsByTypeAndLogsFailures) {
  auto& capture = velmora::test::LogCapture::Get();
  // The capture is shared, so messages left from earlier could otherwise satisfy the checks below.
  capture.Clear();
  const Bytes cbor = {0xA1, 0x61, 0x61, 0x01};
  EXPECT_EQ(SelectConverter(3).parse(cbor.data(), cbor.size()), Object({{"a", 1u}}));
  // Both calls must give the same object: converters are shared, not made anew for each body.
  EXPECT_EQ(&SelectConverter(4), &SelectConverter(4));
  // The cast gives null for any other converter, so this checks the class chosen. Type bytes
  // without a converter of their own, 0, 255 and 7 in this test, go to JSON text.
  EXPECT_NE(dynamic_cast<const JsonConverter*>(&SelectConverter(0)), nullptr);
  EXPECT_NE(dynamic_cast<const JsonConverter*>(&SelectConverter(255)), nullptr);

  const Bytes broken = {0x62, 0x61};
  // A failed parse gives a null value, which is also what a body holding null gives. With this
  // form of parse only the log tells them apart; the form that takes a fault reports it to the
  // caller.
  EXPECT_TRUE(SelectConverter(3).parse(broken.data(), broken.size()).isNull());
  EXPECT_TRUE(capture.Contains("CborConverter::parse", "CborDecoder failed: incomplete data"));
  EXPECT_TRUE(SelectConverter(4).parse(broken.data(), broken.size()).isNull());
  // Only the fixed part of the message is looked for, because what follows is zlib's own text and
  // may be empty.
  EXPECT_TRUE(capture.Contains("ZborConverter::parse", "ZborDecoder failed: "));
  // A null pointer with length 0 is an empty body, and must be reported like other bad text.
  EXPECT_TRUE(SelectConverter(7).parse(nullptr, 0).isNull());
  EXPECT_TRUE(capture.Contains("JsonConverter::parse", "JsonDecoder failed: JSON parsing error"));
}

TEST(ConverterTest, ValueBytesAreWhatTheEstimateGivesInEveryEncoding) {
  // The receive side paces its reading by what decoded bodies hold; the
  // decoders count it on their way, and must count what the walk over the
  // decoded value would.
  Json::Value nested = Object({{"cmd", "inf_nod"}, {"tag", ""}, {"ratio", -0.5}, {"none", Json::Value()}});
  for (int index = 0; index < 40; ++index) {
    nested["devices"].append(Object({{"id", "USB/VID_" + std::to_string(index)}, {"port", index}, {"on", true}}));
  }
  // Each index creates the missing object on the way, which gives objects nested in objects with
  // an empty array at the bottom.
  nested["deep"]["er"]["still"] = Json::Value(Json::arrayValue);
  Json::Value long_texts(Json::objectValue);
  // The shortest possible member, with neither name nor text, next to one with a long name and a
  // long text: the count must take in the bytes of names as well as those of texts.
  long_texts[""] = "";
  long_texts[std::string(40, 'n')] = std::string(3000, 'v');
  const Json::Value values[] = {Json::Value(), Json::Value(7), Json::Value("text"), Json::Value(Json::objectValue),
                                long_texts, nested};
  for (const Json::Value& value : values) {
    SCOPED_TRACE(value.toStyledString());
    // Taken from the value before encoding, whose small numbers are signed. The decoders count
    // unsigned ones, so the estimate must not depend on signedness.
    const size_t expected = JSON::ApproximateBytes(value);
    const Bytes cbor = Encode(value);
    const Bytes zbor = Deflate(cbor);
    // The styled text carries line breaks and indentation, which must not enter the count.
    const std::string text = value.toStyledString();
    // The three bodies point into cbor, zbor and text, which live until the end of this round of
    // the outer loop.
    const struct {
      uint8_t type;
      const uint8_t* data;
      size_t length;
    } bodies[] = {{kPayloadCbor, cbor.data(), cbor.size()},
                  {kPayloadZbor, zbor.data(), zbor.size()},
                  {0, reinterpret_cast<const uint8_t*>(text.data()), text.size()}};
    for (const auto& body : bodies) {
      SCOPED_TRACE(static_cast<int>(body.type));
      DecodeFault fault = DecodeFault::kMalformed;
      size_t value_bytes = 0;
      // Non-negative integers come back unsigned, so compare the encodings.
      EXPECT_EQ(Encode(SelectConverter(body.type).parse(body.data, body.length, fault, value_bytes)), cbor);
      EXPECT_EQ(fault, DecodeFault::kNone);
      EXPECT_EQ(value_bytes, expected);
    }
  }
}

TEST(FrameTest, CompressesOnlyBodiesAbove2048Bytes) {
  // {"s": text}: one byte of map head, two of key, three of text head.
  const auto packet_with_body = [](size_t body_length) { return Object({{"s", std::string(body_length - 6, 'x')}}); };
  struct Case {
    size_t body_length;
    uint8_t type;
  } cases[] = {{2047, 3}, {2048, 3}, {2049, 4}, {60000, 4}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body_length);
    const Json::Value packet = packet_with_body(test.body_length);
    // Confirms that sum before the threshold is tested; were it off by one, the cases at 2048 and
    // 2049 would prove nothing.
    ASSERT_EQ(Encode(packet).size(), test.body_length);
    const Bytes frame = JSON::Frame::Build(packet);
    ASSERT_GE(frame.size(), JSON::Frame::kHeadSize);
    // The length field does not count its own four bytes, only the type byte and the body. A plain
    // body of 2047 bytes makes a frame of 2052 with 2048 in the field.
    EXPECT_EQ(JSON::Frame::ReadLength(frame.data()), frame.size() - 4);
    EXPECT_EQ(frame[4], test.type);
    // The type byte is at offset 4 and the body starts at 5, so the body is five bytes shorter
    // than the frame.
    const Json::Value decoded = SelectConverter(frame[4]).parse(frame.data() + 5, frame.size() - 5);
    EXPECT_EQ(decoded, packet);
  }
}

TEST(FrameTest, BodiesAroundBufferEdgesComeBackWhole) {
  // Plain and compressed frames of texts that compress well and of texts
  // that do not, ending around the encoder's growth steps, the compression
  // threshold and the inflater's first room (twice the compressed length)
  // and its threefold growth.
  const auto random_text = [](size_t length) {
    std::string text(length, '\0');
    // A fixed seed gives the same text on each run, so a failure can be repeated. It must not be
    // zero: the shifts and exclusive-ors below would then yield zero forever, and the text would
    // compress well after all.
    uint32_t seed = 2463534242u;
    for (char& byte : text) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      // Keeps the lowest eight bits, so the text may hold zero bytes and broken UTF-8. CBOR text
      // is copied by length and carries them unchanged.
      byte = static_cast<char>(seed);
    }
    return text;
  };
  const size_t lengths[] = {250, 256, 2042, 2043, 2044, 65530, 65536, 196608, 1u << 20};
  for (const bool compressible : {true, false}) {
    for (const size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << length << (compressible ? " compressible" : " incompressible"));
      const Json::Value packet =
          Object({{"s", compressible ? std::string(length, 'x') : random_text(length)}, {"tag", "t"}});
      const Bytes frame = JSON::Frame::Build(packet);
      ASSERT_GE(frame.size(), JSON::Frame::kHeadSize);
      EXPECT_EQ(JSON::Frame::ReadLength(frame.data()), frame.size() - 4);
      // The type depends on the encoded size alone: a body above the threshold is sent as ZBOR
      // even when its text does not compress.
      EXPECT_EQ(frame[4], Encode(packet).size() > JSON::Frame::kCompressAbove ? 4 : 3);
      DecodeFault fault = DecodeFault::kMalformed;
      // The packet holds only texts, so it equals the decoded value directly, without encoding
      // both again.
      EXPECT_EQ(SelectConverter(frame[4]).parse(frame.data() + 5, frame.size() - 5, fault), packet);
      EXPECT_EQ(fault, DecodeFault::kNone);
    }
  }
}

}  // namespace
}  // namespace tarvo
