#include "platform/kernel/host/KernelHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Status.h"
#include "platform/kernel/Verifier.h"
#include "platform/kernel/host/HostClient.h"
#include "platform/kernel/testing/RootBus.h"
#include "platform/machine/MachineRoot.h"
#include "platform/service/ServiceManager.h"
#include "platform/text/Unicode.h"
#include "platform/win32/HostProtocol.h"

namespace ksim {
namespace {

std::string KernelFolder() { return platform::MachineRoot() + "/kernel"; }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::unique_ptr<KernelHost> KernelHost::Start(const Options& options, std::string* error) {
  std::unique_ptr<KernelHost> host(new KernelHost());
  std::error_code ignored;
  std::filesystem::create_directories(KernelFolder() + "/ledger", ignored);
  host->lock_fd_ = open((KernelFolder() + "/host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (host->lock_fd_ < 0 || flock(host->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "a kernel host already runs for " + platform::MachineRoot();
    return nullptr;
  }
  if (pipe2(host->wake_, O_CLOEXEC) != 0) {
    *error = "no pipe";
    return nullptr;
  }
  verifier::SetHandler([raw = host.get()](const Report& report) {
    std::string line = std::string("verifier [") + CheckName(report.check) + "]: " + report.text;
    raw->Log(line);
    std::lock_guard<std::mutex> lock(raw->mutex_);
    raw->reports_.push_back(line);
  });
  Kernel::Options kernel_options;
  kernel_options.clock = Clock::Kind::kReal;
  host->kernel_ = Kernel::Create(kernel_options);
  if (!host->kernel_) {
    *error = "another kernel runs in this process";
    return nullptr;
  }
  if (!host->Load(options, error)) return nullptr;
  const std::string path = platform::win32::host::SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "socket path too long: " + path;
    return nullptr;
  }
  path.copy(address.sun_path, path.size());
  unlink(path.c_str());
  host->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (host->listen_fd_ < 0 ||
      bind(host->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(host->listen_fd_, 16) != 0) {
    *error = "cannot listen on " + path;
    return nullptr;
  }
  // Programs of other users of the machine reach their devices too.
  chmod(path.c_str(), 0666);
  if (platform::service::ServiceProcess::Register(u"qustub", host->stub_service_) != 0) {
    host->Log("the stub's service \"qustub\" is not installed (ksimctl init)");
  }
  host->Log("listening on " + path);
  return host;
}

bool KernelHost::Load(const Options& options, std::string* error) {
  for (const auto& [service, file] : options.drivers) {
    NtStatus status = status::kSuccess;
    Image* image = kernel_->LoadImageFile(file, service, &status);
    if (!image) {
      *error = "driver " + service + " (" + file + ") did not load";
      return false;
    }
    images_.push_back(image);
    Log("loaded " + service);
  }
  if (options.root_drivers.empty()) return true;
  NtStatus status = status::kSuccess;
  Image* root = kernel_->LoadDriver("ksimroot", &testing::RootBus::Entry, &status);
  if (!root) {
    *error = "the root bus did not load";
    return false;
  }
  images_.push_back(root);
  root_bus_ = std::make_unique<testing::RootBus>(kernel_.get(), root);
  for (const auto& [service, file] : options.root_drivers) {
    Image* image = kernel_->LoadImageFile(file, service, &status);
    if (!image) {
      *error = "driver " + service + " (" + file + ") did not load";
      return false;
    }
    images_.push_back(image);
    const std::u16string hardware_id = platform::text::Utf8ToUtf16("root\\" + service);
    kernel_->pnp().RegisterDriver(hardware_id, image->driver());
    if (!root_bus_->Add(platform::text::Utf8ToUtf16(Upper(service)), hardware_id)) {
      *error = "no root device for " + service;
      return false;
    }
    Log("loaded " + service + " on ROOT\\" + Upper(service));
  }
  kernel_->pnp().Flush();
  return true;
}

KernelHost::~KernelHost() {
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  verifier::SetHandler(nullptr);
  if (lock_fd_ >= 0) close(lock_fd_);
}

void KernelHost::Log(const std::string& line) {
  std::ofstream log(KernelFolder() + "/host.log", std::ios::app);
  time_t now = time(nullptr);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d.%H%M%S", localtime(&now));
  log << stamp << " " << line << "\n";
}

void KernelHost::RequestStop() {
  stopping_ = true;
  char byte = 1;
  (void)!write(wake_[1], &byte, 1);
}

uint32_t KernelHost::Machine(const std::string& command, std::string* text) {
  if (command == "pnp-log") {
    for (const std::string& line : kernel_->pnp().Log()) *text += line + "\n";
    return 0;
  }
  if (command == "ledger") {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : reports_) *text += line + "\n";
    return 0;
  }
  if (command == "shutdown") {
    RequestStop();
    return 0;
  }
  *text = "unknown command: " + command + "\n";
  return ToU32(status::kNotSupported);
}

int KernelHost::Run() {
  while (!stopping_) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) continue;
    if (entries[1].revents) break;
    if (!(entries[0].revents & POLLIN)) continue;
    int socket = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    auto client = std::make_shared<HostClient>(
        kernel_.get(), socket,
        [this](const std::string& command, std::string* text) { return Machine(command, text); });
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(Connection{client, std::thread([client] { client->Serve(); })});
  }
  return Stop();
}

int KernelHost::Stop() {
  Log("stopping");
  stub_service_.reset();
  std::list<Connection> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (Connection& connection : connections) connection.client->Disconnect();
  for (Connection& connection : connections) connection.thread.join();
  connections.clear();
  kernel_->pnp().RemoveAll();
  kernel_->Flush();
  for (auto it = images_.rbegin(); it != images_.rend(); ++it) kernel_->UnloadImage(*it);
  images_.clear();
  root_bus_.reset();
  kernel_.reset();
  unlink(platform::win32::host::SocketPath().c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  std::ofstream ledger(KernelFolder() + "/ledger/last.txt", std::ios::trunc);
  for (const std::string& line : reports_) ledger << line << "\n";
  Log(reports_.empty() ? "stopped, ledger clean" : "stopped with reports");
  return reports_.empty() ? 0 : 1;
}

}  // namespace ksim
