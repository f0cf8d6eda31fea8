/*
 * Adapts the model and the preferences to the panels' source interfaces; every call asks them
 * afresh, and nothing is cached here.
 */
#include "gui/windows/view/ModelPageSources.h"

#include "gui/windows/model/Model.h"
#include "gui/windows/utils/UserPreferences.h"
#include "platform/text/Unicode.h"

std::vector<SBanner> CModelBannerSource::GetBanners() {
  std::vector<SBanner> banners;
  for (const auto& banner : model_.GetBanners()) {
    // The id stays unconverted because CloseBanner hands it back to the model as is.
    banners.push_back({banner.id, platform::text::Utf8ToUtf16(banner.text), platform::text::Utf8ToUtf16(banner.url),
                       banner.severity});
  }
  return banners;
}

void CModelBannerSource::CloseBanner(const std::string& id) { model_.CloseBanner(id); }

int CModelOfflineNodesSource::GetViewDevFilter() { return static_cast<int>(preferences_.GetViewDevFilter()); }

bool CModelOfflineNodesSource::GetShowOfflineNodes() { return preferences_.GetShowOfflineNodes(); }

bool CModelOfflineNodesSource::HasOfflineOwnNodeWithoutDevices() {
  // Without a model the answer is false; HasModel tells that case apart.
  return model_ && model_->HasOfflineOwnNodeWithoutDevices();
}
