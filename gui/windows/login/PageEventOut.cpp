/*
 * Relays the event with the caller's `params` pointer unchanged, null included.
 */
#include "gui/windows/login/PageEventOut.h"

#include "gui/windows/view/IMultipageContainer.h"

void SendEventOfPage(IPage& page, int page_id, int event_code, const tarvo::CVariantsMap* params) {
  if (page.container) page.container->SendPageEvent(page_id, event_code, params);
}
