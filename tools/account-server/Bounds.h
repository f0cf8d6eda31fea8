#pragma once

#include <cstddef>

// What the server keeps of a node's reports at most. Frames themselves are
// bounded by the framed connection (length, inflated size, nesting); these
// bound what one node can make the model hold and send on to others.
namespace tarvo::AccountServer::Bounds {

constexpr size_t kMaxText = 1024;           // names, ids, hids, e-mails, addresses
constexpr size_t kMaxDevices = 1024;        // devices of one node
constexpr size_t kMaxDeviceInfo = 64 << 10;  // one device's "info" as compact JSON
constexpr size_t kMaxAddresses = 64;        // "addr" keys of one node
constexpr size_t kMaxDirect = 4096;         // "direct" reports of one node
constexpr size_t kMaxSupported = 64;        // "supported" features
constexpr size_t kMaxRequest = 16 << 10;    // a certificate request

}  // namespace tarvo::AccountServer::Bounds
