// Inputs that once made two readers quadratic, measured beside a linear
// pass over the same amount of work:
// - the client's markup reader on 256 Ki "&" (with one ";" at the end) and
//   on 256 Ki characters of short looks inside one link with a long
//   reference, beside the same reader on plain text of the same length;
// - `velmora-reg query /s` over 4,000 keys, beside a query of one key of the
//   same hive (what starting the program and reading the hive once cost).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/rounds/Rounds.h"
#include "platform/registry/HiveFile.h"
#include "platform/registry/Registry.h"
#include "platform/text/Unicode.h"
#include "platform/ui/canvas/RichText.h"
#include "testing/ScopedMachineRoot.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace reg = platform::registry;

double SecondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same amount of plain text (no tag, no entity) read by the same
// reader: what its linear pass over each character costs.
velmora::bench::Rounds MarkupRounds(const std::u16string& markup, int rounds) {
  const std::u16string plain(markup.size(), u'a');
  size_t sink = 0;
  auto rounds_of = velmora::bench::Alternate(
      rounds, [&] { return SecondsOf([&] { sink += platform::ui::ParseMarkup(markup).runs.size(); }); },
      [&] { return SecondsOf([&] { sink += platform::ui::ParseMarkup(plain).runs.size(); }); });
  if (sink == 0) std::printf("(nothing read)\n");
  return rounds_of;
}

bool RunTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{VELMORA_REG_TOOL};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const bool started = posix_spawn(&child, VELMORA_REG_TOOL, &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return started && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 1 : 9;
  const size_t count = smoke ? 4096 : 256 * 1024;
  const int keys = smoke ? 200 : 4000;

  const std::u16string ampersands = std::u16string(count, u'&') + u";";
  std::u16string link = u"<a href=\"APP:" + std::u16string(4096, u'x') + u"\">";
  while (link.size() < count) link += u"a<u>b</u>";
  link += u"</a>";
  const velmora::bench::Rounds ampersand_rounds = MarkupRounds(ampersands, rounds);
  const velmora::bench::Rounds link_rounds = MarkupRounds(link, rounds);

  velmora::test::ScopedMachineRoot machine;
  // Written in one change: a key at a time would cost a write each.
  reg::internal::UpdateHive(reg::Hive::kLocalMachine, [keys](reg::internal::HiveTree& tree, bool& modified) {
    reg::internal::KeyNode& many = tree.root.AddChild(u"Software", 0).AddChild(u"Many", 0);
    for (int parent = 0; parent < keys / 40; ++parent) {
      reg::internal::KeyNode& node = many.AddChild(u"parent" + platform::text::Utf8ToUtf16(std::to_string(parent)), 0);
      for (int child = 0; child < 40; ++child) {
        node.AddChild(u"child" + platform::text::Utf8ToUtf16(std::to_string(child)), 0)
            .values.push_back({u"n", reg::REG_DWORD, {1, 0, 0, 0}});
      }
    }
    modified = true;
    return reg::ERROR_SUCCESS;
  });
  bool ran = true;
  const velmora::bench::Rounds query_rounds = velmora::bench::Alternate(
      rounds, [&] { return SecondsOf([&] { ran &= RunTool({"query", "HKLM\\Software\\Many", "/s"}); }); },
      [&] { return SecondsOf([&] { ran &= RunTool({"query", "HKLM\\Software\\Many"}); }); });

  std::printf("Readers on inputs that were quadratic, beside a linear pass of theirs (baseline), %d alternated rounds\n",
              rounds);
  std::printf("markup of %zu \"&\" and one \";\" (was 102 s for 256 Ki):\n", count);
  velmora::bench::PrintRatio("read time", ampersand_rounds, 1e-3, "ms", "at most 1 s (plain text: baseline)");
  std::printf("markup of %zu characters in one link with a 4 Ki reference:\n", link.size());
  velmora::bench::PrintRatio("read time", link_rounds, 1e-3, "ms", "at most 1 s (plain text: baseline)");
  std::printf("velmora-reg query /s of %d keys (was 130 s for 4,000) beside a query of their parent alone:\n",
              keys);
  velmora::bench::PrintRatio("run time", query_rounds, 1e-3, "ms", "at most 2 s and 3 times the baseline");
  return ran && ampersand_rounds.Complete() && link_rounds.Complete() && query_rounds.Complete() ? 0 : 1;
}
