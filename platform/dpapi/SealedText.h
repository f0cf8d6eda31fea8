#pragma once

#include <string>

// Secrets kept in text settings (the node identity, the proxy password):
// sealed with the machine's data protection and written as standard Base64
// of exactly the sealed bytes. Stateless; any thread.
namespace platform::dpapi {

// False with a reason for the log when the machine cannot seal the text;
// the secret must then not be stored at all.
bool SealText(const std::string& clear, std::string& sealed_text, std::string& reason);

// False with a reason when the text is not sealed Base64 or does not open on
// this machine; `clear` is then left untouched.
bool UnsealText(const std::string& sealed_text, std::string& clear, std::string& reason);

}  // namespace platform::dpapi
