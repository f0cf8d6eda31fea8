#pragma once

#include <cstdint>
#include <string>

#include "common/Net/identity/Pem.h"

namespace tarvo::AccountServer {

// The test root and what it signs. The root and the server's leaf live as
// PEM files in one folder ("root.pem"/"root.key", "server.pem"/"server.key");
// the nodes trust "root.pem" as a file of their machine root, so nothing here
// is compiled into any program. Keys are written readable by the owner only.
// Not bound to a loop: one object is used by one loop at a time.
class CertificateAuthority {
 public:
  // What signing a node's request gives.
  struct Issued {
    std::string certificate;  // the node's PEM, then the root's PEM as stored
    int32_t serial = 0;
    int64_t expires = 0;  // seconds since 1970
  };

  // Makes the files that are missing in `folder` (created when needed): a
  // self-signed root, then a leaf for `host` (a DNS name and, for an address
  // text, its IP too; "localhost" also names 127.0.0.1) signed by it. An
  // existing root is kept; a leaf is made again only when missing. False,
  // with `error`, when a file could not be made or written.
  static bool Initialize(const std::string& folder, const std::string& host, std::string& error);

  // Reads the four files; false with `error` when one is missing or broken.
  bool Load(const std::string& folder, std::string& error);

  const std::string& root_pem() const { return root_pem_; }
  // The leaf's certificate, the root and the leaf's key: the TLS identity of
  // the server's listeners.
  const std::string& server_identity() const { return server_identity_; }

  // Signs `request` (PEM, RSA of 2048 bits or more, signature checked) for
  // node `nid` with `serial` (1..0x7FFFFFFF) for `days`. The subject is the
  // request's "description", "emailAddress" "_" and CN "node <nid>"; valid
  // from an hour ago; CA:FALSE; serverAuth and clientAuth. False, with
  // `error`, for a request that does not qualify.
  bool SignNodeRequest(const std::string& request, uint64_t nid, int32_t serial, int days, Issued& issued,
                       std::string& error) const;

 private:
  SSL::X509Ptr root_;
  SSL::KeyPtr root_key_;
  std::string root_pem_;
  std::string server_identity_;
};

}  // namespace tarvo::AccountServer
