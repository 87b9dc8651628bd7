// A plan's overhead beyond its transactions: 1 000 judged reads run by the plan runner against
// 1 000 bare master.execute calls of the same reads, both on the simulator served on a loopback
// TCP port, side by side in one run. The difference per read is what the runner adds: building
// the request, decoding, judging, the outcome and its sentences. per_read_us is the benchmark
// thread's CPU time per read (the thread that runs the plan or the bare loop, system calls
// included): on a shared machine the wall clock mostly measures the other programs.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench_support.hpp"
#include "master/master.hpp"
#include "plan/runner.hpp"
#include "transport/tcp.hpp"

namespace tolvane {
namespace {

constexpr int READS = 1000;

std::shared_ptr<Master> loopback_master() {
  auto transport = std::make_shared<TcpTransport>("127.0.0.1", bench::simulator_port());
  transport->open();
  return std::make_shared<Master>(transport, MasterOptions{.framing = "tcp", .timeout = 2.0});
}

plan::Plan thousand_reads() {
  plan::Plan plan;
  plan.name = "thousand reads";
  for (int i = 0; i < READS; ++i) {
    plan::Step step;
    step.kind = plan::Step::Kind::read;
    step.name = "read " + std::to_string(i);
    step.read.target.table = maps::Table::holding;
    step.read.target.address = i % 100;
    step.read.target.format = "f32";
    step.read.expect.between = {{-1e30, 1e30}};
    step.read.expect.max_ms = 5000;
    plan.steps.push_back(step);
  }
  plan.step_count = READS;
  return plan;
}

void BM_PlanOfThousandReads(benchmark::State& state) {
  const auto master = loopback_master();
  const plan::Plan plan = thousand_reads();
  std::int64_t failed = 0;
  for (auto _ : state) {
    plan::Runner runner(plan, {[master] { return master; }, "loopback", nullptr});
    const plan::RunOutcome outcome = runner.run();
    failed += outcome.failed();
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["per_read_us"] =
      benchmark::Counter(static_cast<double>(READS) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

void BM_BareThousandReads(benchmark::State& state) {
  const auto master = loopback_master();
  std::vector<Request> requests;
  for (int i = 0; i < READS; ++i) requests.push_back(read_request(1, 3, i % 100, 2));
  std::int64_t failed = 0;
  for (auto _ : state) {
    for (const Request& request : requests) {
      const Result result = master->execute(request);
      failed += result.ok ? 0 : 1;
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["per_read_us"] =
      benchmark::Counter(static_cast<double>(READS) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

// Run with --benchmark_enable_random_interleaving=true so that a busy machine slows both alike.
BENCHMARK(BM_BareThousandReads)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(7);
BENCHMARK(BM_PlanOfThousandReads)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(7);

}  // namespace
}  // namespace tolvane
