#pragma once

// Reference-counted kernel objects, handle tables and the object namespace
// ("\Device", "\Driver", "\GLOBAL??" = "\DosDevices" = "\??", case-insensitive).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Types.h"

namespace ksim {

class Image;
class Process;

enum class ObjectKind : uint8_t {
  kDriver,
  kDevice,
  kFile,
  kThread,
  kKey,
  kEvent,
  kSymbolicLink,
  kDirectory,
};

// The type name a directory listing gives for `kind` ("Device", ...).
const char16_t* TypeNameOf(ObjectKind kind);

// One entry of a directory of the namespace, with its name as it was made.
struct DirectoryEntry {
  std::u16string name;
  const char16_t* type;
};

// Sits in front of every object body.
struct alignas(16) ObjectHeader {
  uint32_t magic;
  ObjectKind kind;
  std::atomic<int32_t> references;
  void (*destroy)(void* body);
  std::vector<uint8_t>* security;  // the stored DACL (not enforced)
};

class ObjectManager;

class HandleTable {
 public:
  explicit HandleTable(bool kernel) : kernel_(kernel) {}

  Handle Insert(void* body, Image* image);
  // The referenced object, or null.
  void* Lookup(Handle handle);
  // The referenced object with a reference of the caller's taken while the
  // handle still holds its own, so that a Close on another thread cannot
  // free the object under the caller; null when there is none. The caller
  // drops the reference with ObjectManager::Dereference.
  void* LookupReferenced(Handle handle, ObjectManager& objects);
  // Removes the handle; returns the object (its handle reference is the
  // caller's to drop) or null.
  void* Remove(Handle handle);
  std::vector<Handle> All();
  // Removes the handles `image` opened; returns their objects (whose handle
  // references the caller drops).
  std::vector<void*> RemoveAllOf(const Image* image);

 private:
  struct Entry {
    void* body;
    Image* image;
  };
  bool kernel_;
  std::mutex mutex_;
  uint64_t next_ = 4;
  std::map<uint64_t, Entry> entries_;
};

class ObjectManager {
 public:
  ObjectManager() : kernel_handles_(true) {}

  // A zeroed body of `size` bytes with one reference; `destroy` runs (if not
  // null) when the last reference goes, before the memory is freed.
  void* Create(ObjectKind kind, size_t size, void (*destroy)(void* body));
  void Reference(void* body);
  void Dereference(void* body);
  // Null (and a report) when `body` is not a kernel object.
  ObjectHeader* HeaderOf(const void* body);
  bool Is(const void* body, ObjectKind kind);

  HandleTable& TableFor(Process* process, Handle handle);
  HandleTable& kernel_handles() { return kernel_handles_; }

  NtStatus InsertName(const std::u16string& name, void* body);
  void RemoveName(const std::u16string& name);
  // The named object, following symbolic links, referenced; null if none.
  void* LookupName(const std::u16string& name);
  NtStatus InsertLink(const std::u16string& link, const std::u16string& target, Image* image);
  NtStatus RemoveLink(const std::u16string& link);
  // The target of the link `link` (not followed further); false when none.
  bool LinkTarget(const std::u16string& link, std::u16string* target);
  // Removes the links an unloaded image left behind.
  void RemoveLinksOf(const Image* image);

  // The objects, links and directories directly inside `directory`, sorted
  // by name; false when there is no such directory. A directory exists
  // while something is named inside it; "\", "\Device", "\Driver" and
  // "\GLOBAL??" always do.
  bool ListDirectory(const std::u16string& directory, std::vector<DirectoryEntry>* entries);

  static std::u16string Normalize(const std::u16string& name);

 private:
  HandleTable kernel_handles_;
  std::mutex mutex_;
  struct Named {
    void* body;
    std::u16string spelling;  // as made, for directory listings
  };
  std::map<std::u16string, Named> names_;
  struct Link {
    std::u16string target;
    const Image* image;
    std::u16string spelling;
  };
  std::map<std::u16string, Link> links_;
};

std::u16string ToU16(const UnicodeString* text);
std::string ToUtf8(const std::u16string& text);

}  // namespace ksim
