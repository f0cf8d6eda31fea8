#include "platform/dpapi/DataProtection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/machine/MachineRoot.h"

namespace platform::dpapi {
namespace {

constexpr char kKeyFolder[] = "security";
constexpr char kKeyFile[] = "dpapi-machine.key";
constexpr mode_t kKeyFolderMode = 0700;
constexpr mode_t kKeyFileMode = 0600;

// Blob: magic, version, key id, nonce, cipher text, tag. The header up to the
// nonce is authenticated with the text, so a blob cannot be moved to another
// format version or key id without failing.
constexpr uint8_t kMagic[4] = {'V', 'D', 'P', 'B'};
constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kKeyIdSize = 8;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kVersionOffset = sizeof(kMagic);
constexpr size_t kKeyIdOffset = kVersionOffset + 1;
constexpr size_t kNonceOffset = kKeyIdOffset + kKeyIdSize;
constexpr size_t kHeaderSize = kNonceOffset + kNonceSize;
constexpr size_t kOverhead = kHeaderSize + kTagSize;

// Wipes the key from memory when it goes out of scope.
class MachineKey {
 public:
  MachineKey() = default;
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  ~MachineKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

  // The first bytes of the key's SHA-256: tells "another machine" apart
  // from "damaged" without revealing the key.
  std::array<uint8_t, kKeyIdSize> Id() const {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes_.data(), bytes_.size(), digest);
    std::array<uint8_t, kKeyIdSize> id;
    std::memcpy(id.data(), digest, id.size());
    return id;
  }

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string KeyFolderPath() { return MachinePath(kKeyFolder); }
std::string KeyFilePath() { return KeyFolderPath() + "/" + kKeyFile; }

bool EnsureFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) return true;
  if (errno == ENOENT) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    if (!EnsureFolder(path.substr(0, slash), 0755)) return false;
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
  }
  struct stat info;
  return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Several processes may seal their first secret at once: each writes a full
// key under a temporary name and links it into place, so exactly one key
// wins and nobody ever reads a half-written one.
Status CreateKey() {
  if (!EnsureFolder(KeyFolderPath(), kKeyFolderMode)) return Status::kSystemError;
  std::string temporary = KeyFilePath() + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return Status::kSystemError;
  FileDescriptor file(fd);
  MachineKey key;
  const bool written = fchmod(fd, kKeyFileMode) == 0 && RAND_bytes(key.data(), kKeySize) == 1 &&
                       WriteAll(fd, key.data(), kKeySize) && fsync(fd) == 0;
  const bool placed = written && (link(temporary.c_str(), KeyFilePath().c_str()) == 0 || errno == EEXIST);
  unlink(temporary.c_str());
  return placed ? Status::kOk : Status::kSystemError;
}

Status ReadKey(MachineKey& key) {
  FileDescriptor file(open(KeyFilePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? Status::kNoKey : Status::kBadKey;
  struct stat info;
  if (fstat(file.get(), &info) != 0) return Status::kSystemError;
  // A key that others may read no longer protects anything.
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kKeySize) || (info.st_mode & 077) != 0) {
    return Status::kBadKey;
  }
  return ReadAll(file.get(), key.data(), kKeySize) ? Status::kOk : Status::kBadKey;
}

Status LoadOrCreateKey(MachineKey& key) {
  const Status status = ReadKey(key);
  if (status != Status::kNoKey) return status;
  const Status created = CreateKey();
  if (created != Status::kOk) return created;
  return ReadKey(key);
}

int AsInt(size_t size) { return static_cast<int>(size); }

}  // namespace

const char* StatusText(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kNoKey: return "the machine has no data-protection key";
    case Status::kBadKey: return "the machine's data-protection key is unusable";
    case Status::kNotABlob: return "not a protected blob";
    case Status::kUnknownVersion: return "protected blob of an unknown version";
    case Status::kWrongMachine: return "protected blob of another machine";
    case Status::kDamaged: return "protected blob fails authentication";
    case Status::kSystemError: return "system error";
  }
  return "unknown status";
}

Status Protect(const Bytes& clear, Bytes& blob) {
  if (clear.size() > static_cast<size_t>(INT32_MAX) - kOverhead) return Status::kSystemError;
  MachineKey key;
  const Status key_status = LoadOrCreateKey(key);
  if (key_status != Status::kOk) return key_status;

  Bytes sealed(kOverhead + clear.size());
  std::memcpy(sealed.data(), kMagic, sizeof(kMagic));
  sealed[kVersionOffset] = kVersion;
  const auto key_id = key.Id();
  std::memcpy(sealed.data() + kKeyIdOffset, key_id.data(), key_id.size());
  if (RAND_bytes(sealed.data() + kNonceOffset, kNonceSize) != 1) return Status::kSystemError;

  CipherPtr context(EVP_CIPHER_CTX_new());
  uint8_t* const text = sealed.data() + kHeaderSize;
  int length = 0;
  int final_length = 0;
  const bool ok =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, AsInt(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), sealed.data() + kNonceOffset) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, sealed.data(), AsInt(kNonceOffset)) == 1 &&
      EVP_EncryptUpdate(context.get(), text, &length, clear.data(), AsInt(clear.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), text + length, &final_length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, AsInt(kTagSize),
                          sealed.data() + kHeaderSize + clear.size()) == 1;
  if (!ok) return Status::kSystemError;
  blob = std::move(sealed);
  return Status::kOk;
}

Status Unprotect(const Bytes& blob, Bytes& clear) {
  if (blob.size() < kOverhead || std::memcmp(blob.data(), kMagic, sizeof(kMagic)) != 0) {
    return Status::kNotABlob;
  }
  if (blob[kVersionOffset] != kVersion) return Status::kUnknownVersion;
  MachineKey key;
  const Status key_status = ReadKey(key);
  if (key_status != Status::kOk) return key_status;
  const auto key_id = key.Id();
  if (std::memcmp(blob.data() + kKeyIdOffset, key_id.data(), key_id.size()) != 0) {
    return Status::kWrongMachine;
  }

  const size_t text_size = blob.size() - kOverhead;
  Bytes opened(text_size);
  CipherPtr context(EVP_CIPHER_CTX_new());
  // The tag is handed over through a copy: the library's setter is not const.
  std::array<uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), blob.data() + kHeaderSize + text_size, kTagSize);
  int length = 0;
  const bool set_up =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, AsInt(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), blob.data() + kNonceOffset) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, blob.data(), AsInt(kNonceOffset)) == 1 &&
      // A null output would make the library take the text as associated data.
      (text_size == 0 ||
       EVP_DecryptUpdate(context.get(), opened.data(), &length, blob.data() + kHeaderSize, AsInt(text_size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, AsInt(kTagSize), tag.data()) == 1;
  if (!set_up) return Status::kSystemError;
  uint8_t final_block[EVP_MAX_BLOCK_LENGTH];
  int final_length = 0;
  if (EVP_DecryptFinal_ex(context.get(), final_block, &final_length) != 1) {
    OPENSSL_cleanse(opened.data(), opened.size());
    return Status::kDamaged;
  }
  clear = std::move(opened);
  return Status::kOk;
}

}  // namespace platform::dpapi
