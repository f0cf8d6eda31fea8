/*
 * Holds constant tables of word pairs, one per subject, and hands each out by reference, so
 * callers share the tables instead of building their own.
 */
#include "gui/windows/ServiceWords.h"

namespace tarvo::gui::service_words {

namespace {

const Table kNodeStatus = {{"onl", "online"}, {"off", "offline"}, {"del", "deleted"}};
// Three words share "online", so the original word can't be recovered from the result. "del"
// becomes "offline" here but "deleted" in kNodeStatus, so the two tables are not interchangeable.
const Table kDeviceAccess = {
    {"shr", "online"}, {"onl", "online"}, {"lok", "online"}, {"del", "offline"}, {"off", "offline"}};
// Two words change their meaning on the way: "shared" becomes "done" and "deleted" becomes
// "aborted".
const Table kConnectionState = {{"connecting", "connecting"}, {"sharing", "sharing"},
                                {"shared", "done"},           {"reconnecting", "reconnecting"},
                                {"disconnecting", "disconnecting"}, {"deleted", "aborted"}};
const Table kInvitationState = {{"created", "created"}, {"accepted", "accepted"}, {"deleted", "deleted"}};
const Table kDeviceKind = {{"ser", "comport"}, {"usb", "usbdevice"}};
const Table kCompression = {{"no", "no"}, {"lz4", "lz4"}, {"zlib", "zlib"}};
// Each word maps to itself, which is why one table can serve both directions below.
const Table kProxyType = {{"none", "none"}, {"http", "http"}, {"socks4", "socks4"}, {"socks5", "socks5"}};

}  // namespace

const Table& NodeStatus() { return kNodeStatus; }
const Table& DeviceAccess() { return kDeviceAccess; }
const Table& ConnectionState() { return kConnectionState; }
const Table& InvitationState() { return kInvitationState; }
const Table& DeviceKind() { return kDeviceKind; }
const Table& Compression() { return kCompression; }
const Table& ProxyTypeFromService() { return kProxyType; }
const Table& ProxyTypeToService() { return kProxyType; }

}  // namespace tarvo::gui::service_words
