/*
 * Supplies the real parts a session is built from, mostly as callables that make a new object when
 * they are called, and hands them to Session::Create. One process-wide flag links the parts: the
 * upgrade hook raises it and the client registry is given the function that reads it.
 */
#include "daemon/win/SessionFactory.h"

#include <atomic>

#include "common/Control/ClientRegistry.h"
#include "common/PeerLink/PeerConnector.h"
#include "common/Session/Chat/ChatManagerImpl.h"
#include "common/Session/DeviceConnectionsImpl.h"
#include "common/Session/NodesManagerImpl.h"
#include "common/Session/SystemNetwork.h"
#include "tolmusb/win/drivers/DriverLinks.h"
#include "tolmusb/win/multi/UsbTranslators.h"
#include "tolmusb/win/notes/Notifications.h"

namespace tarvo {
namespace {

// Set to true and never reset, so a session created after the demand sees it as well. Atomic
// because it may be raised and read on different threads.
std::atomic<bool> upgrade_required{false};

class RealSessionFactory : public SessionFactory {
 public:
  std::shared_ptr<Session> Create(std::shared_ptr<Settings::User> user, Session::LogoutCallback logout) override {
    Session::Parts parts;
    // Passes the function rather than its current result, so a demand raised after the registry
    // was made can still be seen.
    parts.control = [] { return std::make_shared<Control::ClientRegistry>(IsSoftwareUpgradeRequired); };
    parts.chat_manager = [] { return ChatManagerImpl::Create(); };
    parts.device_connector = [] {
      PeerLink::ConnectorLimits limits;
      // Taken from the class that device_connections makes below, so the connector's limit follows
      // that class's own number of offers.
      limits.connection_offers = SessionParts::DeviceConnectionsImpl::HandshakeOffers();
      return PeerLink::CreateDeviceConnector(limits);
    };
    parts.device_connections = [] {
      SessionParts::DeviceConnectionsOptions options;
      options.translators = std::make_shared<USB::UsbTranslators>();
      // Runs the same device-change handling as the service's device event.
      options.refresh_devices = [] { USB::Notifications::Get()->OnDeviceChange(); };
      return std::make_shared<SessionParts::DeviceConnectionsImpl>(std::move(options));
    };
    parts.nodes_manager = [] { return std::make_shared<SessionParts::NodesManagerImpl>(); };
    parts.usb_driver_check = USB::Driver::Check;
    parts.com_driver_check = COM::Driver::Check;
    parts.require_software_upgrade = RequireSoftwareUpgrade;
    parts.local_network = [] { return SessionParts::SystemNetwork(); };
    return Session::Create(std::move(user), std::move(logout), parts);
  }
};

}  // namespace

std::shared_ptr<SessionFactory> CreateSessionFactory() { return std::make_shared<RealSessionFactory>(); }

void RequireSoftwareUpgrade() { upgrade_required = true; }

bool IsSoftwareUpgradeRequired() { return upgrade_required; }

}  // namespace tarvo
