/*
 * Measures throughput over a loopback pair whose two ends share one context. Reads chain
 * themselves through on_read while the calling thread sends, and a semaphore marks the end.
 */
#include "bench/link/RawTransport.h"

#include <chrono>
#include <functional>

#include "common/Core/Semaphore.h"
#include "common/Net/testing/LoopbackPair.h"

namespace velmora::bench {

double RawTransportRate(const tarvo::SSL::ContextPtr& context, const std::vector<uint8_t>& record, size_t count) {
  auto pair = tarvo::Net::Testing::MakeTransportPair(context, context);
  if (!pair.client || !pair.server) return 0;
  const uint64_t total = uint64_t{count} * record.size();
  tarvo::Core::Semaphore done;
  uint64_t received = 0;
  std::function<void(const uint8_t*, size_t, int)> on_read = [&](const uint8_t*, size_t size, int error) {
    received += size;
    // Posts once, on the last byte or an error, and requests no further read.
    if (error != 0 || received >= total) {
      done.Post();
    } else {
      pair.server->Recv(record.size(), on_read);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  // The first read is queued before any send; each callback then queues the next.
  pair.server->Recv(record.size(), on_read);
  for (size_t index = 0; index < count; ++index) pair.client->Send(record.data(), record.size());
  done.Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pair.client->Terminate();
  pair.server->Terminate();
  // A read error also ends the wait, so a short count yields 0.
  return received >= total ? static_cast<double>(total) / seconds : 0;
}

}  // namespace velmora::bench
