#include "common/Net/testing/TestCA.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tarvo::Net::Testing {

bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

TestCA::TestCA(const std::string& name) {
  ok_ = Run("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -keyout ca.key -out ca.pem -subj '/CN=" +
            name + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

std::string TestCA::RootPem() const { return ReadFile(root_path()); }

bool TestCA::Run(const std::string& command) const {
  return RunShell("cd '" + folder_.path() + "' && " + command + " >/dev/null 2>&1");
}

TestCA::Issued TestCA::Issue(const std::string& common_name, long serial, const std::string& dns_name) {
  const std::string base = "leaf" + std::to_string(++issued_);
  std::ofstream(folder_ / (base + ".ext"))
      << "basicConstraints=CA:FALSE\n"
      << (dns_name.empty() ? "" : "subjectAltName=DNS:" + dns_name + "\n");
  const bool made =
      Run("openssl req -newkey rsa:2048 -sha256 -nodes -keyout " + base + ".key -out " + base + ".csr -subj '/CN=" +
          common_name + "'") &&
      Run("openssl x509 -req -sha256 -days 1 -in " + base + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
          std::to_string(serial) + " -extfile " + base + ".ext -out " + base + ".pem");
  if (!made) return {};
  Issued issued;
  issued.certificate_path = folder_ / (base + ".pem");
  issued.key_path = folder_ / (base + ".key");
  issued.identity = ReadFile(issued.certificate_path) + ReadFile(issued.key_path);
  return issued;
}

std::string TestCA::SignRequest(const std::string& request_pem, long serial) {
  const std::string base = "signed" + std::to_string(++issued_);
  std::ofstream(folder_ / (base + ".csr")) << request_pem;
  std::ofstream(folder_ / (base + ".ext")) << "basicConstraints=CA:FALSE\n";
  if (!Run("openssl x509 -req -sha256 -days 1 -in " + base + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
           std::to_string(serial) + " -extfile " + base + ".ext -out " + base + ".pem")) {
    return {};
  }
  return ReadFile(folder_ / (base + ".pem"));
}

}  // namespace tarvo::Net::Testing
