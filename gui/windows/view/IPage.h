#pragma once

#include <string>

#include "gui/windows/utils/VariantsMap.h"
#include "platform/ui/window/Wnd.h"

class IMultipageContainer;

// One page of a page container: a child window of the container's parent
// that the container creates, shows, hides, sizes and feeds with the
// shared parameters. Window thread only.
class IPage : public platform::ui::Wnd {
 public:
  // Set by the container's factory before CreatePage; not owned.
  IMultipageContainer* container = nullptr;

  // Creates the window as a hidden child of `parent`; false when it could not.
  virtual bool CreatePage(platform::ui::Wnd* parent) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Rebuilds the content from the model.
  virtual void Refresh() {}
  // After the page window took the focus on becoming current.
  virtual void SetInitialFocus() {}
  virtual void LoadParams(const tarvo::CVariantsMap& params) = 0;
  virtual void SaveParams(tarvo::CVariantsMap& params) = 0;
  virtual void SetParam(const std::string& key, const tarvo::CVariantsMap::Value& value) = 0;
  // A fresher value of the key than the container's, when the page has one.
  virtual bool GetParam(const std::string& key, tarvo::CVariantsMap::Value& value) = 0;
  // Moves the window without resizing it, when it exists.
  virtual void SetPosition(platform::ui::Point at);
  virtual void SetSize(platform::ui::Size size) = 0;
  virtual void ShowInfo(const std::u16string& text) = 0;
  virtual void ShowError(const std::u16string& text) = 0;
  virtual void ClearNotifications() {}
  virtual void SetPageMode(int mode) = 0;
  // -1 for a page without modes.
  virtual int GetPageMode() = 0;

 protected:
  // Shows or hides the container's menu panel, when it has one: the pages
  // that show it do so while they are current.
  void SetMenuPanelVisible(bool visible);
};
