// The simulated instruments' request handling, and how closely the demo line keeps the
// timing of a real wire.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "device/mapped.hpp"
#include "protocol/crc.hpp"
#include "protocol/framing.hpp"
#include "transport/demo.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// One typical read per instrument, as a page's poll would send it.
Bytes typical_read(int unit) {
  switch (unit) {
    case 1: return rtu_frame(read_request(1, 4, 0, 24));
    case 2: return rtu_frame(read_request(2, 3, 0, 9));
    case 3: return rtu_frame(read_request(3, 3, 0, 10));
    case 4: return rtu_frame(read_request(4, 3, 2999, 6));
    case 5: return rtu_frame(read_request(5, 3, 32027, 14));
    default: return rtu_frame(read_request(6, 3, 650, 125));
  }
}

void BusHandleFrame(benchmark::State& state) {
  auto bus = demo_bus();
  const Bytes frame = typical_read(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bus->handle_frame(frame));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BusHandleFrame)->DenseRange(1, 6);

// Reference: a device with the same table size and no live values to compute.
void BusHandleFramePlainDeviceReference(benchmark::State& state) {
  DeviceOptions options;
  options.inputs = 60;
  Bus bus({std::make_shared<Device>(1, "plain", options)});
  const Bytes frame = typical_read(1);
  for (auto _ : state) benchmark::DoNotOptimize(bus.handle_frame(frame));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BusHandleFramePlainDeviceReference);

// Measured time from the start of a write to the last reply byte, minus the wire model
// (write time + think time + reply bytes x character time). The think time is fixed here
// so that the model is exact; 200 transactions.
void DemoLineTimingError(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<Device>> devices{std::make_shared<EnergyMeter>(1)};
  constexpr double THINK = 0.005;
  auto bus = std::make_shared<Bus>(devices, LineSettings{baud, 'N', 1.0}, std::pair{THINK, THINK});
  DemoTransport line(bus, baud);
  line.open();
  const Bytes request = typical_read(1);
  const std::size_t reply_size = 1 + 2 + 48 + 2;
  const double c = line.char_time();
  const double model_us = (static_cast<double>(request.size()) * c + THINK + static_cast<double>(reply_size) * c) * 1e6;
  std::vector<double> errors_us;
  for (auto _ : state) {
    const auto start = Clock::now();
    line.write(request);
    const Bytes reply = line.read(reply_size, 1.0);
    const double took_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (reply.size() != reply_size) {
      state.SkipWithError("short reply");
      break;
    }
    errors_us.push_back(took_us - model_us);
  }
  std::sort(errors_us.begin(), errors_us.end());
  if (!errors_us.empty()) {
    state.counters["p50_error_us"] = errors_us[errors_us.size() / 2];
    state.counters["p99_error_us"] = errors_us[std::min(errors_us.size() - 1, errors_us.size() * 99 / 100)];
    state.counters["model_us"] = model_us;
  }
}
BENCHMARK(DemoLineTimingError)->Arg(9600)->Arg(115200)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane
