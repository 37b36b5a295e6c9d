// Runs one fuzz target over every file of its corpus folder, so the corpus is replayed by the ordinary
// test run without libFuzzer. Every target is linked into this one program under a name of its own
// (fuzz/CMakeLists.txt renames each LLVMFuzzerTestOneInput), so the build links one program instead of
// one per target; a run still replays exactly one target, in a process of its own. An empty or missing
// corpus, or a target this program does not know, is a failure: a replay that tests nothing must not
// pass.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "fuzz/replay_targets.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fuzzing::ReplayTarget* target = nullptr;
  for (const auto& t : fuzzing::kReplayTargets)
    if (std::string_view(t.name) == argv[1]) target = &t;
  if (!target) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the file's size, so the sanitizers see any read past its end.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    target->run(input.empty() ? nullptr : input.data(), input.size());
    ++count;
  }
  if (ec || count == 0) {
    std::fprintf(stderr, "no corpus files in %s\n", argv[2]);
    return 1;
  }
  std::printf("%zu passed, 0 failed\n", count);
  return 0;
}
