#pragma once

#include <functional>
#include <string>

namespace platform::ui {
class Shell;
class Wnd;
}  // namespace platform::ui
namespace tarvo::gui {
class IListController;
}
class IBannerSource;
class IOfflineNodesSource;

// What the devices and activity pages take from the controller and the
// application: their lists' controller, the banners, the offline-nodes
// strip's source and the model's change callbacks. Window thread only.
class IPagesHost {
 public:
  virtual tarvo::gui::IListController& Lists() = 0;
  virtual IBannerSource& Banners() = 0;
  virtual IOfflineNodesSource& OfflineNodes() = 0;
  // Opens the banners' links.
  virtual platform::ui::Shell& Shell() = 0;
  // Where the offline-nodes strip sends its command: the main window.
  virtual platform::ui::Wnd* CommandTarget() = 0;
  // The callback runs on the window thread after each change of the event;
  // only "BannersChanged" is known.
  virtual void AddCallback(const std::string& event_id, const std::string& key, std::function<void()> callback) = 0;
  virtual void RemoveCallback(const std::string& event_id, const std::string& key) = 0;

 protected:
  virtual ~IPagesHost() = default;
};
