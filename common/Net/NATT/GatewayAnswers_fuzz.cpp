// What gateways on the LAN answer: an SSDP answer datagram, from which the
// headers the gateway search keeps are read, or (first byte odd) a UPnP
// device description, read by Debian's miniupnpc as the port mapper has it
// read on its behalf, and the URLs the mapper then takes from it.
#include <miniupnpc/miniupnpc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/Net/NATT/SSDP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  if ((data[0] & 1) == 0) {
    for (const char* name : {"usn", "location", "st", "server"}) {
      std::string value;
      tarvo::Net::SSDP::GetHeader(text, length, name, value);
    }
    return 0;
  }
  IGDdatas description;
  std::memset(&description, 0, sizeof(description));
  parserootdesc(text, static_cast<int>(length), &description);
  UPNPUrls urls;
  std::memset(&urls, 0, sizeof(urls));
  GetUPNPUrls(&urls, &description, "http://127.0.0.1:5000/rootDesc.xml", 0);
  FreeUPNPUrls(&urls);
  return 0;
}
