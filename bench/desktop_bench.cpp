// The desktop shell's per-call costs: matching a command name, and serving a page asset (a brotli
// stream decompressed on every request).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bundle.h"
#include "lib/commands.h"
#include "lib/dispatcher.h"

namespace assets {
const Bundle& Page();
}

namespace {

void BM_MatchCommandName(benchmark::State& state) {
  lib::Dispatcher dispatcher(lib::CommandTable(), [](lib::Task) {});
  std::vector<std::string> names;
  for (const auto& c : lib::CommandTable()) {
    names.emplace_back(c.name);
    names.push_back(std::string(c.name) + "x");  // a miss of another length
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dispatcher.Match(names[i]));
    // Walks the names in turn and wraps at the end, so the reported time averages over real names
    // and their lengthened variants alike.
    i = (i + 1) % names.size();
  }
}
BENCHMARK(BM_MatchCommandName);

void BM_ServeAsset(benchmark::State& state) {
  const assets::Bundle& page = assets::Page();
  const assets::Entry* largest = nullptr;
  for (const auto& e : page.entries) {
    // The size test comes first, but only a script is ever stored, so sizes are compared among
    // scripts alone: with a 10 KB script, a 50 KB image and a 20 KB script, the last wins. On a
    // tie the earlier entry stays.
    if (!largest || page.streams[e.stream].plain_size > page.streams[largest->stream].plain_size) {
      if (e.content_type == "text/javascript") largest = &e;
    }
  }
  if (largest == nullptr) {
    // SkipWithError does not leave the function, so the return keeps the null pointer from being
    // dereferenced below.
    state.SkipWithError("no script in the page bundle");
    return;
  }
  std::string path(largest->path);
  for (auto _ : state) {
    auto asset = assets::Load(page, path);
    benchmark::DoNotOptimize(asset);
  }
  // Counts decompressed bytes, so the rate is output produced per second.
  state.SetBytesProcessed(int64_t(state.iterations()) * page.streams[largest->stream].plain_size);
  state.SetLabel(path);
}
BENCHMARK(BM_ServeAsset)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
