#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What several fuzz targets need around their parser.
namespace velmora::fuzz {

// `der` in PEM form under `label` ("CERTIFICATE", "CERTIFICATE REQUEST"):
// a target that feeds its input through this mutates the structure, not the
// base64 text around it.
std::string PemOf(const std::string& label, const uint8_t* der, size_t size);

// A folder of this process in memory (/dev/shm), made on first use and
// removed at exit, for targets whose code under test writes files.
const std::string& ScratchFolder();

}  // namespace velmora::fuzz
