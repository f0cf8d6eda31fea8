/*
 * Ties one translator, its protocol and a network transport together and runs them. Start brings
 * the port up, configures the protocol, then starts the driver thread and, if the options ask for
 * it, a chain of network reads in which each finished read starts the next. Stop and Terminate set
 * stopping_, which keeps a requested end from being reported as a failed port. network_ is shared
 * between threads under network_lock_, and emptying it ends the read chain.
 */
#include "tolmusb/win/com/ComConnection.h"

#include "common/Core/Buffer.h"
#include "common/Core/Tools.h"
#include "common/Net/Transport.h"
#include "tolmusb/win/com/ClientComTranslator.h"
#include "tolmusb/win/com/ConnectionSettings.h"
#include "tolmusb/win/com/TelnetProtocol.h"

namespace tarvo::COM {
namespace {

// One network read's most bytes.
constexpr size_t kReadChunk = 16384;

}  // namespace

// The constructor is private, so make_shared cannot be used. The object has to live in a
// shared_ptr, since ReadNetwork relies on weak_from_this.
std::shared_ptr<ComConnection> ComConnection::Create(Side side, std::u16string port_name,
                                                     std::shared_ptr<IO::Transport> network, Options options) {
  return std::shared_ptr<ComConnection>(
      new ComConnection(side, std::move(port_name), std::move(network), std::move(options)));
}

ComConnection::ComConnection(Side side, std::u16string port_name, std::shared_ptr<IO::Transport> network,
                             Options options)
    : side_(side), port_name_(std::move(port_name)), network_(std::move(network)), options_(std::move(options)) {
  protocol_ = std::make_shared<CTelnetProtocol>(side_ == Side::kSharing || options_.rfc2217_client_codes, options_.clock);
  std::shared_ptr<ServerComTranslator> translator;
  if (side_ == Side::kSharing) {
    translator = std::make_shared<ServerComTranslator>(port_name_, protocol_, network_, options_.activity);
  } else {
    translator = std::make_shared<ClientComTranslator>(port_name_, protocol_, network_, options_.activity);
  }
  translator->set_open_timing(options_.timing);
  translator_ = translator;
  // A plain pointer back: the translator already shares ownership of the protocol, and a shared
  // one here would keep both alive for good.
  protocol_->SetTranslator(translator_.get());
}

ComConnection::~ComConnection() { Terminate(); }

ConnectionSettings ComConnection::DefaultSettings(Side side, const std::u16string& port_name) {
  ConnectionSettings settings;
  settings.port_name = port_name;
  settings.virtual_port = side == Side::kUsing ? 1 : 0;
  settings.byte6 = 0;
  return settings;
}

int ComConnection::Start() {
  const int result = translator_->Startup();
  if (result != 0) return result;
  const ConnectionSettings settings = DefaultSettings(side_, port_name_);
  // Configured before the driver thread exists, so the first port event already meets the
  // settings. After a failed Startup nothing has been started.
  protocol_->Configure(settings);
  protocol_->ConfigureLines(settings);
  // Stop joins the thread before the connection can go.
  driver_ = std::thread([this] {
    Core::Tools::SetThreadName("com:driver");
    CBuffer unused;
    translator_->GetDataFromDriver(unused);
    if (!stopping_ && options_.on_port_end) options_.on_port_end();
  });
  if (options_.reads_network) ReadNetwork();
  return 0;
}

std::shared_ptr<IO::Transport> ComConnection::Network() {
  std::lock_guard<std::mutex> hold(network_lock_);
  return network_;
}

void ComConnection::ReadNetwork() {
  const std::shared_ptr<IO::Transport> network = Network();
  if (!network) return;
  // A waiting read holds only a weak reference and so does not keep the connection alive. The next
  // read is asked for after the bytes are handed over, which keeps them in order; a count of 0 or
  // an error ends the chain.
  std::weak_ptr<ComConnection> weak = weak_from_this();
  network->Recv(kReadChunk, [weak](const uint8_t* data, size_t count, int error) {
    std::shared_ptr<ComConnection> self = weak.lock();
    if (!self || !self->Network()) return;
    if (count == 0 || error != 0) {
      if (self->options_.on_network_end) self->options_.on_network_end(error);
      return;
    }
    self->translator_->SendDataToDriver(data, static_cast<uint32_t>(count));
    self->ReadNetwork();
  });
}

void ComConnection::Interrupt() {
  stopping_ = true;
  translator_->Interrupt();
}

// Can be called repeatedly, as joinable is false after the first join. It must not run on the
// driver thread, for instance from on_port_end, because a thread cannot join itself.
void ComConnection::Stop() {
  Interrupt();
  translator_->Shutdown();
  if (driver_.joinable()) driver_.join();
  std::lock_guard<std::mutex> hold(network_lock_);
  network_.reset();
}

// The transport is taken out under the lock but closed outside it, since read callbacks take the
// same lock in Network(). A second call finds no transport and only repeats Stop.
void ComConnection::Terminate() {
  std::shared_ptr<IO::Transport> network;
  {
    std::lock_guard<std::mutex> hold(network_lock_);
    network.swap(network_);
  }
  // A network write to the port waiting for a device that takes nothing
  // gives up first, so that the network's loops can end; then a port event
  // waiting in a send to a peer that reads nothing ends with the network,
  // so that Stop can join the driver thread.
  Interrupt();
  if (network) network->Terminate();
  Stop();
}

}  // namespace tarvo::COM
