// The device list of 1,000 devices on 100 nodes on a virtual display:
// rebuilds from newly published trees (rows kept by id), and scroll steps
// until painted, each against the frame of 16 ms; beside them the same for a
// list of 100 devices on 10 nodes. Each step is timed by the clock and by
// the CPU time of the window thread: on a machine busy with other work the
// first also counts the waits for a processor.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

double ThreadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One step's clock and CPU time.
struct Step {
  double wall_ms = 0;
  double cpu_ms = 0;
};

template <typename Work>
Step Time(Work work) {
  const auto start = Clock::now();
  const double cpu = ThreadCpuMilliseconds();
  work();
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), ThreadCpuMilliseconds() - cpu};
}

// `nodes` online nodes of the own account, ten shared USB devices each.
// Between two generations one device is renamed and one more comes or
// goes on the first node: a typical change between two publications; every
// record is new all the same.
void StoreTree(CModel& model, int nodes, int generation) {
  auto tree = model.LockNodeTree();
  *tree = CNodeTree();
  auto local = std::make_shared<CNodeSubtreeLocal>();
  local->id = u"L";
  local->kind = INodeSubtree::kLocal;
  tree->SetLocalSubtree(local);
  const bool odd = generation % 2 != 0;
  for (int n = 0; n < nodes; ++n) {
    auto node = std::make_shared<CNodeSubtreeRemote>();
    node->id = u"N" + tarvo::Core::Tools::Utf8StringToUtf16(std::to_string(n));
    node->name = u"node " + node->id;
    node->kind = INodeSubtree::kOwnAccount;
    const int devices = n == 0 && odd ? 11 : 10;
    for (int d = 0; d < devices; ++d) {
      auto device = std::make_shared<CUsbInfo>();
      device->deviceId = u"USB/" + tarvo::Core::Tools::Utf8StringToUtf16(std::to_string(d));
      device->nodeId = node->id;
      device->fullId = MakeDeviceId(node->id, device->deviceId);
      device->name = u"Device " + device->deviceId + (n == 0 && d == 0 && odd ? u" *" : u"");
      device->isOwnAccount = device->nodeOnline = 1;
      device->status = "online";
      node->AddDevice(device);
    }
    tree->UpdateRemoteSubtree(node);
  }
  model.StoreNodeTree(tree);
}

double Median(std::vector<double> values) { return velmora::bench::Percentile(std::move(values), 0.5); }
double Worst(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// Medians and worst cases of one round's steps.
struct Figures {
  double rebuild_ms = 0;
  double rebuild_cpu_ms = 0;
  double worst_rebuild_ms = 0;
  double scroll_ms = 0;
  double scroll_cpu_ms = 0;
  double worst_scroll_ms = 0;
  double worst_cleanup_ms = 0;
};

Figures Summarise(const std::vector<Step>& rebuilds, const std::vector<Step>& cleanups,
                  const std::vector<Step>& scrolls) {
  std::vector<double> wall, cpu, scroll_wall, scroll_cpu, cleanup_wall;
  for (const Step& step : cleanups) cleanup_wall.push_back(step.wall_ms);
  for (const Step& step : rebuilds) {
    wall.push_back(step.wall_ms);
    cpu.push_back(step.cpu_ms);
  }
  for (const Step& step : scrolls) {
    scroll_wall.push_back(step.wall_ms);
    scroll_cpu.push_back(step.cpu_ms);
  }
  return {Median(wall),        Median(cpu),       Worst(wall),
          Median(scroll_wall), Median(scroll_cpu), Worst(scroll_wall),
          Worst(cleanup_wall)};
}

Figures Measure(int nodes, int rebuilds, int scroll_steps) {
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
  std::vector<Step> rebuild_steps;
  std::vector<Step> cleanup_steps;
  for (int i = 1; i <= rebuilds; ++i) {
    StoreTree(controller.model, nodes, i);
    rebuild_steps.push_back(Time([&] { list.Rebuild(); }));
    // The window thread's next turn: the tasks the rebuild left behind.
    cleanup_steps.push_back(Time([&] { controller.tasks->ProcessTasks(100); }));
  }
  std::vector<Step> scroll_steps_taken;
  for (int i = 0; i < scroll_steps; ++i) {
    // A step counts until the rows it uncovered are painted.
    scroll_steps_taken.push_back(Time([&] {
      window.ScrollLines(1);
      window.UpdateWindow();
    }));
  }
  list.DetachModel();
  frame.DestroyWindow();
  return Summarise(rebuild_steps, cleanup_steps, scroll_steps_taken);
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
  const int rebuilds = smoke ? 2 : 10;
  const int steps = smoke ? 5 : 50;
  Figures big, small;
  std::vector<double> cpu, worst_rebuild, scroll, worst_scroll, worst_cleanup;
  const auto measured = velmora::bench::Alternate(
      rounds,
      [&] {
        big = Measure(100, rebuilds, steps);
        cpu.push_back(big.rebuild_cpu_ms);
        worst_rebuild.push_back(big.worst_rebuild_ms);
        scroll.push_back(big.scroll_ms);
        worst_scroll.push_back(big.worst_scroll_ms);
        worst_cleanup.push_back(big.worst_cleanup_ms);
        return big.rebuild_ms;
      },
      [&] { return (small = Measure(10, rebuilds, steps)).rebuild_ms; });
  velmora::bench::PrintRatio("device list rebuild, 1000 devices (100 beside)", measured, 1, "ms",
                             "1000 devices within one frame (16 ms)");
  const double median = Median(measured.figures);
  const double median_cpu = Median(cpu);
  const double median_scroll = Median(scroll);
  std::printf("1000 devices: rebuild %.2f ms (CPU %.2f ms, worst %.2f ms); scroll step %.3f ms (worst %.3f ms)\n",
              median, median_cpu, Worst(worst_rebuild), median_scroll, Worst(worst_scroll));
  std::printf("1000 devices: the next turn after a rebuild (rows gone destroyed) worst %.2f ms\n", Worst(worst_cleanup));
  std::printf("100 devices (last round): rebuild %.2f ms (CPU %.2f ms); scroll step %.3f ms\n", small.rebuild_ms,
              small.rebuild_cpu_ms, small.scroll_ms);
  std::printf("goal %s: rebuild median %.2f ms, scroll step median %.3f ms against 16 ms\n",
              median <= 16 && median_scroll <= 16 ? "met" : "missed", median, median_scroll);
  return 0;
}
