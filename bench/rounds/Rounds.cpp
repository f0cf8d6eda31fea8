/*
 * Runs a measurement and its baseline in pairs and reduces the pairs to a median ratio, a spread
 * and a printed verdict. Alternate fills a Rounds, whose two vectors match by index, and Ratios
 * turns each pair into one number for the printing functions. A value of 0 stands for a failed
 * measurement throughout. The loaded variant repeats the same rounds while BusyLoops holds the
 * processors, then compares the two medians.
 */
#include "bench/rounds/Rounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/rounds/BusyLoops.h"

namespace velmora::bench {

Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  // With an even count the upper of the two middle values is taken: index 2 of 4.
  return {values.front(), values[values.size() / 2], values.back()};
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The cast rounds the index down, without interpolation: for 100 values and 0.99, 98.01 becomes
  // index 98, the second highest; for 3 values it is index 1, the middle one.
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

std::vector<double> Rounds::Ratios() const {
  std::vector<double> ratios;
  for (size_t index = 0; index < figures.size() && index < baselines.size(); ++index) {
    // Skipping a failed baseline avoids a division by zero. A failed figure still enters as ratio
    // 0, so Complete() has to be asked as well.
    if (baselines[index] > 0) ratios.push_back(figures[index] / baselines[index]);
  }
  return ratios;
}

bool Rounds::Complete() const {
  const auto measured = [](double value) { return value > 0; };
  // all_of holds for an empty range, so no rounds at all must be ruled out separately.
  return !figures.empty() && std::all_of(figures.begin(), figures.end(), measured) &&
         std::all_of(baselines.begin(), baselines.end(), measured);
}

Rounds Alternate(int rounds, const std::function<double()>& figure, const std::function<double()>& baseline) {
  Rounds result;
  for (int round = 0; round < rounds; ++round) {
    // Swapping the order each round keeps a steady drift, or what one measurement leaves behind,
    // from always falling on the same side.
    if (round % 2 == 0) {
      result.figures.push_back(figure());
      result.baselines.push_back(baseline());
    } else {
      result.baselines.push_back(baseline());
      result.figures.push_back(figure());
    }
  }
  return result;
}

std::string DescribeRatio(const std::vector<double>& ratios) {
  const Spread spread = SpreadOf(ratios);
  char text[96];
  std::snprintf(text, sizeof text, "%.2f (%.2f .. %.2f over %zu rounds)", spread.median, spread.low, spread.high,
                ratios.size());
  return text;
}

bool WiderThanBetweenRuns(const std::vector<double>& ratios, double fraction) {
  // One ratio shows no spread, so it counts as too wide.
  if (ratios.size() < 2) return true;
  const double median = Percentile(ratios, 0.5);
  const double quartiles = Percentile(ratios, 0.75) - Percentile(ratios, 0.25);
  // For normally distributed values, the deviation is IQR / 1.349 and a median's standard error
  // 1.253 deviations / sqrt(n), hence 0.93. The difference of two medians spreads sqrt(2) times
  // wider. With 100 ratios, IQR 0.5 and median 1.2, that gives 0.13 against a limit of 0.12: true.
  const double one_median = 0.93 * quartiles / std::sqrt(static_cast<double>(ratios.size()));
  return 2 * std::sqrt(2.0) * one_median > fraction * median;
}

namespace {

void PrintRatioLine(const char* what, const Rounds& rounds, double scale, const char* unit, const std::string& tail) {
  const std::vector<double> ratios = rounds.Ratios();
  std::printf("  %-32s %9.2f %-5s | baseline %9.2f %-5s | ratio %s  %s\n", what, Percentile(rounds.figures, 0.5) / scale,
              unit, Percentile(rounds.baselines, 0.5) / scale, unit, DescribeRatio(ratios).c_str(), tail.c_str());
  if (WiderThanBetweenRuns(ratios, 0.1)) {
    std::printf("  %-32s spread wider than 10 %% between runs: another run may differ by more\n", "");
  }
}

const char* YesOrNo(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

void PrintRatio(const char* what, const Rounds& rounds, double scale, const char* unit, const char* goal) {
  PrintRatioLine(what, rounds, scale, unit, std::string("goal: ") + goal);
}

bool Goal::MetBy(double ratio) const { return better == Better::kHigher ? ratio >= bound : ratio <= bound; }

std::string Goal::Describe() const {
  char text[48];
  std::snprintf(text, sizeof text, "%s %.2f", better == Better::kHigher ? "at least" : "at most", bound);
  return *note ? std::string(text) + " " + note : std::string(text);
}

double Phases::KeptUnderLoad(Goal::Better better) const {
  const double quiet_ratio = Percentile(quiet.Ratios(), 0.5);
  const double loaded_ratio = Percentile(loaded.Ratios(), 0.5);
  // Without a usable median in both phases the share is 0, which misses kKeptUnderLoad.
  if (quiet_ratio <= 0 || loaded_ratio <= 0) return 0;
  // A time ratio going from 1.2 to 1.5 keeps 1.2 / 1.5 = 0.8.
  return better == Goal::Better::kHigher ? loaded_ratio / quiet_ratio : quiet_ratio / loaded_ratio;
}

Phases AlternateQuietAndLoaded(int rounds, int busy_loops, const std::function<double()>& figure,
                               const std::function<double()>& baseline) {
  Phases phases;
  phases.quiet = Alternate(rounds, figure, baseline);
  phases.quiet_load = LoadAverage();
  // Started only after the quiet load is read, and alive until the return, so the loops span all
  // loaded rounds and the second load reading.
  const BusyLoops busy(busy_loops);
  phases.busy_loops = busy.count();
  phases.loaded = Alternate(rounds, figure, baseline);
  phases.loaded_load = LoadAverage();
  return phases;
}

void PrintPhases(const char* what, const Phases& phases, double scale, const char* unit, const Goal& goal) {
  char tail[160];
  const double quiet = Percentile(phases.quiet.Ratios(), 0.5);
  std::snprintf(tail, sizeof tail, "goal: %s: %s (quiet, load %.1f)", goal.Describe().c_str(),
                YesOrNo(goal.MetBy(quiet)), phases.quiet_load);
  PrintRatioLine(what, phases.quiet, scale, unit, tail);
  const double loaded = Percentile(phases.loaded.Ratios(), 0.5);
  const double kept = phases.KeptUnderLoad(goal.better);
  std::snprintf(tail, sizeof tail, "goal: %s: %s; kept %.2f of quiet (at least %.1f): %s (%d busy loops, load %.1f)",
                goal.Describe().c_str(), YesOrNo(goal.MetBy(loaded)), kept, kKeptUnderLoad,
                YesOrNo(kept >= kKeptUnderLoad), phases.busy_loops, phases.loaded_load);
  PrintRatioLine("  under load", phases.loaded, scale, unit, tail);
}

}  // namespace velmora::bench
