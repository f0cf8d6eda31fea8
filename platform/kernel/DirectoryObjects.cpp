/*
 * Opens namespace directories by name and reads them in portions. A handle's object stores just
 * the path: each query lists the directory afresh, and the read position is the caller's context,
 * an index into the listing of that moment. A query first counts the entries that fit, then writes
 * the records with their strings behind them.
 */
#include "platform/kernel/DirectoryObjects.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ThreadContext.h"

namespace ksim {
namespace {

// The object manager gets only a size and a destroy function for the body, so the string is held
// by pointer: OpenDirectoryObject allocates it and DestroyDirectory deletes it.
struct DirectoryObject {
  std::u16string* path;
};

void DestroyDirectory(void* body) { delete static_cast<DirectoryObject*>(body)->path; }

uint32_t StringBytes(const std::u16string& text) {
  return static_cast<uint32_t>((text.size() + 1) * sizeof(Wchar));
}

// Copies `text` with its zero to `*cursor` and points `string` at it.
void Place(const std::u16string& text, UnicodeString* string, uint8_t** cursor) {
  auto* characters = reinterpret_cast<Wchar*>(*cursor);
  memcpy(characters, text.data(), text.size() * sizeof(Wchar));
  characters[text.size()] = 0;
  string->buffer = characters;
  // The length leaves out the zero and the maximum includes it: "Device" gives 12 and 14.
  string->length = static_cast<uint16_t>(text.size() * sizeof(Wchar));
  string->maximum_length = static_cast<uint16_t>(string->length + sizeof(Wchar));
  *cursor += StringBytes(text);
}

}  // namespace

namespace zw {

NtStatus OpenDirectoryObject(Handle* directory, uint32_t, const ObjectAttributes* attributes) {
  Kernel* kernel = Kernel::Current();
  std::u16string path = ToU16(attributes->object_name);
  std::vector<DirectoryEntry> entries;
  // The entries are not used here; listing them just proves that the directory exists.
  if (!kernel->objects().ListDirectory(path, &entries)) return status::kObjectNameNotFound;
  auto* object = static_cast<DirectoryObject*>(kernel->objects().Create(
      ObjectKind::kDirectory, sizeof(DirectoryObject), &DestroyDirectory));
  if (!object) return status::kInsufficientResources;
  object->path = new std::u16string(std::move(path));
  HandleTable& table = (attributes->attributes & ObjAttribute::kKernelHandle)
                           ? kernel->objects().kernel_handles()
                           : kernel->objects().TableFor(thread::CurrentProcess(), nullptr);
  *directory = table.Insert(object, thread::CurrentImage());
  return status::kSuccess;
}

NtStatus QueryDirectoryObject(Handle directory, void* buffer, uint32_t length,
                              bool return_single_entry, bool restart_scan, uint32_t* context,
                              uint32_t* return_length) {
  ObjectManager& objects = Kernel::Current()->objects();
  void* body = objects.TableFor(thread::CurrentProcess(), directory).Lookup(directory);
  // The kind is checked before the cast below, because a handle to another object, such as a link,
  // has a different body.
  if (!body || !objects.Is(body, ObjectKind::kDirectory)) return status::kInvalidHandle;
  std::vector<DirectoryEntry> entries;
  // A directory emptied since it was opened reads as empty.
  objects.ListDirectory(*static_cast<DirectoryObject*>(body)->path, &entries);
  // The context is written only when entries are returned, so after kBufferTooSmall the caller can
  // retry with a larger buffer from the same place.
  size_t first = restart_scan ? 0 : *context;
  if (first >= entries.size()) return status::kNoMoreEntries;
  // The entries and the zeroed one after them, then their strings.
  size_t count = 0;
  uint32_t strings = 0;
  // Counts one record beyond the entries, for the zeroed one. The entry "ksimtoy" of type "Driver"
  // needs 2 * 32 + 16 + 14 = 94 bytes. The sum is 64-bit so that it can't wrap before it is
  // compared with the length.
  auto needed = [&](size_t entries_taken, uint32_t string_bytes) {
    return static_cast<uint64_t>(entries_taken + 1) * sizeof(ObjectDirectoryInformation) +
           string_bytes;
  };
  // Stops at the first entry that doesn't fit, without trying smaller ones behind it, so the
  // entries returned are consecutive and the context can be a plain index.
  while (first + count < entries.size() && !(return_single_entry && count == 1)) {
    const DirectoryEntry& entry = entries[first + count];
    uint32_t more = StringBytes(entry.name) + StringBytes(entry.type);
    if (needed(count + 1, strings + more) > length) break;
    strings += more;
    ++count;
  }
  if (count == 0) {
    const DirectoryEntry& entry = entries[first];
    if (return_length) {
      *return_length = static_cast<uint32_t>(
          needed(1, StringBytes(entry.name) + StringBytes(entry.type)));
    }
    return status::kBufferTooSmall;
  }
  auto* table = static_cast<ObjectDirectoryInformation*>(buffer);
  // Strings start after the whole table, at byte 96 for two entries, and Place moves the cursor on
  // past each one.
  auto* cursor = static_cast<uint8_t*>(buffer) + (count + 1) * sizeof(ObjectDirectoryInformation);
  for (size_t i = 0; i < count; ++i) {
    Place(entries[first + i].name, &table[i].name, &cursor);
    Place(entries[first + i].type, &table[i].type_name, &cursor);
  }
  // Ends the table: a caller given no count walks the records until it meets a null name buffer.
  table[count] = ObjectDirectoryInformation{};
  *context = static_cast<uint32_t>(first + count);
  if (return_length) *return_length = static_cast<uint32_t>(needed(count, strings));
  // Also kMoreEntries when a single entry was asked for and others remain, not just when the
  // buffer was full.
  return first + count < entries.size() ? status::kMoreEntries : status::kSuccess;
}

}  // namespace zw
}  // namespace ksim
