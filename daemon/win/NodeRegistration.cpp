/*
 * Registers test nodes one by one: each pass makes a key and certificate request, trades the
 * request for a certificate, and saves certificate and key in a user record. One suffix marks the
 * pass's host name, hardware id and user name, which keeps the nodes apart.
 */
#include "daemon/win/NodeRegistration.h"

#include <cstdio>

#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Settings/User.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Net/SSLContext.h"
#include "common/Net/https/AddNode.h"
#include "common/Net/identity/NodeIdentity.h"

namespace tarvo::Entry {
namespace {

// Registers one node; true when its identity was saved.
bool RegisterNode(const std::string& email, const std::string& password, const std::string& suffix) {
  Net::NodeForm node{email, password, Core::Tools::GetHostName() + suffix, Core::Tools::GetHardwareId() + suffix, ""};
  std::string key;
  // Fills node.csr for sending; the private key stays in the local `key`.
  SSL::GenerateCSR(2048, node.hardware_id, "_", node.csr, key);
  const std::string certificate = Net::AddNode(node);
  if (certificate.empty()) return false;
  std::shared_ptr<Settings::User> user = Settings::User::Get(Core::Tools::GetConsoleUser() + suffix, "");
  user->SetEmail(email);
  user->SetHid(node.hardware_id);
  user->SetIdent(certificate + key);
  return user->Save();
}

}  // namespace

void CreateNodes(const std::string& email, const std::string& password, int count) {
  SSL::Initialize();
  for (int index = 0; index < count; ++index) {
    char suffix[16];
    // Index 7 gives "-0000000007": 11 characters and the terminator, within the 16.
    std::snprintf(suffix, sizeof suffix, "-%.10d", index);
    RegisterNode(email, password, suffix);
  }
}

}  // namespace tarvo::Entry
