/*
 * Hands out message numbers for names from one process-wide table under a lock. A name is looked
 * up first; a new one is hashed into the range, moved up to the next free number if need be, and
 * recorded in both maps together.
 */
#include "platform/ui/window/RegisteredMessages.h"

#include <map>
#include <mutex>
#include <string>

namespace platform::ui {

namespace {

struct Table {
  std::mutex lock;
  std::map<std::u16string, unsigned> by_name;
  std::map<unsigned, std::u16string> by_number;
};

Table& GetTable() {
  static Table* table = new Table;  // lives to the end, used from static initialisers
  return *table;
}

unsigned HashedNumber(std::u16string_view name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a over the UTF-16 units
  for (char16_t unit : name) {
    // Low byte first, then high byte, so the result does not depend on the machine's byte order.
    hash = (hash ^ (unit & 0xFF)) * 16777619u;
    hash = (hash ^ (unit >> 8)) * 16777619u;
  }
  return kFirstRegisteredMessage + hash % (kLastRegisteredMessage - kFirstRegisteredMessage + 1);
}

}  // namespace

unsigned RegisterWindowMessage(std::u16string_view name) {
  if (name.empty()) {
    return 0;
  }
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  const std::u16string key(name);
  if (auto found = table.by_name.find(key); found != table.by_name.end()) {
    return found->second;
  }
  constexpr size_t kRange = kLastRegisteredMessage - kFirstRegisteredMessage + 1;
  // Without this test the search below would never end once all 16384 numbers are in use.
  if (table.by_number.size() == kRange) {
    return 0;  // every number is taken
  }
  unsigned number = HashedNumber(name);
  while (table.by_number.contains(number)) {
    number = number == kLastRegisteredMessage ? kFirstRegisteredMessage : number + 1;
  }
  table.by_name.emplace(key, number);
  table.by_number.emplace(number, key);
  return number;
}

}  // namespace platform::ui
