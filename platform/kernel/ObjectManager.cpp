/*
 * Keeps counted objects, the handles that lead to them and the names they are found by. An
 * object's header lies directly before its body, so callers pass body pointers and the header is
 * found by stepping back. Handle tables and the namespace store bodies without adding references,
 * so their callers must keep the counts in step. Names are compared in a folded form, while the
 * original spelling is kept for listings. Each table, the namespace and each process's user ranges
 * have their own lock; reference counts are atomic.
 */
#include "platform/kernel/ObjectManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/kernel/Image.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/Verifier.h"
#include "platform/text/Unicode.h"

namespace ksim {
namespace {

constexpr uint32_t kObjectMagic = 0x4B4F424A;  // "KOBJ"
// Marks handles of the kernel table for callers. Table entries are keyed without it, so lookups
// strip it first.
constexpr uint64_t kKernelHandleBit = 0x8000000000000000ULL;

// Folds ASCII letters only; other characters must match exactly.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c; }

std::u16string Folded(const std::u16string& text) {
  std::u16string result = text;
  for (char16_t& c : result) c = Fold(c);
  return result;
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::u16string ToU16(const UnicodeString* text) {
  if (!text || !text->buffer) return {};
  // The length counts bytes, not characters: 10 bytes make 5 characters.
  return std::u16string(text->buffer, text->length / sizeof(Wchar));
}

std::string ToUtf8(const std::u16string& text) { return platform::text::Utf16ToUtf8(text); }

// The result points at the caller's text, which must outlive it. Sizes are in bytes, the second
// one including the terminator: u"Driver" gives 12 and 14.
UnicodeString MakeUnicodeString(const Wchar* text) {
  size_t length = std::char_traits<char16_t>::length(text);
  return UnicodeString{static_cast<uint16_t>(length * 2), static_cast<uint16_t>(length * 2 + 2),
                       const_cast<Wchar*>(text)};
}

// Adds no reference: the new handle takes over one that the caller already holds. Values run 4, 8,
// 12 and are not reused after a close; the first kernel handle is 0x8000000000000004.
Handle HandleTable::Insert(void* body, Image* image) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t value = next_;
  next_ += 4;
  entries_[value] = Entry{body, image};
  Charge(image, Holding::kHandle, 1);
  return reinterpret_cast<Handle>(kernel_ ? value | kKernelHandleBit : value);
}

// Takes no reference, so the body stays valid only while the handle or someone else holds one.
void* HandleTable::Lookup(Handle handle) {
  uint64_t value = reinterpret_cast<uint64_t>(handle) & ~kKernelHandleBit;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(value);
  return it == entries_.end() ? nullptr : it->second.body;
}

void* HandleTable::LookupReferenced(Handle handle, ObjectManager& objects) {
  uint64_t value = reinterpret_cast<uint64_t>(handle) & ~kKernelHandleBit;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(value);
  if (it == entries_.end()) return nullptr;
  // Remove needs the same mutex, so the handle's own reference cannot be given up before this one
  // is counted.
  objects.Reference(it->second.body);
  return it->second.body;
}

void* HandleTable::Remove(Handle handle) {
  uint64_t value = reinterpret_cast<uint64_t>(handle) & ~kKernelHandleBit;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(value);
  if (it == entries_.end()) return nullptr;
  void* body = it->second.body;
  // The image recorded at Insert gets its charge back, whichever image closes the handle.
  Charge(it->second.image, Holding::kHandle, -1);
  entries_.erase(it);
  return body;
}

std::vector<Handle> HandleTable::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Handle> handles;
  for (auto& [value, entry] : entries_) {
    handles.push_back(reinterpret_cast<Handle>(kernel_ ? value | kKernelHandleBit : value));
  }
  return handles;
}

// Hands the bodies back rather than dropping their references here, so that no destroy callback
// runs while the table is locked.
std::vector<void*> HandleTable::RemoveAllOf(const Image* image) {
  std::vector<void*> bodies;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.image == image) {
      bodies.push_back(it->second.body);
      Charge(it->second.image, Holding::kHandle, -1);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return bodies;
}

void* ObjectManager::Create(ObjectKind kind, size_t size, void (*destroy)(void* body)) {
  // aligned_alloc wants a size that is a multiple of the alignment, so the body is rounded up to
  // 16 bytes: 20 becomes 32. The header is aligned to 16 as well, which leaves the body behind it
  // aligned.
  void* raw = aligned_alloc(alignof(ObjectHeader), sizeof(ObjectHeader) + ((size + 15) & ~15));
  if (!raw) return nullptr;
  auto* header = new (raw) ObjectHeader{};
  header->magic = kObjectMagic;
  header->kind = kind;
  header->references = 1;
  header->destroy = destroy;
  header->security = nullptr;
  void* body = header + 1;
  memset(body, 0, size);
  return body;
}

ObjectHeader* ObjectManager::HeaderOf(const void* body) {
  auto* header = const_cast<ObjectHeader*>(static_cast<const ObjectHeader*>(body) - 1);
  if (!body || header->magic != kObjectMagic) {
    verifier::Report(Check::kObject, "%p is not a live kernel object", body);
    return nullptr;
  }
  return header;
}

// A body without a valid header is reported by HeaderOf; a valid object of another kind just gives
// false.
bool ObjectManager::Is(const void* body, ObjectKind kind) {
  ObjectHeader* header = HeaderOf(body);
  return header && header->kind == kind;
}

void ObjectManager::Reference(void* body) {
  if (ObjectHeader* header = HeaderOf(body)) header->references.fetch_add(1);
}

void ObjectManager::Dereference(void* body) {
  ObjectHeader* header = HeaderOf(body);
  if (!header) return;
  // fetch_sub returns the count before the subtraction. Only the thread that brings it to exactly
  // 0 goes on to destroy the object.
  int32_t left = header->references.fetch_sub(1) - 1;
  if (left < 0) {
    verifier::Report(Check::kObject, "object %p dereferenced below zero", body);
    return;
  }
  if (left > 0) return;
  // The callback runs while the magic is still set, so it can use the body as a kernel object. The
  // stored security data and the header go after it.
  if (header->destroy) header->destroy(body);
  delete header->security;
  header->magic = 0;
  header->~ObjectHeader();
  free(header);
}

// The kernel bit selects the kernel table from any process. Without a user process, handles
// lacking the bit go there too.
HandleTable& ObjectManager::TableFor(Process* process, Handle handle) {
  if ((reinterpret_cast<uint64_t>(handle) & kKernelHandleBit) || !process ||
      !process->is_user()) {
    return kernel_handles_;
  }
  return process->handles();
}

std::u16string ObjectManager::Normalize(const std::u16string& name) {
  std::u16string folded = Folded(name);
  for (const std::u16string prefix : {u"\\DOSDEVICES\\", u"\\??\\"}) {
    if (StartsWith(folded, prefix)) return u"\\GLOBAL??\\" + folded.substr(prefix.size());
  }
  return folded;
}

// The name holds no reference. It must be removed before the object's last reference goes, because
// lookups and listings read the header through it.
NtStatus ObjectManager::InsertName(const std::u16string& name, void* body) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = names_.emplace(Normalize(name), Named{body, name});
  return inserted ? status::kSuccess : status::kObjectNameCollision;
}

void ObjectManager::RemoveName(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.erase(Normalize(name));
}

void* ObjectManager::LookupName(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::u16string key = Normalize(name);
  for (int hops = 0; hops < 8; ++hops) {
    auto link = links_.find(key);
    if (link == links_.end()) break;
    key = Normalize(link->second.target);
  }
  auto it = names_.find(key);
  if (it == names_.end()) return nullptr;
  // Counted under the namespace lock, so RemoveName cannot complete between finding the object and
  // referencing it.
  HeaderOf(it->second.body)->references.fetch_add(1);
  return it->second.body;
}

// The target is stored as given and need not exist yet, since it is resolved at each lookup. A
// collision keeps the old link and charges nothing.
NtStatus ObjectManager::InsertLink(const std::u16string& link, const std::u16string& target,
                                   Image* image) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = links_.emplace(Normalize(link), Link{target, image, link});
  if (!inserted) return status::kObjectNameCollision;
  Charge(image, Holding::kLink, 1);
  return status::kSuccess;
}

bool ObjectManager::LinkTarget(const std::u16string& link, std::u16string* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(Normalize(link));
  if (it == links_.end()) return false;
  *target = it->second.target;
  return true;
}

NtStatus ObjectManager::RemoveLink(const std::u16string& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(Normalize(link));
  if (it == links_.end()) return status::kObjectNameNotFound;
  // The entry names the image to credit, so this comes before the erase.
  Charge(const_cast<Image*>(it->second.image), Holding::kLink, -1);
  links_.erase(it);
  return status::kSuccess;
}

// Returns string literals, so a DirectoryEntry can keep the pointer without owning it.
const char16_t* TypeNameOf(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kDriver: return u"Driver";
    case ObjectKind::kDevice: return u"Device";
    case ObjectKind::kFile: return u"File";
    case ObjectKind::kThread: return u"Thread";
    case ObjectKind::kKey: return u"Key";
    case ObjectKind::kEvent: return u"Event";
    case ObjectKind::kSymbolicLink: return u"SymbolicLink";
    case ObjectKind::kDirectory: return u"Directory";
  }
  return u"";
}

// Directories are not stored; they are derived from the names and links that begin with the wanted
// prefix. When the result is false, the caller's entries stay untouched.
bool ObjectManager::ListDirectory(const std::u16string& directory,
                                  std::vector<DirectoryEntry>* entries) {
  std::u16string wanted = directory;
  while (wanted.size() > 1 && wanted.back() == u'\\') wanted.pop_back();
  // Normalising with the separator turns "\??" into "\GLOBAL??" as well.
  std::u16string prefix = wanted == u"\\" ? wanted : Normalize(wanted + u"\\");
  bool exists = false;
  for (const char16_t* always : {u"\\", u"\\DEVICE\\", u"\\DRIVER\\", u"\\GLOBAL??\\"}) {
    exists = exists || prefix == always;
  }
  std::map<std::u16string, DirectoryEntry> found;  // by folded name, so sorted
  auto add = [&](const std::u16string& key, const std::u16string& spelling,
                 const char16_t* type) {
    // A key no longer than the prefix cannot name something inside the directory.
    if (key.size() <= prefix.size() || !StartsWith(key, prefix)) return;
    exists = true;
    std::u16string rest = key.substr(prefix.size());
    size_t separator = rest.find(u'\\');
    // Normalising keeps the parts after the first, so the spelling's last
    // parts are the same ones as the key's.
    size_t parts = 1 + std::count(rest.begin(), rest.end(), u'\\');
    std::vector<std::u16string> spelled;
    for (size_t start = 0;;) {
      size_t end = spelling.find(u'\\', start);
      // For the last part end is npos, and substr cuts the oversized count down to the rest of the
      // string.
      spelled.push_back(spelling.substr(start, end - start));
      if (end == std::u16string::npos) break;
      start = end + 1;
    }
    // With prefix "\DEVICE\" and spelling "\Device\Foo\Bar", rest is "FOO\BAR" and has 2 parts.
    // The spelling splits into 4, counting the empty one before the first separator, so index 2
    // gives "Foo", listed as a directory.
    std::u16string name = spelled[spelled.size() - parts];
    std::u16string key_part = rest.substr(0, separator);
    // "\??" and "\DosDevices" are listed under the name they stand for.
    if (Folded(name) != key_part) name = key_part;
    if (separator != std::u16string::npos) type = TypeNameOf(ObjectKind::kDirectory);
    // The first entry for a name stays, so many names below one subdirectory list it once. Objects
    // are added before links and therefore win over them.
    found.emplace(Folded(name), DirectoryEntry{name, type});
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, named] : names_) {
      add(key, named.spelling, TypeNameOf(HeaderOf(named.body)->kind));
    }
    for (const auto& [key, link] : links_) {
      add(key, link.spelling, TypeNameOf(ObjectKind::kSymbolicLink));
    }
  }
  if (!exists) return false;
  entries->clear();
  for (auto& [folded, entry] : found) entries->push_back(std::move(entry));
  return true;
}

// Credits the image for each link removed, so it must run while the image still exists.
void ObjectManager::RemoveLinksOf(const Image* image) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->second.image == image) {
      Charge(const_cast<Image*>(image), Holding::kLink, -1);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
}

void Process::AddUserRange(const void* begin, size_t length) {
  std::lock_guard<std::mutex> lock(ranges_mutex_);
  // A range is keyed by its start, so adding the same start again replaces its length.
  ranges_[reinterpret_cast<uintptr_t>(begin)] = length;
}

void Process::RemoveUserRange(const void* begin) {
  std::lock_guard<std::mutex> lock(ranges_mutex_);
  ranges_.erase(reinterpret_cast<uintptr_t>(begin));
}

bool Process::ContainsUserRange(const void* begin, size_t length) {
  uintptr_t start = reinterpret_cast<uintptr_t>(begin);
  // Refuses a range whose end wraps past the top of the address space, which would otherwise look
  // small enough to pass below.
  if (start + length < start) return false;
  std::lock_guard<std::mutex> lock(ranges_mutex_);
  // Finds the first range starting after the address, so the one before it is the only candidate
  // tested. The request must fit in that single range: with 0x1000 bytes at 0x1000, address 0x1800
  // passes for length 0x800 but not 0x801. Adjoining ranges are not joined.
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return false;
  --it;
  return start >= it->first && start + length <= it->first + it->second;
}

}  // namespace ksim
