#pragma once

// Whether the program at the far end of a local TCP link is the service.
// The control link is anonymous by design (anonymous TLS, no certificate on
// either side), so before a client sends anything on a new link it asks the
// system who holds the other end, as the TCP table with owning processes
// tells it: the accepted socket's owner and the user of the process holding
// it, or, for a link not accepted yet, the same of the listener it waits on;
// each must be the account of the service's record. Any local user can
// listen on the service's port while the service is down; only the
// service's account passes.
namespace tarvo::Control {

// The service whose account the far end must run in.
inline constexpr char16_t kServiceName[] = u"velmora";

enum class ServiceEnd {
  kService,       // every owner the system tells of runs as the service's account
  kOtherProgram,  // an owner of the far end (or of its listener) is another user
  kUnknown,       // the far end is no socket of this machine (another host, or
                  // gone meanwhile), or the service's account names no user
};

// Asks about connected TCP socket `socket` (blocking, reads /proc; any loop).
ServiceEnd CheckServiceEnd(int socket);

}  // namespace tarvo::Control
