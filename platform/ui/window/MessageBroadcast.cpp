#include "platform/ui/window/MessageBroadcast.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <wx/app.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/machine/MachineRoot.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/RegisteredMessages.h"
#include "platform/ui/window/Wnd.h"
#include "platform/unixsocket/UnixListener.h"

namespace platform::ui {
namespace {

// Longer names are no message of ours.
constexpr size_t kMaxNameBytes = 256;
constexpr int kPeerTimeoutMs = 1000;

std::filesystem::path Folder() {
  return MachinePath("objects/window-messages-" + std::to_string(getuid()));
}

// Filled sockaddr_un for `path`; false when the path does not fit.
bool AddressOf(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string text = path.string();
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

// A receiver's socket is named by its process id; under another name it is
// one still being made, which refuses connections until it is renamed.
bool IsReceiverName(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

void SetTimeouts(int fd) {
  const timeval limit{kPeerTimeoutMs / 1000, (kPeerTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The name a peer sent, up to its end of stream; empty when too long.
std::string ReadName(int fd) {
  SetTimeouts(fd);
  std::string name;
  char buffer[kMaxNameBytes + 1];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    name.append(buffer, static_cast<size_t>(got));
    if (name.size() > kMaxNameBytes) return {};
  }
  return name;
}

class SocketReceiver : public BroadcastReceiver {
 public:
  SocketReceiver(int fd, std::filesystem::path path)
      : fd_(fd), path_(std::move(path)), thread_([this] { Serve(); }) {}
  ~SocketReceiver() override {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  void Serve() {
    for (;;) {
      const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      const std::string name = ReadName(peer);
      close(peer);
      if (name.empty()) continue;
      const unsigned message = RegisterWindowMessage(platform::text::Utf8ToUtf16(name));
      if (message == 0 || !wxTheApp) continue;
      wxTheApp->CallAfter([message] {
        for (Wnd* window : Wnd::TopLevelWindows()) window->PostMessage(message, 0, 0);
      });
    }
  }

  int fd_;
  std::filesystem::path path_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<BroadcastReceiver> BroadcastReceiver::Start() {
  const std::filesystem::path folder = Folder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // Only this user may reach the sockets in it.
  if (error || chmod(folder.c_str(), 0700) != 0) return nullptr;
  // Its name appears only once it listens: a broadcast that found it
  // bound and refusing would take it for a dead receiver's and remove it.
  const std::filesystem::path path = folder / std::to_string(getpid());
  std::string listen_error;
  const int fd = unixsocket::Listen(path.string(), 0600, 8, listen_error);
  if (fd < 0) return nullptr;
  return std::make_unique<SocketReceiver>(fd, path);
}

void BroadcastRegisteredMessage(std::u16string_view name) {
  const std::string text = platform::text::Utf16ToUtf8(name);
  if (text.empty() || text.size() > kMaxNameBytes) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(Folder(), error)) {
    sockaddr_un address;
    if (!entry.is_socket(error) || !IsReceiverName(entry.path().filename().string()) ||
        !AddressOf(entry.path(), address)) {
      continue;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    SetTimeouts(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      (void)!write(fd, text.data(), text.size());
    } else if (errno == ECONNREFUSED) {
      std::filesystem::remove(entry.path(), error);  // its program ended without removing it
    }
    close(fd);
  }
}

}  // namespace platform::ui
