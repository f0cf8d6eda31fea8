#pragma once

#include <json/value.h>

#include "gui/windows/common/JsonKeyMapper.h"

// The service's short form of a node, its devices, connections and invites
// ("nid", "devs", "st": "onl") in the desktop client's long form ("id_comp",
// "devices", "status": "online"), and the service's connection-status
// notification in the client's record.
//
// Not the node tree the windows show (gui/windows/usb_tree/NodeTree.h, the
// records the model publishes): this one is JSON conversion for the client
// library of this folder, which keeps the long form in its CDllModel and
// hands it to the controller in its events.
namespace tarvo::control {

extern const JsonNameTable kNodeStatusNames;
extern const JsonNameTable kDeviceStatusNames;
extern const JsonNameTable kConnectionStatusNames;
extern const JsonNameTable kInviteStatusNames;
extern const JsonNameTable kDeviceKindNames;
extern const JsonNameTable kCompressionNames;

// A fresh node object; "devices" is always there (empty without "devs").
// Members no rule names are dropped. Throws the JSON library's error for a
// message whose members have shapes the service never sends (a device that
// is text, say); the callers drop such a message.
Json::Value ConvertNodeTree(const Json::Value& message);

// The client's record of one "connection_status" notification.
Json::Value ConvertConnectionStatus(const Json::Value& message);

}  // namespace tarvo::control
