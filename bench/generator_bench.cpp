// What a generator adds to a master's read: one read of N holding registers from a device whose
// registers hold still, beside the same read when a ramp drives each of them (brought up to
// date before the read, as a device does in update()). The difference over N is the cost of
// one generated register; it should stay under 1 us.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "device/device.hpp"
#include "plant/generator.hpp"
#include "protocol/request.hpp"

namespace tolvane::plant {
namespace {

// A monotonic clock that moves 10 ms on each reading: every read sees a new value.
MonotonicClock stepping_clock() {
  auto now = std::make_shared<double>(1000.0);
  return [now] { return *now += 0.01; };
}

class GeneratedDevice : public Device {
 public:
  GeneratedDevice(int count, bool generated) : Device(1, "bench", options(count)) {
    if (!generated) return;
    for (int i = 0; i < count; ++i) {
      Json json{{"kind", "ramp"}, {"table", "holding"}, {"address", i}, {"from", 0}, {"to", 1000}, {"periodMs", 10000}};
      generators_.emplace_back(generator_from_json(json), 1000.0, 0.0);
    }
  }

 protected:
  void update(double now) override {
    for (auto& g : generators_) {
      const std::vector<int> words = g.registers_at(now);
      holding[static_cast<std::size_t>(g.config().address)] = static_cast<std::uint16_t>(words[0]);
    }
  }

 private:
  static DeviceOptions options(int count) {
    DeviceOptions o;
    o.holding = static_cast<std::size_t>(count);
    o.clock = stepping_clock();
    return o;
  }
  std::vector<Generator> generators_;
};

void read_registers(benchmark::State& state, bool generated) {
  const int count = static_cast<int>(state.range(0));
  GeneratedDevice device(count, generated);
  const Bytes request = read_request(1, READ_HOLDING_REGISTERS, 0, count).pdu;
  for (auto _ : state) {
    const Bytes reply = device.handle(request);
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["registers"] = count;
  state.counters["per_register"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}

void PlainRegisterRead(benchmark::State& state) { read_registers(state, false); }
void GeneratedRegisterRead(benchmark::State& state) { read_registers(state, true); }
BENCHMARK(PlainRegisterRead)->Arg(1)->Arg(10)->Arg(125);
BENCHMARK(GeneratedRegisterRead)->Arg(1)->Arg(10)->Arg(125);

}  // namespace
}  // namespace tolvane::plant
