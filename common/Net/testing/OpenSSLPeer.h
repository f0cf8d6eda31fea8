#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvo::Net::Testing {

// A real `openssl` program (s_client, s_server) as the peer of a test: its
// standard input is ours to write, its output and errors ours to read. It
// is killed when the object goes.
class OpenSSLPeer {
 public:
  explicit OpenSSLPeer(const std::vector<std::string>& arguments);
  ~OpenSSLPeer();
  OpenSSLPeer(const OpenSSLPeer&) = delete;
  OpenSSLPeer& operator=(const OpenSSLPeer&) = delete;

  bool Write(const std::string& text);
  void CloseInput();
  // Waits until the output so far holds `text`; false after `timeout_ms`
  // or when the program ended without writing it.
  bool WaitFor(const std::string& text, int timeout_ms = 20000);
  const std::string& output() const { return output_; }
  // Waits for the program's end; its exit status, or -1.
  int Wait();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_pipe_ = -1;
  std::string output_;
};

// `openssl s_server -4 -accept <port>` with `arguments` after them, on a
// free loopback port (written to `port`), once it says it accepts; null when
// it never did. A port found free can be taken by a test running beside this
// one before the server binds it, so a refused port is given up for another.
std::unique_ptr<OpenSSLPeer> StartOpenSSLServer(const std::vector<std::string>& arguments, int& port);

}  // namespace tarvo::Net::Testing
