#pragma once

#include <string>

// The node identity holds the node's private key, so the user settings keep
// it only sealed with the machine's data protection, written as standard
// Base64 of exactly the sealed bytes. Stateless; any thread.
namespace tarvo::Settings {

// The stored form of a non-empty identity; false (logged) when the machine
// cannot seal it, and then the identity must not be stored at all.
bool SealIdentity(const std::string& identity, std::string& stored);

// The identity a stored text holds. A plain PEM text (from before identities
// were sealed) is taken as it is. False (logged) when the text cannot be
// opened: `identity` is then left untouched.
bool OpenIdentity(const std::string& stored, std::string& identity);

}  // namespace tarvo::Settings
