#pragma once

#include <functional>
#include <string>
#include <vector>

// A figure is only worth its baseline measured beside it: rounds alternate
// the two, so that a machine busy with other work slows both alike, and the
// ratio of each round's pair is kept. The median of those ratios is the
// figure printed; its spread says how far one run can be trusted.
namespace velmora::bench {

// The lowest, middle and highest of a set of values.
struct Spread {
  double low = 0;
  double median = 0;
  double high = 0;
};

Spread SpreadOf(std::vector<double> values);
// The value at `fraction` (0..1) of the sorted values; 0 for none.
double Percentile(std::vector<double> values, double fraction);

// Each round's figure and baseline, measured one after the other.
struct Rounds {
  std::vector<double> figures;
  std::vector<double> baselines;

  // figure / baseline per round (rounds with a baseline of 0 are left out).
  std::vector<double> Ratios() const;
  // True when every round measured both.
  bool Complete() const;
};

// Runs `rounds` pairs, the figure first in even rounds and the baseline
// first in odd ones.
Rounds Alternate(int rounds, const std::function<double()>& figure, const std::function<double()>& baseline);

// "0.93 (0.88 .. 0.97 over 9 rounds)": the median ratio and its spread.
std::string DescribeRatio(const std::vector<double>& ratios);

// True when the median of `ratios` is likely to move by more than
// `fraction` of itself from one run to the next: twice the spread of two
// runs' medians, estimated from the rounds' interquartile range
// (0.93 x IQR / sqrt(n) for one median), is above that.
bool WiderThanBetweenRuns(const std::vector<double>& ratios, double fraction);

// One line: what, the medians of figure and baseline in `unit` (values are
// divided by `scale`), the ratio with its spread, and the goal as text;
// then, when the ratio's spread is wider than 10 % between runs, a line
// that says so.
void PrintRatio(const char* what, const Rounds& rounds, double scale, const char* unit, const char* goal);

// What a ratio aims at: at least `bound` (a rate against its baseline's)
// or at most (a time against its baseline's).
struct Goal {
  enum class Better { kHigher, kLower };
  double bound = 0;
  Better better = Better::kHigher;
  // Said after the bound, e.g. "(at most 2x the local time per request)".
  const char* note = "";

  bool MetBy(double ratio) const;
  std::string Describe() const;
};

// A busy machine must not cost a figure more than this share of what it
// is worth quietly.
inline constexpr double kKeptUnderLoad = 0.7;

// The same rounds quietly and again beside a busy loop on every processor,
// which the benchmark starts and ends itself.
struct Phases {
  Rounds quiet;
  Rounds loaded;
  double quiet_load = 0;   // the load average after the quiet rounds
  double loaded_load = 0;  // and at the end of those under load
  int busy_loops = 0;

  bool Complete() const { return quiet.Complete() && loaded.Complete(); }
  // The median ratio under load as a share of the quiet one, the better
  // the higher (so a time ratio counts the other way up).
  double KeptUnderLoad(Goal::Better better) const;
};

// `busy_loops` 0 is a loop on every processor; a smoke run passes 1, since
// a loop on every processor would slow every test that runs beside it.
Phases AlternateQuietAndLoaded(int rounds, int busy_loops, const std::function<double()>& figure,
                               const std::function<double()>& baseline);

// A line for each phase as PrintRatio's, saying whether the goal is met
// and the load average; the line under load also says how much of the
// quiet ratio it kept against kKeptUnderLoad.
void PrintPhases(const char* what, const Phases& phases, double scale, const char* unit, const Goal& goal);

}  // namespace velmora::bench
