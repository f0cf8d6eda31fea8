#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The frame of a framed message connection: N (32-bit little-endian), then a
// type byte and a body of N - 1 bytes. No I/O here.
namespace tarvo::JSON::Frame {

constexpr size_t kLengthSize = 4;
constexpr size_t kHeadSize = 5;  // the length and the type byte
// Bodies longer than this go out compressed.
constexpr size_t kCompressAbove = 2048;

// One complete frame for `packet`: CBOR, or zlib-compressed CBOR when the
// body is over kCompressAbove bytes and compression works (even when that is
// not smaller). The length field is filled in.
std::vector<uint8_t> Build(const Json::Value& packet);

uint32_t ReadLength(const uint8_t* bytes);
void WriteLength(uint32_t length, uint8_t* bytes);

}  // namespace tarvo::JSON::Frame
