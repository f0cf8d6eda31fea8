/*
 * Builds request records as flat byte vectors and reads values back out of them. UrbRecord and
 * DataRecord fill a zeroed header and pass it to Record, which sets the length fields itself, so
 * lengths given by a caller are overwritten. HeaderOf and WordAt go the other way and give zeros
 * when the bytes are too few.
 */
#pragma once

// Request records as the service writes them for kesmet, for tests: the
// 96-byte header, then the data.

#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/common/IrpSave.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/Usb.h"

namespace kesmet::testing {

using Bytes = std::vector<uint8_t>;

// `header` with its lengths set, then `data`.
inline Bytes Record(IRP_SAVE header, const Bytes& data) {
  header.DataLength = static_cast<uint32_t>(data.size());
  // With 18 bytes of data, DataLength is 18 and both other lengths are 96 + 18 = 114.
  header.Length = header.TotalLength = sizeof(header) + header.DataLength;
  Bytes record(sizeof(header));
  memcpy(record.data(), &header, sizeof(header));
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

inline IRP_SAVE HeaderOf(const Bytes& record) {
  IRP_SAVE header{};
  if (record.size() >= sizeof(header)) memcpy(&header, record.data(), sizeof(header));
  return header;
}

// A request record carrying `urb` (x64 layout), then `follows`.
inline Bytes UrbRecord(uint32_t number, const void* urb, size_t urb_length, const Bytes& follows = {}) {
  IRP_SAVE header{};
  header.Flags = IRP_SAVE_X64;
  header.IrpNumber = number;
  header.MajorFunction = ksim::MajorFunction::kInternalDeviceControl;
  header.Parameters[2] = ksim::usb::kIoctlInternalSubmitUrb;
  const auto* bytes = static_cast<const uint8_t*>(urb);
  Bytes data(bytes, bytes + urb_length);
  // The appended bytes count as data too: DataLength becomes `urb_length` plus their number.
  data.insert(data.end(), follows.begin(), follows.end());
  return Record(header, data);
}

// A record of major function `major` carrying `data`.
inline Bytes DataRecord(uint32_t number, uint8_t major, uint8_t minor, uint64_t word1, const Bytes& data,
                        bool x64 = true) {
  IRP_SAVE header{};
  header.Flags = x64 ? IRP_SAVE_X64 : 0;
  header.IrpNumber = number;
  header.MajorFunction = major;
  header.MinorFunction = minor;
  header.Parameters[1] = word1;
  return Record(header, data);
}

inline ksim::usb::UrbControlDescriptorRequest DeviceDescriptorUrb() {
  ksim::usb::UrbControlDescriptorRequest urb{};
  urb.hdr.length = sizeof(urb);
  urb.hdr.function = ksim::usb::UrbFunction::kGetDescriptorFromDevice;
  urb.transfer_flags = ksim::usb::TransferFlags::kDirectionIn;
  // 18 bytes is the full size of a USB device descriptor.
  urb.transfer_buffer_length = 18;
  // Only a number carried in the record; nothing here reads through it.
  urb.transfer_buffer = reinterpret_cast<void*>(uintptr_t{0x1000});
  urb.descriptor_type = ksim::usb::DescriptorType::kDevice;
  return urb;
}

inline uint32_t WordAt(const Bytes& data, size_t offset) {
  uint32_t word = 0;
  // In 8 bytes the last readable offset is 4; offset 5 gives 0, which looks the same as a stored
  // zero.
  if (offset + 4 <= data.size()) memcpy(&word, data.data() + offset, 4);
  return word;
}

}  // namespace kesmet::testing
