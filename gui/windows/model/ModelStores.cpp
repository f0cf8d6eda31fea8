// The model's smaller stores: errors, the invitations row, the activity
// log, banners, the server version and the two connection options.
#include <ctime>

#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/utils/UserPreferences.h"

namespace tarvo::gui {

void CModel::SetAccountEmail(const std::string& utf8) {
  // An empty address is ignored, so a known one cannot be cleared this way.
  if (utf8.empty()) return;
  std::lock_guard lock(identity_lock_);
  account_email_ = Core::Tools::Utf8StringToUtf16(utf8);
}

// "R|r-free" becomes "error:R|r-free", which is also the id of the error's row; an empty id stays
// empty.
std::u16string CModel::MakeErrorKey(const std::u16string& id) { return id.empty() ? id : u"error:" + id; }

// One error is kept per id: a later one replaces the row with a new object, so a caller still
// holding the old row sees it unchanged.
void CModel::AddError(const std::u16string& id, const std::u16string& details, const std::u16string& message) {
  const std::u16string key = MakeErrorKey(id);
  {
    std::lock_guard lock(stores_lock_);
    errors_[key] = std::make_shared<CSpecialInfoError>(key, id, details, message);
  }
  NotifyModelChanged();
}

DeviceInfoPtr CModel::FindError(const std::u16string& id) const {
  std::lock_guard lock(stores_lock_);
  const auto found = errors_.find(MakeErrorKey(id));
  return found == errors_.end() ? nullptr : found->second;
}

// Model-changed goes out even when there was no such error.
void CModel::RemoveError(const std::u16string& id) {
  {
    std::lock_guard lock(stores_lock_);
    errors_.erase(MakeErrorKey(id));
  }
  NotifyModelChanged();
}

// Removes the errors whose id the lookup no longer finds. It works on a copy of the map, retakes
// the lock for each removal, and sends a single model-changed at the end, whether or not a row
// went.
void CModel::PruneErrors(const ErrorLookup& lookup) {
  std::map<std::u16string, DeviceInfoPtr> errors;
  {
    std::lock_guard lock(stores_lock_);
    errors = errors_;
  }
  // The lookup runs without the lock: it may ask the model.
  for (const auto& [key, row] : errors) {
    if (lookup(ToSpecialInfoError(row)->id)) continue;
    std::lock_guard lock(stores_lock_);
    errors_.erase(key);
  }
  NotifyModelChanged();
}

void CModel::SetInvitesDevice(const std::u16string& full_device_id) {
  {
    std::lock_guard lock(stores_lock_);
    // Naming the same device again returns without a notification, so the lists are not refreshed
    // for nothing.
    if (invites_ && invites_->deviceId == full_device_id) return;
    invites_ = std::make_shared<CSpecialInfoInvites>(full_device_id);
  }
  NotifyModelChanged();
}

std::shared_ptr<CSpecialInfoInvites> CModel::GetInvitesInfo() const {
  std::lock_guard lock(stores_lock_);
  return invites_;
}

void CModel::ClearInvitesDevice() {
  {
    std::lock_guard lock(stores_lock_);
    invites_.reset();
  }
  NotifyModelChanged();
}

void CModel::AddActivity(int32_t type, const std::u16string& text) {
  {
    std::lock_guard lock(stores_lock_);
    // The counter is not reset by ClearActivities, so numbers are not reused: after two entries
    // and a clearing, the next one is 3.
    const uint32_t number = ++activity_counter_;
    activities_[number] = std::make_shared<CSpecialInfoActivity>(
        Core::Tools::Utf8StringToUtf16(std::to_string(number)), type, text, static_cast<int64_t>(std::time(nullptr)));
  }
  NotifyActivityChanged();
}

// The list is new for each call, but its entries are shared with the store.
std::shared_ptr<DeviceInfoList> CModel::GetActivities() const {
  auto list = std::make_shared<DeviceInfoList>();
  std::lock_guard lock(stores_lock_);
  for (const auto& [number, entry] : activities_) list->push_back(entry);
  return list;
}

void CModel::ClearActivities() {
  {
    std::lock_guard lock(stores_lock_);
    activities_.clear();
  }
  NotifyActivityChanged();
}

// Takes a full set, or with "partial" a set of changes to the banners already held. In both, an
// entry that is not an object or not marked valid removes the banner of that id.
void CModel::SetBanners(const Json::Value& body) {
  {
    std::lock_guard lock(stores_lock_);
    if (JSON::MemberText(body, "partial") != "true") banners_.clear();
    // Member access by name needs an object, so other bodies are read as having no banners.
    // Without "partial", such a body still leaves the store empty.
    const Json::Value& banners = body.isObject() ? body["banners"] : Json::Value::nullSingleton();
    if (banners.isObject()) {
      for (const std::string& id : banners.getMemberNames()) {
        const Json::Value& value = banners[id];
        if (!value.isObject() || JSON::MemberText(value, "valid") != "true") {
          banners_.erase(id);
          continue;
        }
        const Json::Value& severity = value["severity"];
        // A severity that is missing, a text or outside the range of int becomes 0.
        banners_[id] = {id, JSON::MemberText(value, "text"), JSON::MemberText(value, "url"),
                        severity.isIntegral() && severity.isInt() ? severity.asInt() : 0};
      }
    }
  }
  // Must come after the block above, as CallBannerCallbacks takes stores_lock_ itself.
  CallBannerCallbacks();
}

std::vector<CModel::SBannerData> CModel::GetBanners() const {
  std::vector<SBannerData> banners;
  std::lock_guard lock(stores_lock_);
  for (const auto& [id, banner] : banners_) banners.push_back(banner);
  return banners;
}

void CModel::AddBanner(const SBannerData& banner) {
  {
    std::lock_guard lock(stores_lock_);
    banners_[banner.id] = banner;
  }
  CallBannerCallbacks();
}

// Callbacks run only if a banner was really removed and the caller asked for it.
void CModel::RemoveBanner(const std::string& id, bool notify) {
  bool removed;
  {
    std::lock_guard lock(stores_lock_);
    removed = banners_.erase(id) != 0;
  }
  if (removed && notify) CallBannerCallbacks();
}

// Registering under a key already in use replaces the earlier callback.
void CModel::AddBannersChangedCallback(const std::string& key, Callback callback) {
  std::lock_guard lock(stores_lock_);
  banner_callbacks_[key] = std::move(callback);
}

void CModel::RemoveBannersChangedCallback(const std::string& key) {
  std::lock_guard lock(stores_lock_);
  banner_callbacks_.erase(key);
}

void CModel::CallBannerCallbacks() {
  CallbackMap<Callback> callbacks;
  {
    std::lock_guard lock(stores_lock_);
    // Walking a copy without the lock lets a callback read the banners or add and remove
    // callbacks; such changes to the callbacks count from the next round.
    callbacks = banner_callbacks_;
  }
  for (const auto& [key, callback] : callbacks) {
    if (callback) callback();
  }
}

void CModel::SetServerVersion(const std::string& utf8) {
  // An empty version keeps the last one known.
  if (utf8.empty()) return;
  std::lock_guard lock(identity_lock_);
  server_version_ = Core::Tools::Utf8StringToUtf16(utf8);
}

std::u16string CModel::GetServerVersion() const {
  std::lock_guard lock(identity_lock_);
  return server_version_;
}

// Without a preferences object both options read as off, and toggling them does nothing.
bool CModel::IsAutoReconnect() const { return preferences_ && preferences_->GetAutoReconnect(); }
void CModel::ToggleAutoReconnect() {
  if (preferences_) preferences_->SetAutoReconnect(!preferences_->GetAutoReconnect());
}
bool CModel::IsKeepDev() const { return preferences_ && preferences_->GetKeepDev(); }
void CModel::ToggleKeepDev() {
  if (preferences_) preferences_->SetKeepDev(!preferences_->GetKeepDev());
}

}  // namespace tarvo::gui
