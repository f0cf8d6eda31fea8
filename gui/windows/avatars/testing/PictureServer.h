#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/Net/testing/OpenSSLPeer.h"
#include "common/Net/testing/TestCA.h"

// The avatar service as the tests play it: an HTTPS server on loopback
// ("localhost", a certificate of the test's own authority, which the
// client trusts while this lives) that answers one GET with the reply the
// test gives.
namespace velmora::test {

class PictureServer {
 public:
  PictureServer();
  // Ends the server and trusts the usual roots again.
  ~PictureServer();
  PictureServer(const PictureServer&) = delete;
  PictureServer& operator=(const PictureServer&) = delete;

  bool ok() const { return ok_; }
  // Listens on a free port, answers the next request with `reply` (a whole
  // HTTP reply); the port.
  int Serve(std::string reply);
  // Waits until the reply of the last Serve was written, or the server
  // gave up waiting for its request.
  void Finish();

  // A "200 OK" reply with its length.
  static std::string Ok(const std::string& body);

 private:
  tarvo::Net::Testing::TestCA ca_;
  tarvo::Net::Testing::TestCA::Issued identity_;
  std::unique_ptr<tarvo::Net::Testing::OpenSSLPeer> server_;
  std::thread playing_;
  bool ok_ = false;
};

}  // namespace velmora::test
