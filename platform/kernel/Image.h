#pragma once

// A loaded driver image and its ledger: counts of what the image holds
// beyond pool (which the pool allocator tracks by block).

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/kernel/Objects.h"

namespace ksim {

enum class Holding {
  kIrp,
  kMdl,
  kThread,
  kWorkItem,
  kHandle,
  kLink,
  kDevice,
  kMapping,
  kCount
};

const char* HoldingName(Holding holding);

class Image {
 public:
  Image(uint32_t id, std::string name) : id_(id), name_(std::move(name)) {}

  uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  DriverObject* driver() const { return driver_; }
  void set_driver(DriverObject* driver) { driver_ = driver; }

  // The dlopen handle of an image loaded from a file, and its path.
  void* module() const { return module_; }
  const std::string& path() const { return path_; }
  void set_module(void* module, std::string path) {
    module_ = module;
    path_ = std::move(path);
  }

  void Add(Holding holding, int delta) { counts_[static_cast<int>(holding)] += delta; }
  int Count(Holding holding) const { return counts_[static_cast<int>(holding)].load(); }

 private:
  uint32_t id_;
  std::string name_;
  DriverObject* driver_ = nullptr;
  void* module_ = nullptr;
  std::string path_;
  std::atomic<int> counts_[static_cast<int>(Holding::kCount)] = {};
};

// Charges `holding` to `image` (the current one when null is passed for a
// kernel-made object); tolerates no image.
void Charge(Image* image, Holding holding, int delta);

}  // namespace ksim
