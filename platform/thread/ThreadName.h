#pragma once

#include <string>

// Thread names for log lines. Linux keeps only 15 characters of a thread's
// name, and log lines want the whole of it, so the full name is kept here.
namespace platform::thread {

// The calling thread's name (at most 127 characters kept).
void SetThreadName(const std::string& name);
// The calling thread's name; an unnamed thread is named "0x" and its thread
// id in lower-case hex, and keeps that name.
std::string GetThreadName();

}  // namespace platform::thread
