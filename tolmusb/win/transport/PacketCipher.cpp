/*
 * Seals and opens packet bodies with AES-256-GCM, and offers a separate RC4 pass. Seal and Open
 * handle a body laid out as counter, ciphertext and tag, and both go through Crypt, which holds
 * lock_ while it gets a keyed context from State, builds the nonce and runs OpenSSL. Sealing needs
 * counters that rise within a stream; opening reads the counter from the body and hands it back to
 * the caller. Both ends must use the same secret, sender, stream and type word, or the tag check
 * fails.
 */
#include "tolmusb/win/transport/PacketCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <memory>
#include <utility>

#include "common/Core/Buffer.h"
#include "tolmusb/win/transport/PacketFormat.h"

namespace tarvo::USB::Packet {

namespace {

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 12>;

// The AES key is derived from the connection's key, whose length the
// account server chooses.
bool DeriveKey(const std::string& secret, Key& key) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                       EVP_PKEY_CTX_free);
  // Part of the derivation: both ends need these exact bytes to get the same key. The terminating
  // zero is left out below.
  static const char kInfo[] = "velmora usb packets aes-256-gcm";
  size_t length = key.size();
  return context && EVP_PKEY_derive_init(context.get()) > 0 &&
         EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_key(context.get(), reinterpret_cast<const unsigned char*>(secret.data()),
                                    static_cast<int>(secret.size())) > 0 &&
         EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<const unsigned char*>(kInfo),
                                     sizeof kInfo - 1) > 0 &&
         EVP_PKEY_derive(context.get(), key.data(), &length) > 0 && length == key.size();
}

// Byte 0 is the sender, byte 1 the stream, bytes 2 and 3 stay zero and bytes 4 to 11 hold the
// counter. Two sides or two streams sharing a key therefore get different nonces for equal
// counters.
Nonce MakeNonce(Side sender, Stream stream, uint64_t counter) {
  Nonce nonce{};
  nonce[0] = static_cast<uint8_t>(sender);
  nonce[1] = static_cast<uint8_t>(stream);
  WriteAt<uint64_t>(nonce.data() + 4, 0, counter);
  return nonce;
}

}  // namespace

// XORs the data with the key stream, so the same call encrypts and decrypts. The state is rebuilt
// on each call, so a body must be passed whole: a second call would start the stream again. An
// empty key leaves the data as it is.
void Rc4Apply(const std::string& key, uint8_t* data, size_t length) {
  if (key.empty()) return;
  uint8_t state[256];
  for (int index = 0; index < 256; ++index) state[index] = static_cast<uint8_t>(index);
  // Eight bits on purpose: the sums wrap modulo 256 and stay valid indexes into state.
  uint8_t j = 0;
  for (int index = 0; index < 256; ++index) {
    j = static_cast<uint8_t>(j + state[index] + static_cast<uint8_t>(key[index % key.size()]));
    std::swap(state[index], state[j]);
  }
  uint8_t i = 0;
  j = 0;
  for (size_t position = 0; position < length; ++position) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + state[i]);
    std::swap(state[i], state[j]);
    data[position] ^= state[static_cast<uint8_t>(state[i] + state[j])];
  }
}

// Keeps one context per direction, so switching between sealing and opening under one secret needs
// no new key setup.
struct GcmCipher::State {
  using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

  ~State() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(secret.data(), secret.size());
  }

  // The context of one direction under `fresh`: the key is derived anew
  // only for another connection key, and a context is keyed once per key.
  EVP_CIPHER_CTX* Keyed(bool encrypting, const std::string& fresh) {
    if (!derived || fresh != secret) {
      // Both directions lose their keyed mark, since both contexts still hold the old key. If the
      // derivation fails, derived stays false and the next call tries again.
      derived = encrypt_keyed = decrypt_keyed = false;
      OPENSSL_cleanse(secret.data(), secret.size());
      secret.clear();
      if (fresh.empty() || !DeriveKey(fresh, key)) return nullptr;
      secret = fresh;
      derived = true;
    }
    EVP_CIPHER_CTX* context = encrypting ? encrypt.get() : decrypt.get();
    bool& keyed = encrypting ? encrypt_keyed : decrypt_keyed;
    if (!keyed && context) {
      // Sets cipher and key but no nonce; Crypt supplies that for each packet.
      const auto init = encrypting ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
      keyed = init(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) > 0;
    }
    return keyed ? context : nullptr;
  }

  Context encrypt{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  Context decrypt{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  // The connection key that `key` was derived from.
  std::string secret;
  Key key{};
  bool derived = false;
  bool encrypt_keyed = false;
  bool decrypt_keyed = false;
};

GcmCipher::GcmCipher() : state_(std::make_unique<State>()) {}

GcmCipher::~GcmCipher() = default;

bool GcmCipher::Crypt(bool encrypt, const std::string& secret, Side sender, Stream stream, uint64_t counter,
                      uint32_t type_word, std::initializer_list<std::span<const uint8_t>> pieces, uint8_t* out) {
  std::lock_guard lock(lock_);
  uint64_t& last = last_sealed_[static_cast<size_t>(stream)];
  // A GCM nonce must not be used twice under one key, so a counter that does not rise is refused.
  // After 7, sealing 7 or 6 fails and 8 passes.
  if (encrypt && counter <= last) return false;
  EVP_CIPHER_CTX* context = state_->Keyed(encrypt, secret);
  if (!context) return false;
  // Counted as used before encrypting, so a failure further down cannot lead to the same nonce
  // being used again.
  if (encrypt) last = counter;
  const Nonce nonce = MakeNonce(sender, stream, counter);
  // Authenticated but not encrypted: a type word or counter changed on the way makes opening fail.
  uint8_t associated[12];
  WriteAt<uint32_t>(associated, 0, type_word);
  WriteAt<uint64_t>(associated + 4, 0, counter);
  int produced = 0;
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // Only the nonce is new: the context keeps its cipher and key schedule.
  if (init(context, nullptr, nullptr, nullptr, nonce.data()) <= 0 ||
      update(context, nullptr, &produced, associated, sizeof associated) <= 0) {
    return false;
  }
  uint8_t* at = out;
  for (std::span<const uint8_t> piece : pieces) {
    // Updates take int lengths; bodies are bounded well below that.
    if (!piece.empty() && update(context, at, &produced, piece.data(), static_cast<int>(piece.size())) <= 0) {
      return false;
    }
    at += piece.size();
  }
  if (encrypt) {
    // GCM's final step writes no bytes, so `at` still points just past the ciphertext, where the
    // tag goes.
    return EVP_EncryptFinal_ex(context, at, &produced) > 0 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kSealTagBytes, at) > 0;
  }
  // The tag follows the ciphertext where it lies, wherever the plaintext goes.
  const std::span<const uint8_t> ciphertext = *(pieces.end() - 1);
  void* tag = const_cast<uint8_t*>(ciphertext.data() + ciphertext.size());
  // The updates have already written the plaintext when the tag is checked here, so the output may
  // be used only if this returns true.
  return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kSealTagBytes, tag) > 0 &&
         EVP_DecryptFinal_ex(context, at, &produced) > 0;
}

bool GcmCipher::Seal(const std::string& secret, Side sender, Stream stream, uint64_t counter, uint32_t type_word,
                     std::initializer_list<std::span<const uint8_t>> pieces, CBuffer& out, size_t offset) {
  size_t length = 0;
  for (std::span<const uint8_t> piece : pieces) length += piece.size();
  // GCM ciphertext is as long as its plaintext, so the size is exact before anything is encrypted.
  const size_t size = offset + kSealCounterBytes + length + kSealTagBytes;
  if (out.Resize(size) != size) return false;
  uint8_t* body = out.GetData() + offset;
  WriteAt<uint64_t>(body, 0, counter);
  return Crypt(true, secret, sender, stream, counter, type_word, pieces, body + kSealCounterBytes);
}

bool GcmCipher::Open(const std::string& secret, Side sender, Stream stream, uint32_t type_word, uint8_t* data,
                     size_t length, uint64_t& counter, size_t& plain_length, uint8_t* into) {
  // Without this check the subtraction below would wrap for a short body.
  if (length < kSealOverhead) return false;
  counter = ReadAt<uint64_t>(data, 0);
  plain_length = length - kSealOverhead;
  uint8_t* cipher = data + kSealCounterBytes;
  return Crypt(false, secret, sender, stream, counter, type_word, {{cipher, plain_length}}, into ? into : cipher);
}

}  // namespace tarvo::USB::Packet
