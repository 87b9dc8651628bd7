// Reading request bodies: every costly shape at 1, 4 and 16 MB. The bytes per second of one
// shape staying level across the sizes shows the time growing in proportion to the size (the
// target: the worst 16 MB body in under a second). Beside them the JSON library's own DOM
// parser with a depth-limiting callback, as bodies were once read, on 20 000 and 80 000 keys or
// list items: its time per byte grows with the size. Times and rates are per second of
// processor time, which a busy machine disturbs less than the clock on the wall.

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

#include "support/json_bodies.hpp"
#include "support/json_reference.hpp"
#include "util/json.hpp"

namespace tolvane {
namespace {

constexpr int BODY_DEPTH = 64;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reading a body; freeing its value afterwards (as the route does once it has answered) is
// not timed, but shown as `free_ms`: a value of millions of small containers takes about as
// long to free as to read.
void ReadBody(benchmark::State& state, const testing::BodyShape& shape) {
  const std::string body = testing::body_of(shape, static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
  double freeing = 0;
  for (auto _ : state) {
    auto value = std::make_unique<Json>(parse_within_depth(body, BODY_DEPTH, HugeNumbers::AsInfinity));
    if (!value->is_object()) state.SkipWithError("the body was not read");
    benchmark::DoNotOptimize(*value);
    state.PauseTiming();
    const double start = thread_cpu_seconds();
    value.reset();
    freeing += thread_cpu_seconds() - start;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.counters["free_ms"] = 1000 * freeing / static_cast<double>(state.iterations());
}

// `items` of one shape, by the reader (range 1) or the callback parser (range 0).
void ReadItems(benchmark::State& state, const testing::BodyShape& shape) {
  const std::size_t items = static_cast<std::size_t>(state.range(0));
  std::string body(shape.open);
  for (std::size_t i = 0; i < items; ++i) {
    if (i > 0) body += ',';
    if (shape.item.empty()) {
      shape.numbered_item(body, i);
    } else {
      body += shape.item;
    }
  }
  body += shape.close;
  body += "}";
  const bool reader = state.range(1) == 1;
  for (auto _ : state) {
    Json value = reader ? parse_within_depth(body, BODY_DEPTH) : testing::library_parse(body, BODY_DEPTH);
    if (!value.is_object()) state.SkipWithError("the body was not read");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.SetLabel(reader ? "reader" : "library callback parser");
}

const bool registered = [] {
  for (const testing::BodyShape& shape : testing::costly_body_shapes()) {
    benchmark::RegisterBenchmark(("JsonBody/" + std::string(shape.name)).c_str(), ReadBody, shape)
        ->Arg(1)
        ->Arg(4)
        ->Arg(16)
        ->Unit(benchmark::kMillisecond);
  }
  for (const std::size_t shape : {0, 3}) {  // distinct keys, empty objects in a list
    const testing::BodyShape& chosen = testing::costly_body_shapes()[shape];
    benchmark::RegisterBenchmark(("JsonItems/" + std::string(chosen.name)).c_str(), ReadItems, chosen)
        ->Args({20'000, 0})
        ->Args({80'000, 0})
        ->Args({20'000, 1})
        ->Args({80'000, 1})
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace tolvane
