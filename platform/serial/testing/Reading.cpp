#include "platform/serial/testing/Reading.h"

#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/serial/Port.h"
#include "testing/WaitUntil.h"

namespace platform::serial::testing {
namespace {

std::vector<uint8_t> ReadWith(const std::function<size_t(uint8_t*, size_t)>& read_some, size_t count) {
  std::vector<uint8_t> got;
  velmora::test::WaitUntil(
      [&] {
        // All that is there, at each look: a stream of megabytes would
        // otherwise come at a few hundred bytes a look.
        uint8_t buffer[4096];
        for (size_t read_now = 1; read_now != 0 && got.size() < count;) {
          read_now = read_some(buffer, sizeof buffer);
          got.insert(got.end(), buffer, buffer + read_now);
        }
        return got.size() >= count;
      },
      std::chrono::seconds(10));
  return got;
}

}  // namespace

std::vector<uint8_t> ReadFromFd(int fd, size_t count) {
  return ReadWith(
      [fd](uint8_t* buffer, size_t size) {
        const ssize_t got = read(fd, buffer, size);
        return got > 0 ? static_cast<size_t>(got) : size_t{0};
      },
      count);
}

std::vector<uint8_t> ReadFromPort(Port& port, size_t count) {
  return ReadWith([&port](uint8_t* buffer, size_t size) { return port.Read(buffer, size); }, count);
}

}  // namespace platform::serial::testing
