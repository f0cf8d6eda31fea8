#pragma once

// One user process connected to the kernel host: a user process of the
// kernel with its own handle table, whose requests (opens, device controls,
// cancels, closes, events handed over) arrive as frames on its socket and
// whose pool views are mapped in the client by reverse requests. A request
// that may block in a driver runs on the thread that read it, once another
// thread has taken over the reading, so that the connection keeps reading
// (the reply to a view request among others).
//
// At the end of the stream the process dies: its requests are cancelled,
// its handles closed (CLEANUP, then CLOSE), its views dropped, and later
// completions are not sent.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/Process.h"
#include "platform/kernel/host/Threads.h"
#include "platform/win32/HostProtocol.h"

namespace ksim {

class ControlInput;
class InProcessLink;
class Kernel;

class HostClient : public ViewMapper, public std::enable_shared_from_this<HostClient> {
 public:
  // Machine commands (ksimctl): status and text of the answer.
  using MachineCommand = std::function<uint32_t(const std::string& command, std::string* text)>;

  HostClient(Kernel* kernel, int socket, MachineCommand machine);
  ~HostClient() override;

  // Serves the connection until its end; then the process dies.
  void Serve();
  // Ends the connection from the host's side (shutdown).
  void Disconnect();

  void* MapView(int arena_fd, uint64_t offset, size_t length) override;
  void UnmapView(void* address, size_t length) override;

 private:
  bool OnHello(const platform::win32::host::Frame& frame);
  // Reads frames and handles them until one brings a request that may
  // block: the reading then goes on on another thread and the request runs
  // on this one. At the end of the stream it says so (reading_ended_).
  void ReadFrames();
  // Handles `frame` at once, or gives the work of a request that may block
  // (empty for one handled). `placed`: a device control's input read into
  // its system buffer.
  std::function<void()> OnFrame(platform::win32::host::Frame& frame, std::shared_ptr<ControlInput> placed);
  // Takes the payload over.
  std::function<void()> OnIoctl(uint32_t id, platform::win32::host::Payload& payload,
                                std::shared_ptr<ControlInput> placed);
  void OnSubscribe(uint32_t id, platform::win32::host::Reader& reader);
  void Reply(uint32_t id, uint32_t status, uint64_t value, const std::string& text = {});

  Kernel* kernel_;
  int socket_;
  platform::win32::host::Channel channel_;
  MachineCommand machine_;
  std::shared_ptr<InProcessLink> link_;
  std::string name_;
  // Guards the views waiting and answered, the subscription count, ended_
  // and reading_ended_.
  std::mutex mutex_;
  Threads workers_;
  // The last reader of the connection saw its end.
  std::condition_variable read_all_;
  bool reading_ended_ = false;
  // Reverse requests waiting for the client's answer.
  std::condition_variable answers_;
  uint32_t next_view_id_ = 1;
  uint32_t next_subscription_ = 1;
  std::map<uint32_t, uint64_t*> views_waiting_;
  std::map<uint32_t, bool> views_answered_;
  bool ended_ = false;
};

}  // namespace ksim
