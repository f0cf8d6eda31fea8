#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "gui/windows/utils/VariantsMap.h"
#include "gui/windows/view/PageIds.h"
#include "platform/ui/canvas/Geometry.h"

namespace platform::ui {
class Wnd;
}
class CMenuPanel;
class IPageEventSink;

// A container that shows one page at a time in a parent window and
// switches pages by number: the main window's and the login dialog's. The
// controller's page flow drives it. Window thread only.
class IMultipageContainer {
 public:
  // The page flow the pages report to; not owned, may be null (then page
  // events are dropped). The owner sets it.
  IPageEventSink* controller = nullptr;

  virtual ~IMultipageContainer() = default;

  // Takes the parent's client size and shows the start page.
  virtual void Create(platform::ui::Wnd* parent) = 0;
  virtual void SetSize(platform::ui::Size size) = 0;
  // Ids a new page may have; empty allows every id. Consulted when a page
  // object is made.
  virtual void SetAllowedPages(const std::set<int>& ids) = 0;
  virtual void ShowPage(int id) = 0;
  // -1 before the first page.
  virtual int GetCurrentPageId() const = 0;
  virtual void RefreshPage(int id) = 0;
  virtual void SetFocus() = 0;
  virtual void ShowInfo(const std::u16string& text) = 0;
  virtual void ShowError(const std::u16string& text) = 0;
  virtual void ClearNotifications() = 0;
  // The current page's mode; `id` is not consulted.
  virtual void SetPageMode(int id, int mode) = 0;
  // -1 without a current page.
  virtual int GetPageMode(int id) const = 0;
  virtual void ShowPageWithMode(int id, int mode) = 0;
  virtual void SetParam(const std::string& key, const tarvo::CVariantsMap::Value& value) = 0;
  // The current page's fresher value, else the stored one; nothing when
  // neither has the key.
  virtual std::optional<tarvo::CVariantsMap::Value> GetParam(const std::string& key) = 0;
  // Only the main window's container has a menu panel above its pages.
  virtual void EnableMenuPanel() = 0;
  // Made on the first call; null unless enabled.
  virtual std::shared_ptr<CMenuPanel> GetMenuPanel() = 0;
  virtual int GetStartPageId() const = 0;

  void SendPageEvent(int page_id, int event_code, const tarvo::CVariantsMap* params);
};
