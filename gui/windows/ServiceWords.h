#pragma once

#include <map>
#include <string>

// Words of the service's messages and the words the client's model uses for
// them, built once while the program loads. A word that a table does not
// hold has no translation; the service link decides what then happens.
namespace tarvo::gui::service_words {

using Table = std::map<std::string, std::string>;

const Table& NodeStatus();
const Table& DeviceAccess();
const Table& ConnectionState();
const Table& InvitationState();
const Table& DeviceKind();
const Table& Compression();
const Table& ProxyTypeFromService();
const Table& ProxyTypeToService();

}  // namespace tarvo::gui::service_words
