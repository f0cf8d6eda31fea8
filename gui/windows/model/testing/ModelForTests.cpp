/*
 * Fills a model for tests by naming the local node and account, then publishing the mixed tree
 * under its lock.
 */
#include "gui/windows/model/testing/ModelForTests.h"

#include "gui/windows/usb_tree/testing/TreeForTests.h"

namespace tarvo::gui::Testing {

void StoreMixedTree(CModel& model) {
  model.SetLocalNode(u"L", u"here");
  model.SetAccountEmail("me@velmora.test");
  auto tree = model.LockNodeTree();
  *tree = MixedTree();
  model.StoreNodeTree(tree);
}

}  // namespace tarvo::gui::Testing
