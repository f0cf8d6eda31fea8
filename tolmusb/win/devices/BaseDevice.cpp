#include "tolmusb/win/devices/BaseDevice.h"

#include "tolmusb/deviceid/ComDeviceId.h"
#include "tolmusb/deviceid/UsbDeviceId.h"
#include "tolmusb/win/devices/UsbVendorNames.h"

namespace tarvo {

namespace {
constexpr uint8_t kHidClass = 3;
}  // namespace

BaseDevice::BaseDevice() { USB::LoadIdSuffixMode(); }

std::shared_ptr<BaseDevice::Owner> BaseDevice::GetOwner() const {
  std::lock_guard<std::mutex> hold(owner_lock_);
  return owner_.lock();
}

void BaseDevice::SetOwner(std::weak_ptr<Owner> owner) {
  std::lock_guard<std::mutex> hold(owner_lock_);
  owner_ = std::move(owner);
}

void BaseDevice::ClearOwner() {
  std::lock_guard<std::mutex> hold(owner_lock_);
  owner_.reset();
}

namespace USB {

void Device::SetProperties(uint16_t vendor_id, uint16_t product_id, uint16_t revision, const std::string& serial,
                           uint8_t device_class, uint8_t sub_class, uint8_t protocol, const std::string& vendor_name,
                           const std::string& product_text, const std::string& location) {
  vendor_id_ = vendor_id;
  product_id_ = product_id;
  revision_ = revision;
  serial_ = serial;
  class_ = device_class;
  sub_class_ = sub_class;
  protocol_ = protocol;
  vendor_name_ = vendor_name;
  product_text_ = product_text;
  location_ = location;
}

std::string Device::GetId() const {
  return MakeDeviceId(vendor_id_, product_id_, revision_, serial_, GetLocation());
}

void Device::SetId(const std::string& id) {
  std::string port;
  ParseDeviceId(id, vendor_id_, product_id_, revision_, serial_, port);
}

bool Device::IsHid() const { return class_ == kHidClass; }

std::string Device::GetLocation() const { return location_; }

std::string Device::GetDisplayName() const {
  if (!product_text_.empty()) return product_text_;
  if (!vendor_name_.empty()) return vendor_name_;
  return GetVendorName(vendor_id_);
}

}  // namespace USB

namespace COM {

void Device::SetProperties(const std::string& port_name, const std::string& original_name,
                           const std::string& friendly_name, const std::string& text1, const std::string& text2,
                           const std::string& text3, bool also_virtual) {
  port_name_ = port_name;
  original_name_ = original_name;
  friendly_name_ = friendly_name;
  texts_[0] = text1;
  texts_[1] = text2;
  texts_[2] = text3;
  also_virtual_ = also_virtual;
}

std::string Device::GetId() const { return MakeDeviceId(port_name_); }

}  // namespace COM
}  // namespace tarvo
