/*
 * Answers HTTPS requests with JSON, one request per connection, and decodes form bodies for the
 * handler that decides the answer. Start gives the acceptor a callback that passes an accepted
 * socket to Serve, which sets up TLS, reads header and body within size limits and calls the
 * handler with path and fields. A request that never reaches the handler gets 400 and an empty
 * object. The object must be owned by a shared_ptr, as Create makes it, because the callback holds
 * a weak reference to it.
 */
#include "tools/account-server/HttpsService.h"

#include <openssl/ssl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>

#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/TCPAcceptor.h"
#include "common/Net/Tools.h"

namespace tarvo::AccountServer {
namespace {

constexpr int kIoTimeoutMs = 10000;

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// Turns '+' into a blank and %XX into one byte: "%21" gives 2 * 16 + 1 = 33, which is '!'. On
// failure, decoded keeps the part before the bad escape.
bool DecodeComponent(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '+') {
      decoded += ' ';
    } else if (text[index] == '%') {
      // A digit beyond the end counts as -1, so the cut escape "%4" has high 4 and low -1 and is
      // refused.
      const int high = index + 1 < text.size() ? HexValue(text[index + 1]) : -1;
      const int low = index + 2 < text.size() ? HexValue(text[index + 2]) : -1;
      if (high < 0 || low < 0) return false;
      decoded += static_cast<char>(high * 16 + low);
      index += 2;
    } else {
      decoded += text[index];
    }
  }
  return true;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Service Unavailable";
  }
}

// The value of header `name` (case-insensitive) in `header`, or empty.
std::string HeaderValue(const std::string& header, const char* name) {
  // Starting at the first line break skips the request line. The last header line has no break
  // after it, so end becomes npos and the loop stops.
  size_t start = header.find("\r\n");
  const size_t name_length = std::strlen(name);
  while (start != std::string::npos && start + 2 < header.size()) {
    start += 2;
    const size_t end = header.find("\r\n", start);
    const std::string line = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The colon must follow the name directly, or a longer header name with the same beginning
    // would match.
    if (line.size() > name_length && strncasecmp(line.c_str(), name, name_length) == 0 && line[name_length] == ':') {
      size_t value = name_length + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      return line.substr(value);
    }
    start = end;
  }
  return {};
}

bool ReadSome(::SSL* ssl, std::string& buffer) {
  char chunk[4096];
  const int count = SSL_read(ssl, chunk, sizeof chunk);
  if (count <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(count));
  return true;
}

}  // namespace

// Splits at '&' before decoding, so an escaped "%26" stays part of a value. Empty pairs are
// skipped, and a repeated key keeps its last value.
bool DecodeForm(const std::string& body, std::map<std::string, std::string>& fields) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      // Tested before the pair is decoded, so a full map refuses even a repeat of a stored key.
      if (fields.size() >= HttpsService::kMaxFields) return false;
      const size_t equals = pair.find('=');
      std::string key, value;
      // Without '=' the whole pair is the key and the value is empty.
      if (!DecodeComponent(pair.substr(0, equals), key) ||
          !DecodeComponent(equals == std::string::npos ? "" : pair.substr(equals + 1), value)) {
        return false;
      }
      fields[key] = value;
    }
    start = end + 1;
  }
  return true;
}

std::shared_ptr<HttpsService> HttpsService::Create(SSL::ContextPtr context, FormHandler handler) {
  return std::make_shared<HttpsService>(std::move(context), std::move(handler));
}

HttpsService::HttpsService(SSL::ContextPtr context, FormHandler handler)
    : context_(std::move(context)), handler_(std::move(handler)) {}

HttpsService::~HttpsService() { Stop(); }

bool HttpsService::Start(const std::string& host, int port, std::string& error) {
  acceptor_ = Net::TCPAcceptor::Create();
  // A strong pointer here would form a cycle through the acceptor and keep the service alive. Once
  // locked, the pointer holds the service until Serve returns.
  std::weak_ptr<HttpsService> weak = weak_from_this();
  const auto serve = [weak](int socket, const std::string&) {
    if (auto self = weak.lock()) {
      self->Serve(socket);
    } else {
      ::close(socket);
    }
  };
  if (!acceptor_->Launch(serve, std::to_string(port), host, true)) {
    error = "cannot listen for HTTPS on " + host + ":" + std::to_string(port);
    return false;
  }
  port_ = acceptor_->GetLocalPort();
  return true;
}

void HttpsService::Stop() {
  if (acceptor_) acceptor_->Terminate();
  port_ = 0;
}

// Owns the socket from here on and closes it on both ways out.
void HttpsService::Serve(int socket) {
  TARVO_LOGGER(logger);
  Net::Tools::SetSocketTimeouts(socket, kIoTimeoutMs);
  ::SSL* ssl = Net::CreateSSL(socket, context_.get(), true);
  if (!ssl) {
    ::close(socket);
    return;
  }
  std::string received;
  size_t header_end = std::string::npos;
  while ((header_end = received.find("\r\n\r\n")) == std::string::npos && received.size() <= kMaxHeader) {
    if (!ReadSome(ssl, received)) break;
  }
  int status = 400;
  Json::Value answer(Json::objectValue);
  // The limit is tested again because one read can add up to 4096 bytes and bring the header's end
  // in beyond it.
  if (header_end != std::string::npos && header_end <= kMaxHeader) {
    const std::string header = received.substr(0, header_end);
    const size_t first_blank = header.find(' ');
    const size_t second_blank = first_blank == std::string::npos ? first_blank : header.find(' ', first_blank + 1);
    const std::string method = header.substr(0, first_blank);
    // For "POST /nodes/add HTTP/1.1" the blanks are at 4 and 15, so the path is the 10 characters
    // from 5.
    const std::string path = second_blank == std::string::npos
                                 ? std::string()
                                 : header.substr(first_blank + 1, second_blank - first_blank - 1);
    const std::string length_text = HeaderValue(header, "Content-Length");
    char* end = nullptr;
    const unsigned long long length = std::strtoull(length_text.c_str(), &end, 10);
    // Reads may already have brought part of the body along with the header; the loop below
    // fetches the rest.
    std::string body = received.substr(header_end + 4);
    // An empty text would pass the end-of-number test, so it is refused separately; "12x" fails
    // because parsing stops at the x.
    const bool length_ok = !length_text.empty() && end && *end == '\0' && length <= kMaxBody;
    while (length_ok && body.size() < length) {
      if (!ReadSome(ssl, body)) break;
    }
    std::map<std::string, std::string> fields;
    // Bytes beyond the announced length are cut off before decoding.
    if (method == "POST" && length_ok && body.size() >= length && DecodeForm(body.substr(0, length), fields)) {
      answer = handler_(path, fields, status);
    } else if (method == "GET" && path == "/version/info") {
      answer = handler_(path, fields, status);
    }
  }
  std::string text = JSON::ToString(answer.isNull() ? Json::Value(Json::objectValue) : answer);
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                            "\r\nConnection: close\r\n\r\n" + text;
  size_t written = 0;
  while (written < reply.size()) {
    const int count = SSL_write(ssl, reply.data() + written, static_cast<int>(reply.size() - written));
    if (count <= 0) break;
    written += static_cast<size_t>(count);
  }
  if (written < reply.size()) logger.Warning("HTTPS reply to %s was cut short.", "a client");
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(socket);
  // OpenSSL keeps its error state per thread, so this follows the last SSL call of the connection.
  SSL::ReleaseThreadErrorState();
}

}  // namespace tarvo::AccountServer
