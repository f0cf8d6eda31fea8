// Bytes per second through the TLS transport on loopback, beside raw TLS
// calls of the same OpenSSL on the same contexts: what the queues, the
// loops and the non-blocking socket cost.
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "bench/rounds/Rounds.h"
#include "common/Core/Semaphore.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/testing/LoopbackPair.h"

namespace {

using namespace tarvo;

constexpr size_t kChunk = 16384;
// One bulk transfer's size on a device link: many records in one send.
constexpr size_t kTransferChunk = 2 << 20;
constexpr size_t kReadSize = 65536;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Raw blocking SSL_write on one side, SSL_read on the other.
double RawTLS(const SSL::ContextPtr& context, size_t total) {
  Net::Testing::LoopbackListener listener;
  ::SSL* server = nullptr;
  // Both ends send at once, as the transports' ends do.
  std::thread accepting([&] {
    const int accepted = listener.Accept();
    Net::Testing::SendAtOnce(accepted);
    server = Net::CreateSSL(accepted, context.get(), true);
  });
  const int handle = Net::Testing::ConnectLoopback(listener.port());
  Net::Testing::SendAtOnce(handle);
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
// keep at most kBatches batches of kBatch chunks queued; sends complete in
// order, so only a batch's last send signals, and the sender wakes once a
// batch instead of once a send, as a sender streaming data would.
double Transport(const SSL::ContextPtr& context, size_t total, Sends sends, size_t chunk_bytes = kChunk) {
  constexpr int kBatches = 2;
  constexpr size_t kBatch = 32;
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
  const std::vector<char> chunk(chunk_bytes, 'x');
  const auto start = std::chrono::steady_clock::now();
  pair.server->Recv(kReadSize, on_read);
  Core::Semaphore batches;
  for (int batch = 0; batch < kBatches; ++batch) batches.Post();
  for (size_t sent = 0, index = 0; sent < total; sent += chunk.size(), ++index) {
    if (sends == Sends::kSynchronous) {
      pair.client->Send(chunk.data(), chunk.size());
      continue;
    }
    const bool first_of_batch = index % kBatch == 0;
    const bool last_of_batch = index % kBatch == kBatch - 1 || sent + kChunk >= total;
    if (first_of_batch) batches.Wait();
    if (last_of_batch) {
      pair.client->Send(chunk.data(), kChunk, [&](size_t, int) { batches.Post(); });
    } else {
      pair.client->Send(chunk.data(), kChunk, [](size_t, int) {});
    }
  }
  done.Wait();
  const double seconds = Seconds(start);
  pair.client->Terminate();
  pair.server->Terminate();
  return static_cast<double>(total) / seconds;
}

}  // namespace

// Each round measures raw TLS and the transport's sends on fresh
// connections, in an order that turns with the round, so a machine busy with
// other work slows each alike; every round's ratio to raw TLS is kept.
// Usage: [--smoke] [sync|async]: one kind of sends only when named.
int main(int argc, char** argv) {
  bool smoke = false, synchronous_part = true, asynchronous_part = true;
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--smoke") == 0) smoke = true;
    if (std::strcmp(argv[index], "sync") == 0) asynchronous_part = false;
    if (std::strcmp(argv[index], "async") == 0) synchronous_part = false;
  }
  const size_t total = (smoke ? 4u : 32u) << 20;
  const int rounds = smoke ? 1 : 31;
  SSL::Initialize();
  const SSL::ContextPtr context = SSL::CreateContextDH();
  if (!context) return 1;
  // The measurements of one round, in the order they run; unselected ones
  // are left out.
  struct RoundRates {
    double raw = 0, sync = 0, async = 0, transfers = 0;
  };
  std::vector<std::function<void(RoundRates&)>> steps = {
      [&](RoundRates& rates) { rates.raw = RawTLS(context, total); },
      [&](RoundRates& rates) {
        if (synchronous_part) rates.sync = Transport(context, total, Sends::kSynchronous);
      },
      [&](RoundRates& rates) {
        if (asynchronous_part) rates.async = Transport(context, total, Sends::kAsynchronous);
      },
      [&](RoundRates& rates) {
        if (synchronous_part) rates.transfers = Transport(context, total, Sends::kSynchronous, kTransferChunk);
      },
  };
  velmora::bench::Rounds synchronous, asynchronous, transfers;
  for (int round = 0; round < rounds; ++round) {
    RoundRates rates;
    for (size_t step = 0; step < steps.size(); ++step) steps[(step + round) % steps.size()](rates);
    for (auto [kind, rate] : {std::pair{&synchronous, rates.sync}, std::pair{&asynchronous, rates.async},
                              std::pair{&transfers, rates.transfers}}) {
      kind->figures.push_back(rate);
      kind->baselines.push_back(rates.raw);
    }
  }
  std::printf("TLS transport on loopback beside raw SSL_write/SSL_read (baseline), ADH-AES256-SHA,\n"
              "%d rounds of %zu MiB in %zu-byte writes (the transport's transfers: %zu MiB sends)\n", rounds,
              total >> 20, kChunk, kTransferChunk >> 20);
  if (synchronous_part) {
    velmora::bench::PrintRatio("transport, synchronous sends", synchronous, 1e6, "MB/s", "at least 0.8");
    velmora::bench::PrintRatio("transport, 2 MiB transfers", transfers, 1e6, "MB/s", "at least 0.8");
  }
  if (asynchronous_part) {
    velmora::bench::PrintRatio("transport, asynchronous sends", asynchronous, 1e6, "MB/s", "at least 0.9");
  }
  return (!synchronous_part || (synchronous.Complete() && transfers.Complete())) &&
                 (!asynchronous_part || asynchronous.Complete())
             ? 0
             : 1;
}
