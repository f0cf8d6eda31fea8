#include "platform/registry/Registry.h"

namespace platform::registry {

std::string StatusText(Status status) {
  const char* name = nullptr;
  switch (status) {
    case ERROR_SUCCESS: name = "ERROR_SUCCESS"; break;
    case ERROR_FILE_NOT_FOUND: name = "ERROR_FILE_NOT_FOUND"; break;
    case ERROR_ACCESS_DENIED: name = "ERROR_ACCESS_DENIED"; break;
    case ERROR_INVALID_HANDLE: name = "ERROR_INVALID_HANDLE"; break;
    case ERROR_INVALID_PARAMETER: name = "ERROR_INVALID_PARAMETER"; break;
    case ERROR_MORE_DATA: name = "ERROR_MORE_DATA"; break;
    case ERROR_NO_MORE_ITEMS: name = "ERROR_NO_MORE_ITEMS"; break;
    case ERROR_BADDB: name = "ERROR_BADDB"; break;
    case ERROR_CANTWRITE: name = "ERROR_CANTWRITE"; break;
    case ERROR_KEY_DELETED: name = "ERROR_KEY_DELETED"; break;
    default: return "error " + std::to_string(status);
  }
  return std::string(name) + " (" + std::to_string(status) + ")";
}

std::string ValueTypeName(ValueType type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return std::to_string(type);
  }
}

}  // namespace platform::registry
