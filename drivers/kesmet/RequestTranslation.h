#pragma once

// How a request record of the service becomes the I/O request that kesmet
// sends down to the real device (or its hub), and how the completed request
// becomes the data of the answer: device and hub I/O control, internal I/O
// control (URBs above all), plug and play, and the bus interface's calls,
// which the remote side cannot make itself. URBs of 32-bit senders are
// widened on the way down and narrowed on the way back (Records32.h).
//
// Nothing a record says is trusted further than the bytes it came with:
// an URB must lie inside the record, a transfer inside the limit of a
// record and inside the bytes that carry it, isochronous packets inside
// their transfer; pointers of the sender never reach a driver below. On
// the way back, every length a driver below reports is bounded by the
// buffer it was given.

#include <cstdint>

#include "drivers/common/IrpSave.h"
#include "drivers/common/Locks.h"
#include "drivers/common/MemBuffer.h"
#include "drivers/kesmet/BufferCache.h"
#include "drivers/kesmet/Records32.h"
#include "drivers/usbforward/InterfaceTable.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/usb/Usbdi.h"

namespace kesmet {

// The largest transfer a record may ask for: its answer must still fit in
// a record of the shared buffers.
inline constexpr uint32_t kMaxTransferBytes = (64u << 20) - 4096;
inline constexpr uint32_t kBusBlockBytes = 48;
// The bus interface block's codes of kesmet's own notices.
inline constexpr uint32_t kNoticePacing = 18;
inline constexpr uint32_t kNoticeIdle = 19;

// What the translation keeps of the shared device between its requests:
// the selected configuration (its handle, its interfaces with their pipes,
// the last successful selection as the device answered it) and the port
// the device sits on.
class CDeviceView : public CHandleSource {
 public:
  CDeviceView();
  ~CDeviceView() override;

  uint64_t PipeHandle(uint32_t low) override;
  uint64_t ConfigurationHandle() override { return m_ConfigurationHandle; }
  // The device was deconfigured or went away.
  void Reset();

  // The device's bus interfaces (USBDI, camera) as their last successful
  // queries answered them (at most `size` bytes of the table), for the
  // remote side's bus calls; a copy of one, false when none is kept.
  void KeepInterface(const ksim::Guid& guid, const void* table, uint32_t size);
  bool Usbdi(ksim::usb::UsbBusInterface* table);
  bool Camera(ksim::usb::UsbCamdInterface* table);
  // The class, subclass and protocol of the device behind the stub, when
  // the stub read them at its start.
  void SetClassCodes(const uint8_t* codes);
  bool ClassCodes(uint8_t* codes);

  // The URB of the saved SELECT_CONFIGURATION answer, unchanged (64-bit)
  // or narrowed, into `out`, and its length: STATUS_INVALID_PARAMETER when
  // none is saved, STATUS_BUFFER_TOO_SMALL when it does not fit `room`.
  ksim::NtStatus SavedSelection(bool x64, uint8_t* out, uint32_t room, uint32_t* length);

  // Called when an ABORT_PIPE or a pipe reset goes down: isochronous
  // transfers waiting to be paced are dropped.
  virtual void DropPacedRequests() {}
  // The device went idle after the remote side asked to be told.
  virtual void DeviceIdle() {}
  // The speed the hub reports for the stub's port (a USB_DEVICE_SPEED);
  // false when no hub tells it.
  virtual bool PortSpeed(uint8_t*) { return false; }

  pemk::CInterfaceTable m_Interfaces;
  volatile uint64_t m_ConfigurationHandle;
  // The stub's port on its hub; 0 without a stub.
  volatile uint32_t m_PortNumber;
  int32_t m_UsbdiReferences;
  int32_t m_SecondReferences;

 private:
  friend void SaveSelection(CDeviceView* view, const uint8_t* urb, uint32_t length,
                            const uint8_t* descriptor);
  CSpinLock m_Lock;
  uint8_t* m_Saved;
  uint32_t m_SavedLength;
  ksim::usb::UsbBusInterface m_Usbdi;
  bool m_HasUsbdi;
  ksim::usb::UsbCamdInterface m_Camera;
  bool m_HasCamera;
  uint8_t m_ClassCodes[3];
  bool m_HasClassCodes;
};

// The translation's part of one request record.
struct TRANSLATION {
  uint8_t Major;
  uint8_t Minor;
  uint32_t Code;
  bool SenderX64;
  // What the answer needs back: the caller's ConnectionIndex, the URB
  // function, the QUERY_ID type.
  uint32_t SavedValue;
  // The request's own buffer (the widened URB, the system buffer) and the
  // data buffer (transfer bytes, a descriptor, an interface), with the
  // bytes of each that the request uses.
  uint8_t* RecordBuffer;
  uint32_t RecordLength;
  uint8_t* DataBuffer;
  uint32_t DataLength;
  // The URB's bytes as the sender wrote it (its own layout).
  uint32_t UrbLength;
  uint32_t InitialTransferLength;
  // An isochronous OUT transfer: paced (at most a few at the device).
  bool Paced;
  // The answer moved out of the completed request (plug and play).
  uint8_t* Moved;
  uint32_t MovedLength;
  // A bus interface call: its block, answered at once.
  uint8_t Block[kBusBlockBytes];
  // Why the record was refused (what its answer reports).
  const char* Refusal;
  // The stack location the request went down with.
  ksim::IoStackLocation* Location;
};

enum class Built {
  kSend,      // the request is ready for the device
  kAnswered,  // answered without the device (bus interface calls)
  kRefused,   // answered with an error status (see Refusal), never sent
};

// Fills the next stack location of `irp` (allocated for the device below)
// from the record, with buffers from `cache`. `data` is the record's data,
// `data_length` bytes of it. The request's status comes preset from the
// record (STATUS_NOT_SUPPORTED for plug and play).
Built BuildRequest(CDeviceView* view, CBufferCache* cache, const IRP_SAVE& header,
                   const uint8_t* data, uint32_t data_length, ksim::Irp* irp, TRANSLATION* t);
// Once, after the device completed the request: what the device view
// learns from it (selections), and a plug and play answer moved out of the
// system's buffer (which is freed).
void RequestCompleted(CDeviceView* view, CBufferCache* cache, TRANSLATION* t, ksim::Irp* irp);
// The answer's data; with `out` null only its size. At most `room` bytes
// are written.
uint32_t AnswerData(CDeviceView* view, const TRANSLATION* t, ksim::Irp* irp, uint8_t* out,
                    uint32_t room);
// An answer that is a 64-bit sender's URB and the transfer bytes it
// reports (no isochronous packets), as AnswerData writes it: both where
// they lie, so that they go into the read pool without being joined
// first. False for any other answer.
struct AnswerPieces {
  const uint8_t* urb;
  uint32_t urb_length;
  const uint8_t* data;
  uint32_t data_length;
};
bool UrbAnswerPieces(CDeviceView* view, const TRANSLATION* t, AnswerPieces* pieces);
// The status a refused record is answered with.
ksim::NtStatus RefusedStatus(const TRANSLATION* t);
// Whether the request may be sent again after its answer: only a URB that
// moves transfer bytes (its record buffer is that URB). BuildRequest refuses
// a record that asks for repeats of anything else.
bool Repeatable(const TRANSLATION* t);
// Makes `irp` the same URB request again (its transfer length as first
// asked, no MDL) for the device below; false, and nothing touched, when
// the request is not repeatable.
bool PrepareRepeat(TRANSLATION* t, ksim::Irp* irp);
// The header of the answer to `request` once `irp` has completed
// (`refused`: answered with the refusal's status instead), `data_length`
// bytes of data to follow. The parameter words stay the sender's own: the
// ones the request went down with are addresses of this computer.
void FillAnswerHeader(const IRP_SAVE& request, const TRANSLATION* t, const ksim::Irp* irp,
                      bool refused, uint32_t data_length, IRP_SAVE* answer);
// Gives the buffers back and detaches them from `irp` (which may be null).
void ReleaseBuffers(CBufferCache* cache, TRANSLATION* t, ksim::Irp* irp);

}  // namespace kesmet
