// The account server's relay under load: many relayed links at once on
// loopback, each moving a block both ways while every byte is checked, the
// relay alone in a child process so that its memory is measured apart, and
// the same traffic over direct loopback connections beside it.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench/account-server/BenchServer.h"
#include "bench/rounds/Rounds.h"
#include "common/Net/Tools.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/PeerLink/PeerLinkWire.h"
#include "testing/TempFolder.h"
#include "tools/account-server/Relay.h"

namespace {

using namespace tarvo;
using velmora::bench::account::ResidentKb;

// The byte side `side` of link `link` sends at `offset`.
uint8_t Pattern(size_t link, int side, size_t offset) {
  // The sum wraps at 256: offset 10 on side 1 of link 2 gives 310 + 14 + 101 = 425, stored as 169.
  // As 7 is odd, up to 256 links differ from one another at any one offset, so a block delivered
  // to the wrong link shows up.
  return static_cast<uint8_t>(offset * 31 + link * 7 + static_cast<size_t>(side) * 101);
}

// Node ids and link ids of round `round`'s link `index`; each link has nodes
// of its own, so the bound per node never applies.
int64_t LinkId(int round, int index) { return round * 100000 + index + 1; }
// Doubling leaves room for the side: round 1, index 4 is link 100005 with nodes 200010 and 200011.
// Ids stay distinct as long as a round has fewer than 100000 links.
int64_t NodeId(int round, int index, int side) { return 2 * LinkId(round, index) + side; }

// One socket of a link and how far it has come. It is copied freely and has no destructor;
// MoveBothWays closes the descriptor.
struct End {
  int fd = -1;
  size_t link = 0;
  int side = 0;
  size_t sent = 0;
  size_t received = 0;
  bool eof = false;
  bool intact = true;
};

// The peak stays 0 when no process is measured or when the traffic ended before the first sample.
struct Outcome {
  double seconds = 0;
  size_t intact = 0;
  long peak_kb = 0;
};

// Moves `bytes` each way over every pair at once (ends[2i], ends[2i + 1]),
// each side closing its sending half when done: a link is intact when each
// side got exactly the other's bytes and then the end of them.
Outcome MoveBothWays(std::vector<End>& ends, size_t bytes, pid_t measured) {
  Outcome outcome;
  const int queue = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < ends.size(); ++i) {
    ::fcntl(ends[i].fd, F_SETFL, ::fcntl(ends[i].fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    // Events carry the index into `ends`, so the vector must keep its order and size while the
    // loop runs.
    event.data.u64 = i;
    ::epoll_ctl(queue, EPOLL_CTL_ADD, ends[i].fd, &event);
  }
  // One buffer serves every socket in both directions, since a single thread fills and uses it
  // within one step.
  std::vector<uint8_t> buffer(64 << 10);
  size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  auto sampled = start;
  epoll_event events[256];
  // Links unfinished after 120 seconds are left as they are and fail the check below.
  while (done < ends.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
    // Wakes at least once a second, so that the time limit is noticed even when nothing moves.
    const int count = ::epoll_wait(queue, events, 256, 1000);
    for (int k = 0; k < count; ++k) {
      End& end = ends[events[k].data.u64];
      const bool was_done = end.eof && end.sent == bytes;
      if ((events[k].events & EPOLLOUT) && end.sent < bytes) {
        const size_t chunk = std::min(buffer.size(), bytes - end.sent);
        // Filled from end.sent each time because a send may take only a part: if 40000 of 65536
        // bytes went out, the next chunk starts at offset 40000.
        for (size_t i = 0; i < chunk; ++i) buffer[i] = Pattern(end.link, end.side, end.sent + i);
        const ssize_t sent = ::send(end.fd, buffer.data(), chunk, MSG_NOSIGNAL);
        // A full socket buffer leaves the count as it was, and the next writable event tries the
        // same bytes again.
        if (sent > 0) end.sent += static_cast<size_t>(sent);
        if (end.sent == bytes) {
          ::shutdown(end.fd, SHUT_WR);
          // Epoll is level-triggered here, so a socket with nothing left to send would report
          // itself writable on every wait and keep the loop spinning.
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.u64 = events[k].data.u64;
          ::epoll_ctl(queue, EPOLL_CTL_MOD, end.fd, &event);
        }
      }
      // Errors and hang-ups go through recv as well, which tells an orderly end from a broken
      // link.
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        const ssize_t read = ::recv(end.fd, buffer.data(), buffer.size(), 0);
        if (read > 0) {
          for (ssize_t i = 0; i < read; ++i) {
            // Compares with the other side's pattern; end.received moves on only after the loop,
            // so the offset is its old value plus i.
            end.intact = end.intact && buffer[i] == Pattern(end.link, 1 - end.side, end.received + i);
          }
          end.received += static_cast<size_t>(read);
        } else if (read == 0 || (errno != EAGAIN && errno != EINTR)) {
          end.eof = true;
          // Only a read of 0 is an orderly end; a reset also ends the stream but spoils the link.
          end.intact = end.intact && read == 0;
          ::epoll_ctl(queue, EPOLL_CTL_DEL, end.fd, nullptr);
        }
      }
      // An end is finished when it has both sent everything and seen the other's end, and it is
      // counted once.
      if (!was_done && end.eof && end.sent == bytes) ++done;
    }
    const auto now = std::chrono::steady_clock::now();
    // Reading /proc takes time from the transfer being measured, so samples are more than 20 ms
    // apart, and a pid of 0 takes none.
    if (measured > 0 && now - sampled > std::chrono::milliseconds(20)) {
      outcome.peak_kb = std::max(outcome.peak_kb, ResidentKb(measured));
      sampled = now;
    }
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(queue);
  for (size_t i = 0; i + 1 < ends.size(); i += 2) {
    const bool intact = [&] {
      for (const End* end : {&ends[i], &ends[i + 1]}) {
        if (!end->intact || !end->eof || end->received != bytes || end->sent != bytes) return false;
      }
      return true;
    }();
    outcome.intact += intact ? 1 : 0;
  }
  // The descriptors are spent after this call; callers make new ends for each round.
  for (End& end : ends) ::close(end.fd);
  return outcome;
}

// Both ends of every link of `round` through the relay, after the relay
// exchange; empty when any end was refused.
std::vector<End> RelayedEnds(int port, int round, int links) {
  std::vector<End> ends;
  // Connects side 0 of every link before any side 1, so the relay has to hold all the links half
  // open at once.
  for (int side = 0; side < 2; ++side) {
    for (int index = 0; index < links; ++index) {
      End end;
      end.fd = Net::Testing::ConnectLoopback(port);
      end.link = static_cast<size_t>(index);
      end.side = side;
      // Bounds the blocking read of the reply below to 30 seconds, should the relay stay silent.
      Net::Tools::SetSocketTimeouts(end.fd, 30000);
      // Each side names itself first: link 1 in round 0 has nodes 2 and 3, so side 0 sends 2, 3, 1
      // and side 1 sends 3, 2, 1.
      const std::vector<uint8_t> request = PeerLink::EncodeRelayRequest(
          {NodeId(round, index, side), NodeId(round, index, 1 - side), LinkId(round, index)});
      ::send(end.fd, request.data(), request.size(), MSG_NOSIGNAL);
      ends.push_back(end);
    }
  }
  // Replies are read once every request is out, so no read waits for a partner that has yet to
  // connect. Side 1 of link 3 moves to slot 7, next to side 0 in slot 6.
  std::vector<End> paired(ends.size());
  bool accepted = true;
  for (size_t i = 0; i < ends.size(); ++i) {
    uint8_t reply[PeerLink::kRelayRecordSize];
    // After the first refusal no further reply is read, which avoids a timeout for each remaining
    // socket. MSG_WAITALL is there because TCP may deliver a record in pieces.
    accepted = accepted && ::recv(ends[i].fd, reply, sizeof(reply), MSG_WAITALL) == static_cast<ssize_t>(sizeof(reply)) &&
               PeerLink::DecodeRelayReply(reply).status == 0;
    // Pairs side by side for MoveBothWays.
    paired[2 * ends[i].link + static_cast<size_t>(ends[i].side)] = ends[i];
  }
  if (!accepted) {
    for (End& end : ends) ::close(end.fd);
    return {};
  }
  return paired;
}

// Each connect completes in the listener's backlog, so one thread can connect and then accept;
// doing so link by link pairs the right two sockets.
std::vector<End> DirectEnds(int links) {
  Net::Testing::LoopbackListener listener;
  std::vector<End> ends;
  for (int index = 0; index < links; ++index) {
    End first;
    first.fd = Net::Testing::ConnectLoopback(listener.port());
    first.link = static_cast<size_t>(index);
    End second = first;
    second.fd = listener.Accept();
    second.side = 1;
    ends.push_back(first);
    ends.push_back(second);
  }
  return ends;
}

// The relay alone, with every link of every round announced; writes its
// port to <folder>/port. Call before any thread is made.
pid_t StartRelay(const std::string& folder, int rounds, int links) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  AccountServer::Relay::Limits limits;
  limits.pair_deadline_ms = 600000;  // the rounds run one after the other
  auto relay = AccountServer::Relay::Create(limits, nullptr);
  std::string error;
  if (!relay->Start("127.0.0.1", 0, error)) {
    std::fprintf(stderr, "relay: %s\n", error.c_str());
    _exit(1);
  }
  // Every link is announced before the port file appears, so the parent cannot connect with an id
  // the relay has not been told of.
  for (int round = 0; round < rounds; ++round) {
    for (int index = 0; index < links; ++index) {
      relay->Expect(LinkId(round, index), NodeId(round, index, 0), NodeId(round, index, 1));
    }
  }
  std::ofstream(folder + "/port.tmp") << relay->port();
  std::rename((folder + "/port.tmp").c_str(), (folder + "/port").c_str());
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int links = smoke ? 10 : 200;
  const size_t bytes = smoke ? (64 << 10) : (1 << 20);
  const int rounds = smoke ? 1 : 5;
  velmora::test::TempFolder folder("relay-bench");
  const pid_t relay = StartRelay(folder.path(), rounds, links);
  const int port = velmora::bench::account::ServerPort(folder.path());
  if (relay < 0 || port <= 0) {
    std::fprintf(stderr, "the relay did not start\n");
    velmora::bench::account::StopServer(relay);
    return 1;
  }
  // ServerPort returned only after all announcements, so this baseline already includes them.
  const long idle_kb = ResidentKb(relay);
  long paired_kb = 0;
  long peak_kb = 0;
  size_t intact = 0;
  size_t total = 0;
  int round = 0;
  const velmora::bench::Rounds timed = velmora::bench::Alternate(
      rounds,
      [&] {
        // Each call takes the next round's ids, and only `rounds` of them were announced. A
        // refused round reports 0.0 and moves nothing.
        std::vector<End> ends = RelayedEnds(port, round++, links);
        if (ends.empty()) return 0.0;
        // Taken with all links paired and before any traffic, which separates the cost of a link
        // from that of its data.
        paired_kb = std::max(paired_kb, ResidentKb(relay));
        const Outcome outcome = MoveBothWays(ends, bytes, relay);
        peak_kb = std::max(peak_kb, outcome.peak_kb);
        intact += outcome.intact;
        total += static_cast<size_t>(links);
        return outcome.intact == static_cast<size_t>(links) ? outcome.seconds * 1000 : 0.0;
      },
      [&] {
        std::vector<End> ends = DirectEnds(links);
        // Pid 0 turns memory sampling off, as no relay is involved.
        const Outcome outcome = MoveBothWays(ends, bytes, 0);
        return outcome.intact == static_cast<size_t>(links) ? outcome.seconds * 1000 : 0.0;
      });
  velmora::bench::account::StopServer(relay);

  std::printf("The relay under load: %d relayed links at once on loopback, %zu KiB each way on each\n", links,
              bytes >> 10);
  std::printf("  intact: %zu of %zu links carried every byte both ways and then the end of them\n", intact, total);
  // The cost per link takes the larger of both readings, because a short transfer may end without
  // a sample. From 6000 KiB idle to 18800 KiB with 200 links is 64.0 KiB each.
  std::printf("  relay memory: %ld KiB idle with every link announced, +%ld KiB with %d paired, +%ld KiB at the peak"
              " of traffic: %.1f KiB per relayed link (buffers 2 x %zu KiB)  goal: at most 64 KiB per link\n",
              idle_kb, paired_kb - idle_kb, links, peak_kb - idle_kb,
              static_cast<double>(std::max(peak_kb, paired_kb) - idle_kb) / links,
              AccountServer::Relay::Limits{}.buffer_bytes >> 10);
  velmora::bench::PrintRatio("  all links moved through the relay | the same over direct loopback connections",
                             timed, 1, "ms", "under 3 (one more hop through one thread)");
  // Needs both: `total` leaves out refused rounds, so the count of intact links alone would not
  // show them.
  return intact == total && timed.Complete() ? 0 : 1;
}
