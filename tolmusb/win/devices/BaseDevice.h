#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvo {

// A local device that can be shared: a USB device or a serial port. Only
// enumerations of the machine make them; every field but the owner is set
// before a record is first listed and only read afterwards, so records are
// shared between threads without a lock.
class BaseDevice {
 public:
  // The component that has claimed the device (the transport sharing it).
  class Owner {
   public:
    virtual ~Owner() = default;
    // The claimed device was found again; setting `keep` leaves the
    // watcher's list and its notices untouched for it.
    virtual void OnDeviceAttached(bool& keep) = 0;
    // The claimed device is gone; `completion` is called once the owner has
    // released it.
    virtual void OnDeviceDetached(std::function<void()> completion) = 0;
  };

  // Reads the id-suffix mode if no one has yet, so that every id of the
  // process has the same form.
  BaseDevice();
  virtual ~BaseDevice() = default;
  BaseDevice(const BaseDevice&) = delete;
  BaseDevice& operator=(const BaseDevice&) = delete;

  // "USB/VID_..&PID_..&REV_.." with its suffix, or "COM/" and the port name.
  virtual std::string GetId() const = 0;
  // Takes an id into the record's identity fields.
  virtual void SetId(const std::string& id) = 0;
  virtual bool IsHid() const = 0;
  // May serve several clients at once; never a serial port.
  virtual bool IsKnownDongle() const = 0;
  // Where the device sits on this machine: a USB hub port's location
  // ("USBPORT/1:3"), a serial port's name.
  virtual std::string GetLocation() const = 0;

  // Null while the device is free. The owner is kept weakly and handed out
  // held: a caller (the device watcher, on its own threads) calls into it
  // some time after asking, when the owner may have ended and been let go
  // of by everyone else; its hold keeps the owner until that call is over.
  // Any thread.
  std::shared_ptr<Owner> GetOwner() const;
  void SetOwner(std::weak_ptr<Owner> owner);
  void ClearOwner();

 private:
  mutable std::mutex owner_lock_;  // guards owner_
  std::weak_ptr<Owner> owner_;
};

// Ordered by key: the watcher keys its own list by location, the lists it
// hands out by id.
using DeviceMap = std::map<std::string, std::shared_ptr<BaseDevice>>;

namespace USB {

// A USB device as its descriptors describe it.
class Device : public BaseDevice {
 public:
  // Only the USB device tree fills a record, once.
  void SetProperties(uint16_t vendor_id, uint16_t product_id, uint16_t revision, const std::string& serial,
                     uint8_t device_class, uint8_t sub_class, uint8_t protocol, const std::string& vendor_name,
                     const std::string& product_text, const std::string& location);

  std::string GetId() const override;
  // Keeps the numbers and the serial of a USB id; its location part is
  // dropped (the location is where the device is, not what the id says).
  void SetId(const std::string& id) override;
  bool IsHid() const override;
  std::string GetLocation() const override;

  // The product text, else the vendor name, else the vendor table's name
  // of the vendor id; may be empty.
  std::string GetDisplayName() const;
  uint16_t GetVendorId() const { return vendor_id_; }
  uint16_t GetProductId() const { return product_id_; }
  uint16_t GetRevision() const { return revision_; }
  // The device descriptor's class triple, or the first interface's when
  // that one is all zero.
  uint8_t GetClass() const { return class_; }
  uint8_t GetSubClass() const { return sub_class_; }
  uint8_t GetProtocol() const { return protocol_; }
  const std::string& GetSerial() const { return serial_; }
  const std::string& GetProductText() const { return product_text_; }

 private:
  std::string vendor_name_;
  std::string product_text_;
  std::string serial_;
  std::string location_;
  uint8_t class_ = 0;
  uint8_t sub_class_ = 0;
  uint8_t protocol_ = 0;
  uint16_t vendor_id_ = 0;
  uint16_t product_id_ = 0;
  uint16_t revision_ = 0;
};

}  // namespace USB

namespace COM {

// A serial port.
class Device : public BaseDevice {
 public:
  // Only the watcher's port enumeration fills a record, once. The three
  // further texts are kept for the record's layout and are empty here.
  void SetProperties(const std::string& port_name, const std::string& original_name,
                     const std::string& friendly_name, const std::string& text1, const std::string& text2,
                     const std::string& text3, bool also_virtual);

  std::string GetId() const override;
  // A port's id is its name; there is nothing else to take.
  void SetId(const std::string&) override {}
  bool IsHid() const override { return false; }
  bool IsKnownDongle() const override { return false; }
  std::string GetLocation() const override { return port_name_; }

  const std::string& GetPortName() const { return port_name_; }
  // The name as found on this machine.
  const std::string& GetOriginalName() const { return original_name_; }
  // The friendly name Windows shows, else the port name.
  const std::string& GetFriendlyName() const { return friendly_name_; }
  // The same name is also a port of the virtual serial port driver.
  bool IsAlsoVirtual() const { return also_virtual_; }

 private:
  std::string port_name_;
  std::string original_name_;
  std::string friendly_name_;
  std::string texts_[3];
  bool also_virtual_ = false;
};

}  // namespace COM
}  // namespace tarvo
