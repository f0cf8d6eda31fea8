/*
 * Makes a throw-away certificate authority by running openssl commands in a temporary folder. The
 * constructor writes ca.key and the self-signed ca.pem, and Issue and SignRequest sign with both,
 * so they need ok() to be true. They share the issued_ counter for their file names, which keeps
 * the files of earlier certificates from being overwritten.
 */
#include "common/Net/testing/TestCA.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tarvo::Net::Testing {
namespace {

// The next key of the build's pool: the keys one process takes all differ,
// up to the pool's size.
std::string NextPoolKey() {
  static std::atomic<int> next{0};
  // With a pool of 8, calls one to eight give key-0 to key-7 and the ninth gives key-0 again. The
  // atomic counter lets threads take keys at once.
  return std::string(VELMORA_TEST_KEY_POOL) + "/key-" + std::to_string(next++ % VELMORA_TEST_KEY_COUNT) + ".pem";
}

}  // namespace

bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

TestCA::TestCA(const std::string& name) {
  // Verifiers need CA:TRUE and keyCertSign on the root before they accept certificates signed by
  // it. A failed key copy skips the openssl run.
  ok_ = TakePoolKey("ca.key") &&
        Run("openssl req -x509 -new -key ca.key -sha256 -days 2 -out ca.pem -subj '/CN=" + name +
            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

std::string TestCA::RootPem() const { return ReadFile(root_path()); }

bool TestCA::Run(const std::string& command) const {
  // The cd happens in the shell started for this command, so relative file names resolve in the
  // folder while the test's own working directory stays put.
  return RunShell("cd '" + folder_.path() + "' && " + command + " >/dev/null 2>&1");
}

bool TestCA::TakePoolKey(const std::string& file) const {
  std::error_code error;
  // The overload with an error code reports a failed copy through the return value rather than by
  // throwing.
  std::filesystem::copy_file(NextPoolKey(), folder_ / file, std::filesystem::copy_options::overwrite_existing, error);
  return !error;
}

TestCA::Issued TestCA::Issue(const std::string& common_name, long serial, const std::string& dns_name) {
  // A first Issue uses leaf1; a SignRequest after it uses signed2.
  const std::string base = "leaf" + std::to_string(++issued_);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(folder_ / (base + ".ext"))
      << "basicConstraints=CA:FALSE\n"
      << (dns_name.empty() ? "" : "subjectAltName=DNS:" + dns_name + "\n");
  const bool made =
      TakePoolKey(base + ".key") &&
      Run("openssl req -new -key " + base + ".key -sha256 -out " + base + ".csr -subj '/CN=" + common_name + "'") &&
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
  // By default openssl leaves out extensions the request asks for, so the .ext file decides that
  // this is no authority.
  if (!Run("openssl x509 -req -sha256 -days 1 -in " + base + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
           std::to_string(serial) + " -extfile " + base + ".ext -out " + base + ".pem")) {
    return {};
  }
  return ReadFile(folder_ / (base + ".pem"));
}

}  // namespace tarvo::Net::Testing
