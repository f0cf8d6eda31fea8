// A stand-in of the outside auto-update library. VELMORA_FAKE_UPDATE says
// what it does: "end" (its start asks the program to end), "close" (its
// check asks to close the application, from a thread of its own), "error"
// or "none" (the manual check's result); each call is written as a line to
// the file VELMORA_FAKE_UPDATE_LOG names.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gui/windows/app/UpdateLibraryAbi.h"

namespace {

update_abi::CloseCallback g_close = nullptr;
update_abi::ErrorCallback g_error = nullptr;
update_abi::NoUpdatesCallback g_none = nullptr;

std::string Mode() {
  const char* mode = std::getenv("VELMORA_FAKE_UPDATE");
  return mode ? mode : "";
}

void Note(const std::string& line) {
  const char* path = std::getenv("VELMORA_FAKE_UPDATE_LOG");
  if (!path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

}  // namespace

extern "C" {

int Update_Init(update_abi::VARIANT address, update_abi::VARIANT version) {
  Note("Update_Init " + Narrow(address.bstrVal) + " " + Narrow(version.bstrVal));
  return Mode() == "end" ? 1 : 0;
}

void Update_Check() {
  Note("Update_Check");
  if (Mode() == "close" && g_close) {
    std::thread([] { g_close(0); }).join();
  }
}

void Update_CheckManual() {
  Note("Update_CheckManual");
  if (Mode() == "error" && g_error) g_error(1, 2);
  if (Mode() == "none" && g_none) g_none(0);
}

void Update_Close() { Note("Update_Close"); }
void Update_SetProductName(update_abi::VARIANT) { Note("Update_SetProductName"); }
void Update_SetParentWnd(std::uint32_t window) { Note(window ? "Update_SetParentWnd window" : "Update_SetParentWnd 0"); }

void Set_OnCloseApplication(update_abi::CloseCallback callback, int) {
  g_close = callback;
  Note("Set_OnCloseApplication");
}
void Set_OnUpdatesAvailable(update_abi::UpdatesAvailableCallback, int) { Note("Set_OnUpdatesAvailable"); }
void Set_OnError(update_abi::ErrorCallback callback, int) {
  g_error = callback;
  Note(callback ? "Set_OnError" : "Set_OnError null");
}
void Set_OnNoUpdatesAvailable(update_abi::NoUpdatesCallback callback, int) {
  g_none = callback;
  Note(callback ? "Set_OnNoUpdatesAvailable" : "Set_OnNoUpdatesAvailable null");
}

}  // extern "C"
