#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Points the machine root at a folder in ScratchFolder, for targets that run
// a kernel of their own: it never shares the registry of a real machine
// root, nor finds there what earlier runs left. Call before the kernel is made.
void UseScratchMachineRoot();

// Calls `each` with each chunk of `data`, {u8 tag, u16 length
// (little-endian), that many bytes}, in order; the last chunk's bytes end
// where the data does. For targets whose input is a row of messages.
using ChunkHandler = std::function<void(uint8_t tag, const uint8_t* bytes, size_t length)>;
void ForEachChunk(const uint8_t* data, size_t size, const ChunkHandler& each);

}  // namespace velmora::fuzz
