/*
 * Installs, updates, attaches and removes the USB hub filter driver. InstallHubFilter retires the
 * old filter, moves an existing driver file aside and copies the new one; an update then waits for
 * a restart, while a first install creates and starts the service, enters it in the class list and
 * asks the present hubs to take it. The attach functions walk the USB tree, send one request for
 * each hub and pass success upward. FilterNeedsUpdate is the check to make beforehand, and
 * UninstallHubFilter undoes the registration but leaves the file.
 */
#include "setup/driver-setup/HubFilter.h"

#include <cstring>

#include "platform/files/Files.h"
#include "platform/win32/DeviceIo.h"
#include "setup/common/ClassFilters.h"
#include "setup/common/Console.h"
#include "setup/common/Paths.h"
#include "setup/common/Services.h"
#include "setup/driver-setup/FileVersion.h"
#include "setup/driver-setup/HubFilterControl.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/usbtree/CUsbDevInfo.h"

namespace rigwell {
namespace {

namespace files = platform::files;
namespace win = platform::win32;
using setup::Print;
using setup::PrintFormat;

constexpr uint32_t kBootFlags = 20;
constexpr int kAsideNames = 10;

bool SourcePath(std::u16string& path) {
  std::u16string folder;
  if (!setup::GetModuleDirectory(folder)) return false;
  path = setup::JoinPath(folder, kFilterFile);
  return true;
}

bool DestinationPath(std::u16string& path) {
  std::u16string folder;
  if (!setup::GetSystemDirectoryPath(folder)) return false;
  path = setup::JoinPath(folder, std::u16string(u"drivers\\") + kFilterFile);
  return true;
}

// For messages only: a character outside ASCII prints as '?', while file calls keep the UTF-16
// path.
std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}

// Deletes now, or at the restart when the file is in use.
void DeleteNowOrAtRestart(const std::u16string& path) {
  const files::DWORD error = files::DeleteFile(path);
  if (error == files::ERROR_SUCCESS) return;
  PrintFormat("Install filter: unable to remove old filter file (%u): %s\n", error, Narrow(path).c_str());
  // The empty target asks for a deletion at the restart instead of a rename.
  files::MoveFileEx(path, u"", files::MOVEFILE_DELAY_UNTIL_REBOOT);
}

// The free name for the old file: ".delete", then ".delete1" to
// ".delete9"; a leftover that cannot go now is left for the restart.
std::u16string AsideName(const std::u16string& destination) {
  std::u16string name;
  // With ".delete" and ".delete1" both in use, the loop ends at ".delete2". If all ten names stay
  // taken, ".delete9" is returned although it exists, and the caller's move has to replace it.
  for (int i = 0; i < kAsideNames; ++i) {
    name = destination + u".delete" + (i > 0 ? std::u16string(1, static_cast<char16_t>(u'0' + i)) : u"");
    if (!files::FileExists(name)) break;
    const files::DWORD error = files::DeleteFile(name);
    if (error != files::ERROR_SUCCESS) {
      PrintFormat("Install filter: unable to remove file marked for deletion (%u): %s\n", error,
                  Narrow(name).c_str());
      files::MoveFileEx(name, u"", files::MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    if (!files::FileExists(name)) break;
  }
  return name;
}

// The former release: out of the class list, and a stand-by service under
// its name that loads the current file.
void RetireOldFilter() {
  // The class list alone decides: an old service that is not listed there is left as it is.
  if (!setup::HasClassFilter(setup::kUsbClass, kOldFilterService, true)) return;
  Print("Detach the old filter...\n");
  setup::RemoveClassFilter(setup::kUsbClass, kOldFilterService, true);
  setup::ServiceManager services;
  if (services.Exists(kOldFilterService)) return;
  Print("Creating driver stub for an old filter...\n");
  services.Create(kOldFilterService, u"Quillon usb hub filter (stub)", 1, 3,
                  std::u16string(u"system32\\drivers\\") + kFilterFile, 0);
}

}  // namespace

// The order of the checks decides what a failure means: an unreadable installed file asks for an
// update, an unreadable file beside the tool does not. Equal versions need none.
bool FilterNeedsUpdate() {
  setup::ServiceManager services;
  if (!services.Exists(kFilterService)) return true;
  std::u16string destination;
  std::u16string source;
  std::string installed;
  std::string beside;
  if (!DestinationPath(destination)) return false;
  if (!GetFileVersionString(destination, installed)) return true;
  if (!SourcePath(source) || !GetFileVersionString(source, beside)) return false;
  return CompareVersions(beside, installed) > 0;
}

bool InstallHubFilter(bool& restart, bool update_allowed) {
  bool update = false;
  RetireOldFilter();
  setup::ServiceManager services;
  // The service, not the file, tells an update from a first install.
  if (services.Exists(kFilterService)) {
    if (!update_allowed) return true;
    Print("Updating filter driver...\n");
    update = true;
  }
  std::u16string source;
  if (!SourcePath(source)) {
    PrintFormat("Install filter: failed to get source location (%u)\n", win::GetLastError());
    return false;
  }
  std::u16string destination;
  if (!DestinationPath(destination)) {
    PrintFormat("Install filter: failed to get destination location (%u)\n", win::GetLastError());
    return false;
  }
  // A driver file in use cannot be deleted but can be renamed, which frees its name for the new
  // copy.
  if (files::FileExists(destination)) {
    const std::u16string aside = AsideName(destination);
    const files::DWORD moved =
        files::MoveFileEx(destination, aside, files::MOVEFILE_REPLACE_EXISTING | files::MOVEFILE_WRITE_THROUGH);
    if (moved != files::ERROR_SUCCESS) {
      PrintFormat("Install filter: unable to remove old filter file (%u): %s\n", moved, Narrow(destination).c_str());
      // Set on this failure too, so that the caller still asks for the restart.
      restart = true;
      return false;
    }
    DeleteNowOrAtRestart(aside);
  }
  // The call returns an error code, so a value other than 0 is the failure.
  if (const files::DWORD copied = files::CopyFile(source, destination, false)) {
    PrintFormat("Install filter: can't copy new driver (%u)\n", copied);
    return false;
  }
  // The service and its class entry exist already, and the old driver stays loaded until the
  // restart, so no hub is asked.
  if (update) {
    restart = true;
    Print("Computer must be restarted\n");
    return true;
  }
  // The service comes before the class entry: USB devices may fail to start when their class names
  // a filter whose service is missing. If creation fails, the list is still untouched.
  if (!services.Create(kFilterService, u"Nembris usb hub filter", 1, 3, destination, 0)) return false;
  setup::SetServiceBootFlags(kFilterService, kBootFlags);
  services.Start(kFilterService);
  setup::AddClassFilter(setup::kUsbClass, kFilterService, true);
  // The call stands first so that it runs even when `restart` is already set.
  restart = AttachFilterToHubs() || restart;
  if (restart) Print(u"Operation completed. Computer must be restarted\n");
  return true;
}

bool AttachFilterToHubs() {
  CUsbDevInfo root;
  tarvo::DeviceMap devices;
  root.Enumerate(devices);
  bool restart = false;
  for (const auto& child : root.children()) {
    if (!AttachFilterToHubTree(*child)) restart = true;
  }
  return restart;
}

// True when at least one hub in this subtree took the request.
bool AttachFilterToHubTree(const CUsbDevInfo& node) {
  bool attached = false;
  for (const auto& child : node.children()) {
    // The recursive call does not depend on `attached`, so the remaining children are still asked
    // after a success.
    if (child->is_hub() && AttachFilterToHubTree(*child)) attached = true;
  }
  if (node.is_hub() && AttachFilterToHub(node.driver_key())) attached = true;
  return attached;
}

bool AttachFilterToHub(const std::u16string& driver_key) {
  USB_DEV_SHARE record{};
  // A name as long as the array is refused as well, because the record needs room for the closing
  // NUL, which its zeroed content supplies.
  if (driver_key.size() >= std::size(record.Name)) return false;
  win::HANDLE device =
      win::CreateFileW(kHubFilterControl, 0, 0, nullptr, win::OPEN_ALWAYS, win::FILE_FLAG_OVERLAPPED, nullptr);
  if (device == win::INVALID_HANDLE_VALUE) return false;
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = win::CreateEventW(nullptr, 1, 0, nullptr);
  std::memcpy(record.Name, driver_key.data(), driver_key.size() * sizeof(char16_t));
  bool attached = win::DeviceIoControl(device, IOCTL_USBHUB_ATTACH_TO_HUB, &record, sizeof record, nullptr, 0,
                                       nullptr, &overlapped) != 0;
  if (!attached && win::GetLastError() == win::ERROR_IO_PENDING) {
    win::DWORD transferred = 0;
    // Waits for the end of the request. The record and the OVERLAPPED lie on this stack frame and
    // must outlive it.
    attached = win::GetOverlappedResult(device, &overlapped, &transferred, 1) != 0;
  }
  if (overlapped.hEvent) win::CloseHandle(overlapped.hEvent);
  win::CloseHandle(device);
  return attached;
}

Removal UninstallHubFilter() {
  // Each name is removed from the class list and its service deleted; only
  // what is there and does not go is a failure.
  bool found = false;
  bool failed = false;
  setup::ServiceManager services;
  for (const char16_t* name : {kFilterService, kOldFilterService}) {
    // The class entry goes before the service, so the list does not name a service that was just
    // deleted.
    if (setup::HasClassFilter(setup::kUsbClass, name, true)) {
      found = true;
      // The removal stands before `failed` so that it is tried even after an earlier failure.
      failed = !setup::RemoveClassFilter(setup::kUsbClass, name, true) || failed;
    }
    if (services.Exists(name)) {
      found = true;
      failed = !services.Delete(name) || failed;
    }
  }
  return failed ? Removal::kFailed : found ? Removal::kRemoved : Removal::kAbsent;
}

}  // namespace rigwell
