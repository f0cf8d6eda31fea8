#pragma once

#include <string>

#include "testing/TempFolder.h"

namespace tarvo::Net::Testing {

// A certificate authority of the test's own (RSA 2048, SHA-256), made with
// the openssl command line in a temporary folder removed with the object.
// Its keys and those of the certificates it issues are copies of keys the
// build made once.
class TestCA {
 public:
  struct Issued {
    std::string certificate_path;
    std::string key_path;
    // Certificate then key, as an identity text.
    std::string identity;
  };

  // `name` tells several authorities of one test apart.
  explicit TestCA(const std::string& name = "Velmora Test Root");
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  bool ok() const { return ok_; }
  const std::string& folder() const { return folder_.path(); }
  std::string root_path() const { return folder_ / "ca.pem"; }
  std::string RootPem() const;

  // A certificate for `common_name` with `serial`, valid for a day, naming
  // `dns_name` as its subject alternative name when given. Empty paths on
  // failure.
  Issued Issue(const std::string& common_name, long serial, const std::string& dns_name = "");
  // The certificate (PEM) that signs the request `request_pem` with `serial`,
  // valid for a day; empty on failure.
  std::string SignRequest(const std::string& request_pem, long serial);

 private:
  bool Run(const std::string& command) const;
  // Copies the next key of the build's pool to `file` in the folder.
  bool TakePoolKey(const std::string& file) const;

  velmora::test::TempFolder folder_{"velmora-ca"};
  bool ok_ = false;
  int issued_ = 0;
};

// Runs `command` through the shell; true when it exits with 0.
bool RunShell(const std::string& command);
std::string ReadFile(const std::string& path);

}  // namespace tarvo::Net::Testing
