#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Small stateless helpers shared by the service and the desktop client. Only
// the thread name (thread-local) and the name character set keep state.
namespace tarvo::Core::Tools {

using Bytes = std::vector<uint8_t>;

// UTF-8 inside the programs, UTF-16 at the system's interfaces. Unpaired
// surrogates and ill-formed sequences become U+FFFD; a null or empty input
// gives an empty result.
std::string Utf16ToUtf8(const char16_t* text);
std::string Utf16StringToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const char* text);
std::u16string Utf8StringToUtf16(const std::string& text);

// Creates the folder and every missing parent, top down. False when the path
// is empty, already a folder, has no existing ancestor, or when something
// that is not a folder stands at the path or at one of its parents (it is
// never removed). With `open_to_everyone` the folders are made readable by
// every user and writable by the owner only.
bool CreateDirectories(const std::string& path, bool open_to_everyone);
// Creates one folder that every user may read and list; true only when it
// was created here.
bool CreateDirectoryForEveryone(const std::string& path);
// Lets every user read an existing file or folder; only the owner writes.
// Failures are not reported: the file keeps its old permissions.
void GrantEveryoneAccess(const std::string& path);
// Writes `text` to a temporary file beside `path` created with `mode`,
// flushes it to disk and renames it over `path`, so a reader sees the old
// file or the new one, never half of one. False (the old file as it was,
// nothing left behind) on failure, a full disk among them. Any thread.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode);

// The run time's text for a C run-time error number; empty when unknown.
std::string ErrnoToString(int crt_errno);

// The calling thread's name for log lines (at most 127 characters kept).
void SetThreadName(const std::string& name);
// The calling thread's name; an unnamed thread is named "0x" and its thread
// id in lower-case hex, and keeps that name.
std::string GetThreadName();

// Milliseconds since 1970-01-01 00:00 UTC.
uint64_t SystemClockNow();
// Milliseconds of the monotonic clock.
uint64_t SteadyClockNow();
void SleepSeconds(int64_t seconds);

// 0..32767, seeded anew from the wall clock's second x millisecond at every
// call: calls within one millisecond give the same value.
int Random();

// Standard Base64 on one line. False (output unchanged) for empty input.
bool Base64Encode(const Bytes& bytes, std::string& output);
// The output is as long as the text: the decoded bytes, then zero bytes.
// False (output unchanged) when nothing was decoded.
bool Base64Decode(const std::string& text, Bytes& output);

bool Md5(const std::string& text, Bytes& output);
std::string Md5Hex(const std::string& text);

enum NameCheck : int {
  kNameValid = 0,
  kNameBadCharacter = 1,
  kNameTooLong = 2,
  kNameEmpty = 3,
};
// Checks a user-given name (such as a virtual COM port's); see NameCheck.
int ValidateName(const std::string& name);
const std::string& GetNameCharset();

// True when the device (a COM port name) exists and another process holds it.
bool IsDeviceBusy(const std::string& device_name);

std::string DefaultCompressionName();

}  // namespace tarvo::Core::Tools
