/*
 * Builds the pieces of an HTTP/1.1 exchange: the time stamp, the form's signature, its URL
 * encoding and the complete GET or POST text. Fields are signed first and encoded afterwards, so
 * the token is computed over the raw values. Separate helpers overwrite texts and forms before
 * releasing them.
 */
#include "common/Net/https/HTTPSForm.h"

#include <openssl/crypto.h>

#include <ctime>
#include <string_view>

#include "common/Core/Config/Config.h"
#include "common/Core/Tools.h"

namespace tarvo::Net {

std::string GetTimestampString() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

void WipeText(std::string& text) {
  // clear() alone would leave the bytes in the buffer, and unlike a plain memset this call is not
  // optimised away.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void WipeFields(HTTPS::Fields& fields) {
  // Map keys are const, so only the values are overwritten; the names are simply freed.
  for (auto& [name, value] : fields) WipeText(value);
  fields.clear();
}

void SignRequestParams(HTTPS::Fields& fields) {
  std::string signed_text;
  // Values are joined in key order without names or separators: {b: "2", a: "1"} gives "12", and
  // the key is appended to that.
  for (const auto& [key, value] : fields) signed_text += value;
  signed_text += Core::Config::GetUtf8CStr(kRequestSigningKeyValue, VELMORA_REQUEST_SIGNING_KEY);
  const std::string token = Core::Tools::Md5Hex(signed_text);
  // emplace does not replace an existing token, so a form should be signed once. An empty digest
  // leaves it without one.
  if (!token.empty()) fields.emplace("token", token);
}

std::string UrlEncodeForm(const std::string& text) {
  static constexpr char kKept[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const unsigned char byte : text) {
    if (byte == ' ') {
      encoded += '+';
    } else if (byte < 0x80 && byte != 0 && std::string_view(kKept).find(static_cast<char>(byte)) != std::string_view::npos) {
      encoded += static_cast<char>(byte);
    } else {
      encoded += '%';
      // The high half comes first: '@' is 0x40 and becomes "%40".
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

std::string BuildGetRequest(const std::string& host, const std::string& path, const std::string& user_agent) {
  return "GET " + path + " HTTP/1.1\r\n" +
         "Host: " + host + "\r\n" +
         "Accept: */*\r\n" +
         "User-Agent: " + user_agent + "\r\n" +
         "Connection: close\r\n\r\n";
}

std::string BuildPostRequest(const std::string& host, const std::string& path, const HTTPS::Fields& fields,
                             const std::string& user_agent) {
  std::string body;
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) body += '&';
    first = false;
    body += UrlEncodeForm(key) + "=" + UrlEncodeForm(value);
  }
  // Content-Length is the size of the encoded body and leaves out the line break sent after it:
  // a=1&b=2 counts as 7.
  return "POST " + path + " HTTP/1.1\r\n" +
         "Host: " + host + "\r\n" +
         "Accept: */*\r\n" +
         "User-Agent: " + user_agent + "\r\n" +
         "Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" +
         "Connection: close\r\n\r\n" + body + "\r\n";
}

}  // namespace tarvo::Net
