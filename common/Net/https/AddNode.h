#pragma once

#include <string>

namespace tarvo::Net {

// What a node sends to be added to an account: the account's credentials,
// the node's name and hardware id, and its certificate request (PEM).
struct NodeForm {
  std::string email;
  std::string password;
  std::string name;
  std::string hardware_id;
  std::string csr;
};

// Adds the node to the account on the account server ("/nodes/add" on port
// "8063" of the setting "master_host", the form signed) and waits for the
// answer: the certificate the server issued, or empty with the failure
// logged, each line naming the node.
std::string AddNode(const NodeForm& node);

}  // namespace tarvo::Net
