#pragma once

#include <string>

// Passwords are kept only as salted PBKDF2-HMAC-SHA256 digests in one text:
// "pbkdf2-sha256$<iterations>$<salt, hex>$<digest, hex>". Any thread.
namespace tarvo::AccountServer::PasswordHash {

// The work factor of new hashes, unless a caller asks for another.
constexpr int kDefaultIterations = 100000;
// The least work factor a caller may ask for.
constexpr int kMinIterations = 1000;

// The stored form of `password` with a fresh random salt; empty on failure.
// `iterations` below kMinIterations is raised to it.
std::string Make(const std::string& password, int iterations = kDefaultIterations);
// True when `password` gives `stored`; false for a malformed `stored` too.
// Compares in constant time.
bool Verify(const std::string& password, const std::string& stored);

}  // namespace tarvo::AccountServer::PasswordHash
