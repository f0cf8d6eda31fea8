// The device list of 1,000 devices on 100 nodes on a virtual display: one
// rebuild from a newly published tree (rows kept by id), and one scroll
// step, each against the frame of 16 ms; beside them the same for a list of
// 100 devices on 10 nodes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/Core/Tools.h"

#include "bench/rounds/Rounds.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/list/ListDevices.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/list/testing/FakeListController.h"
#include "platform/ui/testing/VirtualDisplay.h"

namespace {

using namespace tarvo::gui;
using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `nodes` online nodes of the own account, ten shared USB devices each.
void StoreTree(CModel& model, int nodes, int generation) {
  auto tree = model.LockNodeTree();
  *tree = CNodeTree();
  auto local = std::make_shared<CNodeSubtreeLocal>();
  local->id = u"L";
  local->kind = INodeSubtree::kLocal;
  tree->SetLocalSubtree(local);
  for (int n = 0; n < nodes; ++n) {
    auto node = std::make_shared<CNodeSubtreeRemote>();
    node->id = u"N" + tarvo::Core::Tools::Utf8StringToUtf16(std::to_string(n));
    node->name = u"node " + node->id;
    node->kind = INodeSubtree::kOwnAccount;
    for (int d = 0; d < 10; ++d) {
      auto device = std::make_shared<CUsbInfo>();
      device->deviceId = u"USB/" + tarvo::Core::Tools::Utf8StringToUtf16(std::to_string(d));
      device->nodeId = node->id;
      device->fullId = MakeDeviceId(node->id, device->deviceId);
      // Each generation renames one device: a typical change between two
      // publications; every record is new all the same.
      device->name = u"Device " + device->deviceId + (n == 0 && d == 0 && generation % 2 ? u" *" : u"");
      device->isOwnAccount = device->nodeOnline = 1;
      device->status = "online";
      node->AddDevice(device);
    }
    tree->UpdateRemoteSubtree(node);
  }
  model.StoreNodeTree(tree);
}

struct Figures {
  double rebuild_ms = 0;
  double scroll_ms = 0;
};

Figures Measure(int nodes, int scroll_steps) {
  tarvo::gui::Testing::FakeListController controller;
  platform::ui::Wnd frame;
  frame.Create(nullptr, {0, 0, 600, 700}, platform::ui::style::kVisible, u"bench");
  CListScrollWindow window;
  window.SetRect({0, 0, 600, 700});
  window.Create(&frame);
  CListDevices list(0, 0xF9F9F9);
  window.SetList(&list);
  StoreTree(controller.model, nodes, 0);
  list.Attach(&controller, "CListDevices");
  Figures figures;
  StoreTree(controller.model, nodes, 1);
  auto start = Clock::now();
  list.Rebuild();
  figures.rebuild_ms = Milliseconds(start);
  start = Clock::now();
  for (int i = 0; i < scroll_steps; ++i) window.ScrollLines(1);
  figures.scroll_ms = Milliseconds(start) / scroll_steps;
  list.DetachModel();
  frame.DestroyWindow();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  std::string error;
  if (!platform::ui::testing::StartUiOnVirtualDisplay(error)) {
    std::printf("no virtual display: %s\n", error.c_str());
    return smoke ? 0 : 1;
  }
  SetScreenScale(ScreenScale{});
  SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
  const int rounds = smoke ? 1 : 5;
  const int steps = smoke ? 5 : 50;
  Figures big, small;
  const auto rebuilds = velmora::bench::Alternate(
      rounds, [&] { return (big = Measure(100, steps)).rebuild_ms; }, [&] { return (small = Measure(10, steps)).rebuild_ms; });
  velmora::bench::PrintRatio("device list rebuild, 1000 devices (100 beside)", rebuilds, 1, "ms",
                             "1000 devices within one frame (16 ms)");
  std::printf("last round: rebuild %.2f ms, scroll step %.3f ms (1000 devices); rebuild %.2f ms, scroll %.3f ms (100)\n",
              big.rebuild_ms, big.scroll_ms, small.rebuild_ms, small.scroll_ms);
  const double median = velmora::bench::SpreadOf(rebuilds.figures).median;
  std::printf("goal %s: rebuild median %.2f ms, scroll step %.3f ms against 16 ms\n",
              median <= 16 && big.scroll_ms <= 16 ? "met" : "missed", median, big.scroll_ms);
  return 0;
}
