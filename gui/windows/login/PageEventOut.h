#pragma once

#include "gui/windows/utils/VariantsMap.h"
#include "gui/windows/view/IPage.h"

// Passes an event of `page` on through its container, which hands it to the
// page flow; nothing while the page has no container. `params` may be null.
void SendEventOfPage(IPage& page, int page_id, int event_code, const tarvo::CVariantsMap* params);
