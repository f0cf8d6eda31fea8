#pragma once

#include <string>

#include "common/Net/https/HTTPS.h"

// The form of a signed request to the account server: fields, "timestamp"
// (GetTimestampString), then "token" (SignRequestParams, last), then the
// request text.
namespace tarvo::Net {

// The registry value that holds the 8-character signing key the account
// server shares; its default is the key the build was given.
inline constexpr char kRequestSigningKeyValue[] = "request_signing_key";

// Seconds since 1970-01-01 00:00:00 UTC, in decimal, unpadded.
std::string GetTimestampString();

// Adds "token": the lower-case hex MD5 of every value in key order, joined
// with nothing, followed by the signing key. An existing "token" stays (and
// is hashed with the rest); nothing is added when the digest fails.
void SignRequestParams(HTTPS::Fields& fields);

// Overwrites every value (passwords, tokens) with zeros before it is freed,
// then empties the form.
void WipeFields(HTTPS::Fields& fields);
// The same for one text.
void WipeText(std::string& text);

// application/x-www-form-urlencoded, byte by byte: a blank becomes "+",
// letters, digits and "_.-" stay, every other byte becomes "%XX".
std::string UrlEncodeForm(const std::string& text);

// The whole POST: header lines, the encoded fields joined with "&", and one
// CR LF after the body that Content-Length does not count.
// The GET request of `path`, which closes the connection after the reply.
std::string BuildGetRequest(const std::string& host, const std::string& path, const std::string& user_agent);
std::string BuildPostRequest(const std::string& host, const std::string& path, const HTTPS::Fields& fields,
                             const std::string& user_agent);

}  // namespace tarvo::Net
