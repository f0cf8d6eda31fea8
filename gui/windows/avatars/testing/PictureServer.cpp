/*
 * Plays an HTTPS server for the avatar tests: a TLS peer run as s_server accepts on a free
 * loopback port, and a background thread writes the canned reply once the request has arrived. The
 * constructor points the shared trust settings at the test authority, and the destructor puts the
 * defaults back.
 */
#include "gui/windows/avatars/testing/PictureServer.h"

#include "common/Net/SSLContext.h"
#include "common/Net/connect/testing/Daemon.h"

namespace velmora::test {

PictureServer::PictureServer() {
  if (!ca_.ok()) return;
  tarvo::SSL::TrustSettings trust = tarvo::SSL::DefaultTrustSettings();
  const std::string root = ca_.RootPem();
  const std::string root_path = ca_.root_path();
  trust.root_certificate = [root] { return root; };
  trust.root_file_path = [root_path] { return root_path; };
  tarvo::SSL::SetTrustSettings(trust);
  identity_ = ca_.Issue("localhost", 7, "localhost");
  ok_ = !identity_.certificate_path.empty();
}

PictureServer::~PictureServer() {
  Finish();
  server_.reset();
  tarvo::SSL::SetTrustSettings(tarvo::SSL::DefaultTrustSettings());
}

int PictureServer::Serve(std::string reply) {
  // The playing thread holds a raw pointer to the peer, so it is joined before the peer is
  // destroyed.
  Finish();
  server_.reset();
  const int port = tarvo::Net::Testing::FreeLoopbackPort();
  server_ = std::make_unique<tarvo::Net::Testing::OpenSSLPeer>(
      std::vector<std::string>{"s_server", "-4", "-quiet", "-accept", std::to_string(port), "-cert",
                               identity_.certificate_path, "-key", identity_.key_path});
  // Without a listener no thread starts, and 0 tells the caller there is no port.
  if (!tarvo::Net::Testing::WaitForListener(port)) return 0;
  playing_ = std::thread([server = server_.get(), reply = std::move(reply)] {
    if (server->WaitFor("Connection: close\r\n\r\n", 60000)) server->Write(reply);
  });
  return port;
}

void PictureServer::Finish() {
  if (playing_.joinable()) playing_.join();
}

std::string PictureServer::Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace velmora::test
