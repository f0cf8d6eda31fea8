#pragma once

#include "gui/windows/utils/VariantsMap.h"

// Where a page container passes its pages' events: the controller's page
// flow. Window thread only.
class IPageEventSink {
 public:
  // `params` may be null.
  virtual void OnPageEvent(int page_id, int event_code, const tarvo::CVariantsMap* params) = 0;

 protected:
  virtual ~IPageEventSink() = default;
};
