#pragma once

#include "gui/windows/model/Model.h"

// Models for the tests of the lists and pages.
namespace tarvo::gui::Testing {

// This computer "L" named "here" of the account "me@velmora.test", and
// the mixed node tree (MixedTree) published.
void StoreMixedTree(CModel& model);

}  // namespace tarvo::gui::Testing
