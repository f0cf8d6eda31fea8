#include "common/Net/NATT/NatPmpAnswer.h"

#include <poll.h>
#include <sys/socket.h>

#include "common/Core/Tools.h"

namespace tarvo::Net::NATT {
namespace {

// Enough to pass over a few stray answers, few enough that a flood of them
// ends the wait early.
constexpr int kMaxNatPmpAnswers = 8;

// The lengths of a public address answer and of a mapping answer.
constexpr ssize_t kAddressAnswerLength = 12;
constexpr ssize_t kMappingAnswerLength = 16;
constexpr uint8_t kAddressAnswerOpcode = 128;
constexpr uint8_t kLastAnswerOpcode = 130;

// libnatpmp reads its whole answer buffer whatever length arrived, so the
// fields past a short answer's end would be whatever the stack held. A short
// success is taken off the socket here before the library sees it (true when
// one was). A refusal goes through: the gateway's 8-byte error answers end
// before the fields, which are then never read.
bool DropShortAnswer(int socket) {
  uint8_t head[4] = {};
  const ssize_t length = recv(socket, head, sizeof(head), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (length < 0) return false;  // the library reads the error
  const ssize_t needed = length >= 2 && head[1] == kAddressAnswerOpcode ? kAddressAnswerLength : kMappingAnswerLength;
  if (length >= needed) return false;
  const bool known_kind = head[0] == 0 && head[1] >= kAddressAnswerOpcode && head[1] <= kLastAnswerOpcode;
  const bool refused = length >= 4 && (!known_kind || head[2] != 0 || head[3] != 0);
  if (refused) return false;
  recv(socket, head, sizeof(head), MSG_DONTWAIT);
  return true;
}

}  // namespace

bool GetNATPMPResponse(NatPmpHandle* natpmp, uint16_t type, natpmpresp_t* response, int timeout_ms, int& error) {
  error = 0;
  if (!natpmp || !response) return false;
  const uint64_t deadline = Core::Tools::SteadyClockNow() + static_cast<uint64_t>(timeout_ms);
  for (int answers = 0; answers < kMaxNatPmpAnswers; ++answers) {
    const uint64_t now = Core::Tools::SteadyClockNow();
    if (now >= deadline) return false;
    pollfd wait{natpmp->handle.s, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(deadline - now)) <= 0) return false;
    if (DropShortAnswer(natpmp->handle.s)) continue;
    error = readnatpmpresponseorretry(&natpmp->handle, response);
    if (error == NATPMP_TRYAGAIN) continue;
    if (error != 0) return true;
    if (response->type == type) {
      if (response->resultcode != 0) error = NATPMP_ERR_UNDEFINEDERROR;
      return true;
    }
    // The library took the stray answer for the one it waited for; the
    // request is still waiting for its own.
    natpmp->handle.has_pending_request = 1;
  }
  error = 0;
  return false;
}

}  // namespace tarvo::Net::NATT
