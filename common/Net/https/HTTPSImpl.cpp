/*
 * Runs one HTTPS request, a form POST or a GET, and reports its end through a result or an error
 * handler. Launch stores the handlers and starts the connection; Worker receives the socket, lets
 * Exchange do the handshake, the sending and the two reads, and then calls the handler. The
 * handshake and both reads are bounded by time-outs, and a failure in Exchange travels back as a
 * reason text. Each read hands its bytes to the waiting thread through a PendingRead that both
 * sides share.
 */
#include "common/Net/https/HTTPSImpl.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Core/Tools.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/Tools.h"
#include "common/Net/Transport.h"
#include "common/Net/https/HTTPSForm.h"
#include "common/Net/https/HTTPSReply.h"
#include "platform/crt/Errno.h"

namespace tarvo::Net {
namespace {

// One read of the reply. It is shared with the read's completion, which may
// still run after the worker stopped waiting (terminating the transport
// completes the reads still queued).
class PendingRead {
 public:
  IO::Transport::RecvCompletion Completion(const std::shared_ptr<PendingRead>& self) {
    return [self](const uint8_t* data, size_t count, int error) {
      {
        // The lock ends before the post, so the woken waiter does not run straight into it.
        std::lock_guard guard(self->lock_);
        self->status_ = error;
        self->text_.assign(reinterpret_cast<const char*>(data), count);
      }
      self->done_.Post();
    };
  }
  // The read's error number, 138 when it did not end within `timeout_ms`.
  int Wait(uint64_t timeout_ms, std::string& text) {
    // The result of the wait is not needed: status_ starts as the time-out and only the completion
    // changes it. A completion that lands between the time-out and the lock still counts.
    done_.TimedWait(timeout_ms);
    std::lock_guard guard(lock_);
    text = text_;
    return status_;
  }

 private:
  std::mutex lock_;
  int status_ = platform::crt::kETIMEDOUT;
  std::string text_;
  Core::Semaphore done_;
};

// Reads with `start` and waits for the outcome; logs a failed read.
int ReadReply(const std::function<bool(IO::Transport::RecvCompletion)>& start, uint64_t timeout_ms,
              std::string& text) {
  TARVO_LOGGER(logger);
  auto read = std::make_shared<PendingRead>();
  // A read that could not be started is not waited for; it counts as a reset connection at once.
  const int status = start(read->Completion(read)) ? read->Wait(timeout_ms, text) : platform::crt::kECONNRESET;
  if (status != 0) logger.Error("Transport failure: %d", status);
  return status;
}

std::string ReasonFor(int status) { return status == platform::crt::kETIMEDOUT ? "@timeout" : "error"; }

}  // namespace

std::shared_ptr<HTTPS> HTTPS::Create(const std::string& host, const std::string& port, const std::string& path,
                                     const Fields& fields) {
  return std::make_shared<HTTPSImpl>(host, port, path, fields);
}

std::shared_ptr<HTTPS> HTTPS::CreateGet(const std::string& host, const std::string& port, const std::string& path,
                                        uint64_t max_body) {
  auto request = std::make_shared<HTTPSImpl>(host, port, path, Fields{});
  // The bound is 1048576 bytes: a caller's limit of 2000000 comes down to that, a limit of 4 stays
  // 4. Worker's side reads these settings without a lock, so they must be set before Launch.
  request->UseGet(std::min(max_body, HTTPSImpl::kMaxBodyLength));
  return request;
}

HTTPSImpl::HTTPSImpl(const std::string& host, const std::string& port, const std::string& path, const Fields& fields,
                     HTTPSTimeouts timeouts)
    : host_(host), port_(port), path_(path), fields_(fields), timeouts_(timeouts) {}

HTTPSImpl::~HTTPSImpl() {
  TARVO_LOGGER(logger);
  Terminate();
  logger.Debug(": destroy.");
}

void HTTPSImpl::Terminate() {}

// True means only that the connection was started; a failure to connect, like the later ones,
// arrives through on_error. The handlers are stored before ConnectTo because its callback uses
// them.
bool HTTPSImpl::Launch(ResultHandler on_result, ErrorHandler on_error) {
  TARVO_LOGGER(logger);
  on_result_ = std::move(on_result);
  on_error_ = std::move(on_error);
  std::shared_ptr<TCPConnector> connector =
      std::make_shared<TCPConnectorImpl>(TCPConnector::kProxyWhenEnabled, timeouts_.connect);
  if (!connector) {
    logger.Error("Unable to create TCPConnector");
    return false;
  }
  // The callback's copy keeps the request alive, so the caller may drop its own pointer after
  // Launch. This needs an object already held by a shared_ptr, as both factories make it.
  auto self = shared_from_this();
  connector->ConnectTo(host_, port_, [self](int socket, const std::string& endpoint) { self->Worker(socket, endpoint); });
  return true;
}

void HTTPSImpl::Worker(int socket, const std::string& endpoint) {
  TARVO_LOGGER(logger);
  Core::Tools::SetThreadName("https:[" + host_ + "]:" + port_);
  Outcome outcome;
  if (socket == Tools::kNoSocket) {
    outcome.text = "Failed to connect to: " + endpoint;
  } else {
    logger.Debug("Connected to: %s", endpoint.c_str());
    outcome = Exchange(socket, endpoint);
  }
  // ok means that a whole reply came in, whatever its status: a 404 with a body goes to on_result_
  // too.
  if (outcome.ok) {
    on_result_(outcome.status, outcome.text);
  } else if (on_error_) {
    on_error_(outcome.text);
  }
}

HTTPSImpl::Outcome HTTPSImpl::Exchange(int socket, const std::string& endpoint) {
  TARVO_LOGGER(logger);
  const auto failure = [](const std::string& reason) { return Outcome{false, 0, reason}; };
  // The handshake blocks on the socket; a server that accepts and then says
  // nothing, or trickles its bytes, must not hold the thread for ever. The
  // socket's time-outs stay for the reads that follow.
  Tools::SetSocketTimeouts(socket, static_cast<int>(timeouts_.header_ms));
  SSL::ContextPtr context = SSL::CreateContext("", host_);
  std::shared_ptr<IO::Transport> transport =
      context ? CreateSSLTransportWithSharedContext(endpoint, socket, context, false, nullptr,
                                                    static_cast<int>(timeouts_.header_ms))
              : nullptr;
  // A missing context and a failed handshake both end here. The Terminator below does not exist
  // yet, so the socket is closed directly.
  if (!transport) {
    ::close(socket);
    return failure("Failed to create SSL Transport");
  }
  // Terminating the transport completes the reads still queued and closes
  // the socket, whichever way the exchange ends.
  struct Terminator {
    // The Terminator is declared after the transport and so destroyed before it, while this
    // reference is still valid.
    IO::Transport& transport;
    ~Terminator() { transport.Terminate(); }
  } terminator{*transport};

  std::string request = get_ ? BuildGetRequest(host_, path_, Core::Tools::GetUserAgent())
                             : BuildPostRequest(host_, path_, fields_, Core::Tools::GetUserAgent());
  // With the fields wiped, a second Launch of the same object would send an empty form; each POST
  // needs its own object.
  WipeFields(fields_);
  const int sent = transport->Send(request.data(), request.size());
  // Kept because WipeText empties the text, and a short send is recognised by this size.
  const size_t request_size = request.size();
  WipeText(request);
  if (sent <= 0 || static_cast<size_t>(sent) < request_size) return failure("Empty response");

  std::string header;
  int status = ReadReply([&](auto completion) { return transport->RecvUntilChars("\r\n\r\n", completion); },
                         timeouts_.header_ms, header);
  if (status != 0) return failure(ReasonFor(status));
  if (header.empty()) return failure("Empty response");
  ReplyHeader reply;
  std::string reason;
  if (!ParseReplyHeader(header, reply, reason)) return failure(reason);
  // Checked before RecvExact is asked for that many bytes. The limit itself passes: with a limit
  // of 5, a length of 5 is read and 6 is refused.
  if (reply.content_length > max_body_) {
    logger.Error("Content-Length %llu is above the limit of %llu",
                 static_cast<unsigned long long>(reply.content_length),
                 static_cast<unsigned long long>(max_body_));
    return failure("Returned response is too large");
  }

  std::string body;
  status = ReadReply([&](auto completion) { return transport->RecvExact(reply.content_length, completion); },
                     timeouts_.body_ms, body);
  if (status != 0) return failure(ReasonFor(status));
  if (body.empty()) return failure("No data after header");
  return Outcome{true, reply.status, body};
}

}  // namespace tarvo::Net
