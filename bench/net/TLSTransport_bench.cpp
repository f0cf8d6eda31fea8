// Bytes per second through the TLS transport on loopback, beside raw TLS
// calls of the same OpenSSL on the same contexts: what the queues, the
// loops and the non-blocking socket cost.
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/testing/LoopbackPair.h"

namespace {

using namespace tarvo;

constexpr size_t kChunk = 16384;
constexpr size_t kReadSize = 65536;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Raw blocking SSL_write on one side, SSL_read on the other.
double RawTLS(const SSL::ContextPtr& context, size_t total) {
  Net::Testing::LoopbackListener listener;
  ::SSL* server = nullptr;
  std::thread accepting([&] { server = Net::CreateSSL(listener.Accept(), context.get(), true); });
  const int handle = Net::Testing::ConnectLoopback(listener.port());
  ::SSL* client = Net::CreateSSL(handle, context.get(), false);
  accepting.join();
  if (!client || !server) return 0;

  const std::vector<char> chunk(kChunk, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<char> buffer(kReadSize);
    for (size_t got = 0; got < total;) {
      const int count = SSL_read(server, buffer.data(), static_cast<int>(buffer.size()));
      if (count <= 0) break;
      got += static_cast<size_t>(count);
    }
  });
  for (size_t sent = 0; sent < total; sent += kChunk) SSL_write(client, chunk.data(), kChunk);
  reader.join();
  const double seconds = Seconds(start);
  for (::SSL* ssl : {client, server}) {
    close(SSL_get_fd(ssl));
    SSL_free(ssl);
  }
  return static_cast<double>(total) / seconds;
}

enum class Sends { kSynchronous, kAsynchronous };

// Sends on one transport, chained reads on the other. Asynchronous sends
// keep at most kWindow chunks queued.
double Transport(const SSL::ContextPtr& context, size_t total, Sends sends) {
  constexpr int kWindow = 64;
  auto pair = Net::Testing::MakeTransportPair(context, context);
  if (!pair.client || !pair.server) return 0;
  Core::Semaphore done;
  size_t received = 0;
  std::function<void(const uint8_t*, size_t, int)> on_read = [&](const uint8_t*, size_t count, int error) {
    received += count;
    if (error != 0 || received >= total) {
      done.Post();
    } else {
      pair.server->Recv(kReadSize, on_read);
    }
  };
  const std::vector<char> chunk(kChunk, 'x');
  const auto start = std::chrono::steady_clock::now();
  pair.server->Recv(kReadSize, on_read);
  Core::Semaphore window;
  for (int slot = 0; slot < kWindow; ++slot) window.Post();
  for (size_t sent = 0; sent < total; sent += kChunk) {
    if (sends == Sends::kSynchronous) {
      pair.client->Send(chunk.data(), kChunk);
    } else {
      window.Wait();
      pair.client->Send(chunk.data(), kChunk, [&](size_t, int) { window.Post(); });
    }
  }
  done.Wait();
  const double seconds = Seconds(start);
  pair.client->Terminate();
  pair.server->Terminate();
  return static_cast<double>(total) / seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// Rounds alternate the three so that a machine busy with other work slows
// each of them alike; the medians are printed.
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const size_t total = (smoke ? 4u : 64u) << 20;
  const int rounds = smoke ? 1 : 7;
  SSL::Initialize();
  const SSL::ContextPtr context = SSL::CreateContextDH();
  if (!context) return 1;
  std::vector<double> raw, synchronous, asynchronous;
  for (int round = 0; round < rounds; ++round) {
    raw.push_back(RawTLS(context, total));
    synchronous.push_back(Transport(context, total, Sends::kSynchronous));
    asynchronous.push_back(Transport(context, total, Sends::kAsynchronous));
  }
  const double raw_rate = Median(raw), sync_rate = Median(synchronous), async_rate = Median(asynchronous);
  std::printf("TLS on loopback, ADH-AES256-SHA, %d rounds of %zu MiB in %zu-byte writes (medians)\n", rounds,
              total >> 20, kChunk);
  std::printf("  raw SSL_write/SSL_read:  %8.1f MB/s\n", raw_rate / 1e6);
  std::printf("  transport, sync sends:   %8.1f MB/s  (%.2f of raw)\n", sync_rate / 1e6, sync_rate / raw_rate);
  std::printf("  transport, async sends:  %8.1f MB/s  (%.2f of raw)\n", async_rate / 1e6, async_rate / raw_rate);
  return raw_rate > 0 && sync_rate > 0 && async_rate > 0 ? 0 : 1;
}
