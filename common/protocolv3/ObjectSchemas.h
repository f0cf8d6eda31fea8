#pragma once

#include "common/protocolv3/Object.h"

// The records that the account server and the service embed in their
// messages. Each builder returns a fresh, independent declaration; the
// message schemas call them while they are built at start-up.
namespace tarvo::protocolv3::schema {

// The computer's operating system: "name", "ver", "bits".
validate::Object MakeOs();
// A node's own description ("diff", "node").
validate::Object MakeXNode();
// The accounts a user sees ("uid", "diff", "accs").
validate::Object MakeXAccs();
// One account: revision, e-mail, API level, nodes, invitations.
validate::Object MakeAccount();
// One node: status, name, devices, addresses and reachability.
validate::Object MakeNode();
// One device of a node: status and description.
validate::Object MakeDevice();
// A device's description; "kind" tells USB ("usb") from serial ("ser").
validate::Object MakeDevInfo();
// The USB details of a device: port, class triple, ids and revision.
validate::Object MakeUsbInfo();
// An invitation; any non-empty object.
validate::Object MakeInvite();
// The banners; any non-empty object.
validate::Object MakeXBanners();

}  // namespace tarvo::protocolv3::schema
