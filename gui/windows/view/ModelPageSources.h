#pragma once

#include <string>
#include <vector>

#include "gui/windows/widgets/BannersPanel.h"
#include "gui/windows/widgets/OfflinePanels.h"

class UserPreferences;
namespace tarvo::gui {
class CModel;
}

// The server's banners as the client's model keeps them, for the devices
// page's banners panel. The model outlives the source.
class CModelBannerSource : public IBannerSource {
 public:
  explicit CModelBannerSource(tarvo::gui::CModel& model) : model_(model) {}
  std::vector<SBanner> GetBanners() override;
  void CloseBanner(const std::string& id) override;

 private:
  tarvo::gui::CModel& model_;
};

// The offline-nodes strip's questions, answered by the model and the
// application's preferences; both outlive the source.
class CModelOfflineNodesSource : public IOfflineNodesSource {
 public:
  CModelOfflineNodesSource(tarvo::gui::CModel* model, const UserPreferences& preferences)
      : model_(model), preferences_(preferences) {}
  int GetViewDevFilter() override;
  bool GetShowOfflineNodes() override;
  bool HasModel() override { return model_ != nullptr; }
  bool HasOfflineOwnNodeWithoutDevices() override;

 private:
  tarvo::gui::CModel* model_;
  const UserPreferences& preferences_;
};
