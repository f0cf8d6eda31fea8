// velmora-client-probe: the desktop client's link library driven from a
// test script. Every event the library hands back is printed as one JSON
// line on standard output; each line read from standard input is a call:
//   {"call": "login", "email": E, "password": P}
//   {"call": "lock", "device": D, "locked": 0 or 1, "shared": 0 or 1}
//   {"call": "invite", "device": D, "email": E}   (a local device)
//   {"call": "delinvite", "invite": I}
//   {"call": "quit"}
// The machine is the one VELMORA_MACHINE names.
#include <json/value.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Semaphore.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/common/Facade.h"
#include "platform/text/Unicode.h"

namespace {

tarvo::Core::Semaphore events_waiting;
std::atomic<bool> quitting{false};

void OnEvents() { events_waiting.Post(); }

VARIANT Text(const std::string& utf8) { return platform::oleaut::MakeBstr(platform::text::Utf8ToUtf16(utf8)); }

void PrintEvents() {
  VARIANT out;
  while (TA_GetEvents(-1, &out) == 1) {
    Json::Value events;
    tarvo::Core::JsonText::Read(platform::text::Utf16ToUtf8(out.bstrVal), events);
    for (const Json::Value& event : events) std::printf("%s\n", tarvo::Core::JsonText::WriteCompact(event).c_str());
    std::fflush(stdout);
  }
}

void ReadCalls() {
  std::string line;
  while (std::getline(std::cin, line)) {
    Json::Value call;
    if (tarvo::Core::JsonText::Read(line, call) != tarvo::Core::JsonText::ReadResult::kRead) continue;
    const std::string name = tarvo::JSON::MemberText(call, "call");
    int32_t id = 0;
    if (name == "login") {
      id = TA_LoginComputerAsync(Text(tarvo::JSON::MemberText(call, "email")),
                                 Text(tarvo::JSON::MemberText(call, "password")), -1);
    } else if (name == "lock") {
      id = TA_LockDeviceAsync(Text("local"), Text(tarvo::JSON::MemberText(call, "device")),
                              call["locked"].asInt(), call["shared"].asInt(), -1);
    } else if (name == "invite") {
      id = TA_MakeInviteAsync(Text("local"), Text(tarvo::JSON::MemberText(call, "device")),
                              Text(tarvo::JSON::MemberText(call, "email")), -1);
    } else if (name == "delinvite") {
      id = TA_DelInviteAsync(Text(tarvo::JSON::MemberText(call, "invite")), -1);
    } else if (name == "quit") {
      break;
    }
    std::printf("{\"call\":\"%s\",\"id\":%d}\n", name.c_str(), id);
    std::fflush(stdout);
  }
  quitting = true;
  events_waiting.Post();
}

}  // namespace

int main() {
  TA_Initialize();
  TA_EnableEventCallback(1);
  TA_SetEventCallback(&OnEvents);
  std::thread calls(ReadCalls);
  while (!quitting) {
    events_waiting.TimedWait(1000);
    PrintEvents();
  }
  calls.join();
  TA_Finalize();
  return 0;
}
