#pragma once

#include <json/value.h>

#include <string>

#include "gui/windows/usb_tree/NodeTree.h"

// Small node trees for the tests of the model and the lists.
namespace tarvo::gui::Testing {

Json::Value Parse(const std::string& text);
// A recorded event of testing/fixtures.
Json::Value ReadFixture(const std::string& name);
// The rows as one text: headers "[node id]", devices by their device id.
std::string Ids(const DeviceInfoList& rows);

NodeSubtreePtr Local(const std::u16string& id);
void AddRemote(CNodeTree& tree, const std::u16string& id, const std::u16string& name, const std::u16string& email);

// Local node "L" (shared, unshared, offline-in-use, serial port), own node
// "R" (a free device and one the local node uses), offline own node "Q"
// without devices, node "O" of o@x (an invited and a plain device).
CNodeTree MixedTree();

}  // namespace tarvo::gui::Testing
