/*
 * Builds the TCP table from the text the kernel gives under /proc. GetExtendedTcpTable reads the
 * IPv4 and then the IPv6 file into rows, with a second list holding each row's socket inode at the
 * same index. It then walks the open files of the processes to find who holds each inode, and
 * fills in the process ids. EndpointOf brings a socket address into the same form as the rows'
 * endpoints, mapped IPv4 addresses included, so that the two can be compared. GetProcessUser
 * stands apart and reads one process's status file.
 */
#include "platform/tcptable/TcpTable.h"

#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

namespace platform::tcptable {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Linux's TCP states (include/net/tcp_states.h) as MIB_TCP_STATE.
TcpState StateOf(unsigned linux_state) {
  // The two numberings differ, so a cast would not do: a listener is 10 on Linux and 2 here.
  // Numbers without a case, 7 among them, become kClosed.
  switch (linux_state) {
    case 1: return TcpState::kEstablished;
    case 2: return TcpState::kSynSent;
    case 3: return TcpState::kSynReceived;
    case 4: return TcpState::kFinWait1;
    case 5: return TcpState::kFinWait2;
    case 6: return TcpState::kTimeWait;
    case 8: return TcpState::kCloseWait;
    case 9: return TcpState::kLastAck;
    case 10: return TcpState::kListen;
    case 11: return TcpState::kClosing;
    case 12: return TcpState::kSynReceived;  // a request not yet a socket
    default: return TcpState::kClosed;
  }
}

void Unmap(Endpoint& endpoint) {
  if (endpoint.family != AF_INET6 || std::memcmp(endpoint.address.data(), kMappedPrefix, 12) != 0) return;
  endpoint.family = AF_INET;
  std::memmove(endpoint.address.data(), endpoint.address.data() + 12, 4);
  // Endpoint equality compares all 16 bytes, so the rest of the old address must go, or the result
  // would differ from the same address read as IPv4.
  std::memset(endpoint.address.data() + 4, 0, 12);
}

// "0100007F:2BCB": the address as the kernel prints it, 32-bit words of
// network-order bytes each written as a number of this host, then the port.
bool ParseEndpoint(const std::string& text, int family, Endpoint& endpoint) {
  const size_t words = family == AF_INET ? 1 : 4;
  const size_t colon = text.find(':');
  // The colon must stand right after the address, at 8 for IPv4 or 32 for IPv6, and one to four
  // port digits must follow. Text without a colon fails the first test, since npos is neither.
  if (colon != words * 8 || text.size() <= colon + 1 || text.size() > colon + 5) return false;
  endpoint.family = family;
  for (size_t i = 0; i < words; ++i) {
    char* end = nullptr;
    const std::string word = text.substr(i * 8, 8);
    const uint32_t value = static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 16));
    if (*end != '\0') return false;
    std::memcpy(endpoint.address.data() + i * 4, &value, 4);
  }
  char* end = nullptr;
  // Unlike the address, the port is printed as a plain number, so no byte swap is needed: "2BCB"
  // is 11211.
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 16);
  if (*end != '\0' || port > 0xffff) return false;
  endpoint.port = static_cast<uint16_t>(port);
  Unmap(endpoint);
  return true;
}

// One table file; false when it cannot be read at all. A line that does
// not parse is left out.
bool ReadTable(const char* path, int family, std::vector<TcpRow>& rows, std::vector<uint64_t>& inodes) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  std::getline(file, line);  // the heading
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0;
    uint64_t inode = 0;
    // The inode is the tenth field. The queue pair and the timer pair are each joined by a colon
    // and so read as one word, and the columns after the inode are ignored.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    TcpRow row;
    char* end = nullptr;
    const unsigned long linux_state = std::strtoul(state.c_str(), &end, 16);
    if (*end != '\0' || !ParseEndpoint(local, family, row.local) || !ParseEndpoint(remote, family, row.remote)) {
      continue;
    }
    row.state = StateOf(static_cast<unsigned>(linux_state));
    row.owner_uid = static_cast<uint32_t>(uid);
    // The kernel prints inode 0 for a connection that no process has accepted or still holds; the
    // uid beside it then names nobody.
    row.has_owner = inode != 0;
    // Both lists grow together, and only after the whole line has parsed. GetExtendedTcpTable
    // relies on the shared index, also across the two files.
    rows.push_back(row);
    inodes.push_back(inode);
  }
  return true;
}

// Picks the process folders out of /proc and skips "." and ".." in the descriptor folders. Empty
// text is not a number.
bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// The first process found holding each socket inode, among the processes
// whose open files this one may read.
std::unordered_map<uint64_t, uint32_t> SocketHolders() {
  std::unordered_map<uint64_t, uint32_t> holders;
  DIR* processes = opendir("/proc");
  if (!processes) return holders;
  while (const dirent* process = readdir(processes)) {
    if (!IsNumber(process->d_name)) continue;
    const std::string folder = std::string("/proc/") + process->d_name + "/fd";
    DIR* files = opendir(folder.c_str());
    // The process may have ended since it was listed, or may belong to a user whose files this one
    // cannot read; its sockets then stay without a holder.
    if (!files) continue;
    const uint32_t pid = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
    while (const dirent* file = readdir(files)) {
      if (!IsNumber(file->d_name)) continue;
      char target[64];
      const ssize_t length = readlink((folder + "/" + file->d_name).c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      // readlink writes no terminator, which is why one byte of the buffer was held back.
      target[length] = '\0';
      uint64_t inode = 0;
      // A socket's link reads like "socket:[12345]"; other files do not match. emplace keeps an
      // earlier entry, so a socket shared by several processes stays with the first one found.
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) holders.emplace(inode, pid);
    }
    closedir(files);
  }
  closedir(processes);
  return holders;
}

}  // namespace

bool Endpoint::IsUnspecified() const {
  for (uint8_t byte : address) {
    if (byte != 0) return false;
  }
  // An empty endpoint also has only zero bytes, but its family is AF_UNSPEC, so it does not count
  // as an any-address. The port plays no part.
  return family == AF_INET || family == AF_INET6;
}

Endpoint EndpointOf(const sockaddr* address, socklen_t length) {
  Endpoint endpoint;
  // The length is checked before the address is read as the larger structure. When neither branch
  // fits, the default endpoint is returned.
  if (address && address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    endpoint.family = AF_INET;
    std::memcpy(endpoint.address.data(), &in->sin_addr, 4);
    endpoint.port = ntohs(in->sin_port);
  } else if (address && address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    endpoint.family = AF_INET6;
    std::memcpy(endpoint.address.data(), &in6->sin6_addr, 16);
    endpoint.port = ntohs(in6->sin6_port);
    Unmap(endpoint);
  }
  return endpoint;
}

Status GetExtendedTcpTable(std::vector<TcpRow>& rows) {
  rows.clear();
  std::vector<uint64_t> inodes;
  // thread-self follows the calling thread, which may be in another network namespace than the
  // process's main thread. Only this table decides failure; the result for IPv6 is ignored.
  if (!ReadTable("/proc/thread-self/net/tcp", AF_INET, rows, inodes)) return ERROR_GEN_FAILURE;
  // A kernel without IPv6 has no such table, and no IPv6 sockets.
  ReadTable("/proc/thread-self/net/tcp6", AF_INET6, rows, inodes);
  const auto holders = SocketHolders();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Inode 0 is shared by all rows without an owner, so it is never looked up. Those rows, and
    // rows whose holder was not found, keep process id 0.
    const auto holder = inodes[i] ? holders.find(inodes[i]) : holders.end();
    if (holder != holders.end()) rows[i].owning_pid = holder->second;
  }
  return NO_ERROR;
}

Status GetProcessUser(uint32_t pid, uint32_t& uid) {
  if (pid == 0) return ERROR_INVALID_PARAMETER;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return ERROR_NOT_FOUND;
  std::string line;
  while (std::getline(status, line)) {
    unsigned long real = 0, effective = 0;
    // The line lists the real user first and the effective one second; the blank in the format
    // also matches the tabs between them. `uid` is written only on success.
    if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) {
      uid = static_cast<uint32_t>(effective);
      return NO_ERROR;
    }
  }
  return ERROR_NOT_FOUND;
}

}  // namespace platform::tcptable
