#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "common/Net/CertificateSerial.h"
#include "common/Net/SSLContext.h"

// The node's identity (its certificate, chain and key as one PEM text, the
// chain ending with the root of the machine's trust settings) and the
// certificates of peers. Every function may run on any thread, keeps no
// state, and releases the calling thread's TLS error state before it returns.
namespace tarvo::SSL {

// Whether a stored identity is usable: the key (when `check_key`) belongs to
// the first certificate, the last certificate is the root itself, the first
// chains to the root through the text's certificates, and every certificate
// is within its dates. Failures are logged with their reason.
bool ValidateIdentity(const std::string& identity, bool check_key);

// Seconds since 1970-01-01 UTC of a certificate time; fills `calendar` when
// given. Fractions and zone suffixes are ignored and the time read as UTC.
// 0 for a time that cannot be read.
int64_t ASN1TimeToTime(const ASN1_TIME* time, struct tm* calendar = nullptr);

// Both validity dates of the text's first certificate; false (outputs
// unchanged) when no certificate could be read.
bool GetIssueDate(const std::string& certificate, int64_t& issued, int64_t& expires);
// The first certificate's expiry, 0 when none could be read.
int64_t GetExpireDate(const std::string& certificate);

// A new RSA key of `bits` and a request signed with it (SHA-256) whose
// subject is exactly "description" then "emailAddress". Both outputs are
// PEM; the key is unencrypted PKCS#8. Only both non-empty are usable.
void GenerateCSR(int bits, const std::string& description, const std::string& email, std::string& request,
                 std::string& key);

// The first subject entry named `field` (short name, long name or dotted
// number) of the text's first certificate, as UTF-8. False (value unchanged)
// when the certificate, the field or the entry is missing.
bool GetSubjectEntry(const std::string& certificate, const std::string& field, std::string& value);

// The node id of a common name: "node 12" and "12" give 12; anything else 0.
uint64_t NodeIdFromCommonName(const std::string& common_name);

// Handshakes as a TLS client on a connected blocking socket with `context`,
// reads the peer's serial and node id, and shuts TLS down again, awaiting
// the peer's close notification; the handshake and the shutdown together
// end within `deadline_ms`, whatever the peer sends. The socket stays open
// for the caller. True only when both outputs are non-zero.
bool ProbePeer(int socket, const ContextPtr& context, int deadline_ms, int64_t& serial, uint64_t& node_id);

}  // namespace tarvo::SSL
