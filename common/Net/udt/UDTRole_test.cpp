/*
 * Checks the role choice on a table of endpoint pairs, each tried from both ends, and then the
 * text forms of roles and addresses.
 */
#include "common/Net/udt/UDTRole.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tarvo::Net {
namespace {

// inet_pton stores the address in network byte order, the form UDTEndpoint holds; a malformed
// literal fails the expectation, yet an endpoint is still returned.
UDTEndpoint Endpoint(const char* address, uint16_t port) {
  UDTEndpoint endpoint;
  EXPECT_EQ(inet_pton(AF_INET, address, &endpoint.address), 1);
  endpoint.port = port;
  return endpoint;
}

TEST(UDTRole, ChosenFromTheAddressesThenThePorts) {
  struct Case {
    const char* name;
    UDTEndpoint local;
    UDTEndpoint remote;
    UDTRole local_role;
  } kCases[] = {
      {"greater address", Endpoint("10.0.0.2", 700), Endpoint("10.0.0.1", 800), UDTRole::kMaster},
      {"equal addresses, greater port", Endpoint("10.0.0.1", 800), Endpoint("10.0.0.1", 700), UDTRole::kMaster},
      // Read in network byte order on this machine, 1.0.0.2 would be the
      // greater number.
      {"compared in host byte order", Endpoint("1.0.0.2", 1), Endpoint("2.0.0.1", 1), UDTRole::kSlave},
      {"compared unsigned", Endpoint("200.0.0.1", 1), Endpoint("100.0.0.1", 9), UDTRole::kMaster},
      {"port does not count when the addresses differ", Endpoint("10.0.0.1", 9000), Endpoint("10.0.0.2", 1),
       UDTRole::kSlave},
  };
  for (const Case& test : kCases) {
    // Adds the row's name to a failure message, as the rows share the same expectations.
    SCOPED_TRACE(test.name);
    EXPECT_EQ(ChooseUDTRole(test.local, test.remote), test.local_role);
    // The peer, given the pairs swapped, takes the other role.
    EXPECT_NE(ChooseUDTRole(test.remote, test.local), test.local_role);
  }
}

TEST(UDTRole, NamesAndAddressText) {
  EXPECT_STREQ(UDTRoleName(UDTRole::kMaster), "Master");
  EXPECT_STREQ(UDTRoleName(UDTRole::kSlave), "Slave");
  EXPECT_EQ(Endpoint("192.168.17.4", 1).AddressText(), "192.168.17.4");
}

}  // namespace
}  // namespace tarvo::Net
