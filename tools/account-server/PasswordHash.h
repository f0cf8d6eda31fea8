#pragma once

#include <string>

// Passwords are kept only as salted PBKDF2-HMAC-SHA256 digests in one text:
// "pbkdf2-sha256$<iterations>$<salt, Base64>$<digest, Base64>". Any thread.
namespace tarvo::AccountServer::PasswordHash {

// The stored form of `password` with a fresh random salt; empty on failure.
std::string Make(const std::string& password);
// True when `password` gives `stored`; false for a malformed `stored` too.
// Compares in constant time.
bool Verify(const std::string& password, const std::string& stored);

}  // namespace tarvo::AccountServer::PasswordHash
