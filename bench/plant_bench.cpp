// The plant's costs, each beside its reference in the same run, so that a busy machine slows
// both alike:
//   - a master's read of ten holding registers (function 3) from one device among 247, each of
//     10 000 addresses per table, beside the same read from a server holding one device: over
//     the server's request handling (SimBus::handle_pdu) and over loopback Modbus TCP with a
//     libmodbus client. The ratio (many / one) should stay within 1.1.
//   - the resident memory those 247 devices take (/proc/self/statm before and after the plant
//     is made); it should stay under 64 MB.
//   - a ramp on each of the ten registers read, beside the same read of registers that hold
//     still: the time a generated register adds to a read; it should stay under 1 us.
// Figures only; nothing here passes or fails. Reads alternate between the two sides in small
// batches, and the figures are the medians of the batches.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plant/generator.hpp"
#include "plant/plant.hpp"
#include "plant/plant_config.hpp"
#include "protocol/request.hpp"
#include "simulator.hpp"
#include "support/free_port.hpp"

namespace tolvane::plant {
namespace {

constexpr int MANY = PLANT_DEVICES_MAX;
constexpr std::size_t SIZE = 10000;
constexpr int READ_COUNT = 10;
constexpr std::size_t HOLDING = 2;  // in TABLES

DeviceConfig device(int unit, bool ramps) {
  DeviceConfig d;
  d.unit = unit;
  d.name = "Meter " + std::to_string(unit);
  d.size = SIZE;
  std::vector<int> values(READ_COUNT);
  for (int i = 0; i < READ_COUNT; ++i) values[static_cast<std::size_t>(i)] = unit * 100 + i;
  d.tables[HOLDING] = {TableRun{0, values}};
  if (ramps) {
    for (int address = 0; address < READ_COUNT; ++address) {
      d.generators.push_back(generator_from_json(
          {{"kind", "ramp"}, {"table", "holding"}, {"address", address}, {"from", 0}, {"to", 1000}, {"periodMs", 10000}}));
    }
  }
  return d;
}

// A Modbus TCP server on a free loopback port with units 1 .. `devices`; with `ramped_unit`,
// that unit's ten read registers are driven by ramps.
ServerConfig server(const std::string& id, int devices, std::optional<int> ramped_unit = std::nullopt) {
  ServerConfig s;
  s.id = id;
  for (int unit = 1; unit <= devices; ++unit) s.devices.push_back(device(unit, ramped_unit == unit));
  s.settings = checked_sim_settings(sim_defaults(), {{"mode", "tcp"},
                                                     {"listen", "127.0.0.1"},
                                                     {"tcpPort", testing::free_port()},
                                                     {"unit", 1},
                                                     {"size", SIZE}});
  return s;
}

// A server started with `config` (on its TCP port), made on first use and never stopped nor
// destroyed: benchmark threads come and go around it, and no run may be going on when a
// simulator is destroyed.
struct Served {
  std::shared_ptr<Simulator> sim;
  int port = 0;
};

Served started(const ServerConfig& config, bool start = true) {
  auto sim = std::make_shared<Simulator>();
  sim->configure(config);
  if (start) sim->start(Json::object());
  return {sim, config.settings["tcpPort"].get<int>()};
}

const Served& one_device() {
  static const Served& served = *new Served(started(server("one", 1)));
  return served;
}
const Served& many_devices() {
  static const Served& served = *new Served(started(server("many", MANY)));
  return served;
}
// Unit 1 plain, unit 2 with a ramp on each read register; read through its bus alone, so
// never started.
const Served& ramped() {
  static const Served& served = *new Served(started(server("ramped", 2, 2), false));
  return served;
}

// Alternates batches of `read_a` and `read_b`, timing each batch; the medians of the batches,
// in nanoseconds per read.
struct SideBySide {
  double a_ns = 0;
  double b_ns = 0;
};

double median(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

template <typename Read>
SideBySide side_by_side(benchmark::State& state, int batch, Read read_a, Read read_b) {
  std::vector<double> a;
  std::vector<double> b;
  const auto time = [batch](const Read& read) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) read();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / batch;
  };
  for (auto _ : state) {
    a.push_back(time(read_a));
    b.push_back(time(read_b));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch * 2);
  return {median(a), median(b)};
}

const Bytes& read_pdu() {
  static const Bytes pdu = read_request(1, READ_HOLDING_REGISTERS, 0, READ_COUNT).pdu;
  return pdu;
}

// ---- A read among 247 devices beside a read from a server of one ----

// A libmodbus client of `port` reading ten registers of `unit`; the read is checked once.
class TcpReader {
 public:
  TcpReader(int port, int unit) : client_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(client_, unit);
    ok_ = modbus_connect(client_) == 0 && modbus_read_registers(client_, 0, READ_COUNT, words_) == READ_COUNT &&
          words_[0] == unit * 100;
  }
  ~TcpReader() {
    modbus_close(client_);
    modbus_free(client_);
  }
  TcpReader(const TcpReader&) = delete;
  TcpReader& operator=(const TcpReader&) = delete;
  bool ok() const { return ok_; }
  void read() {
    ok_ = ok_ && modbus_read_registers(client_, 0, READ_COUNT, words_) == READ_COUNT;
  }

 private:
  modbus_t* client_;
  std::uint16_t words_[READ_COUNT] = {};
  bool ok_ = false;
};

void PlantTcpReadAmong247Devices(benchmark::State& state) {
  TcpReader one(one_device().port, 1);
  TcpReader many(many_devices().port, MANY);
  if (!one.ok() || !many.ok()) {
    state.SkipWithError("a server did not answer");
    return;
  }
  const auto figures = side_by_side<std::function<void()>>(state, 20, [&] { one.read(); }, [&] { many.read(); });
  if (!one.ok() || !many.ok()) state.SkipWithError("a read failed");
  state.counters["one_device_ns"] = figures.a_ns;
  state.counters["247_devices_ns"] = figures.b_ns;
  state.counters["ratio"] = figures.b_ns / figures.a_ns;
}
BENCHMARK(PlantTcpReadAmong247Devices)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Over the server's request handling: the bus a responder hands each request to, built over
// the simulator's devices as they stand. One batch is long enough for the clock's own cost to
// vanish in it.
void PlantHandleReadAmong247Devices(benchmark::State& state) {
  SimBus one(*one_device().sim);
  SimBus many(*many_devices().sim);
  const Bytes& pdu = read_pdu();
  if (one.handle_pdu(1, pdu) != many.handle_pdu(1, pdu) || !many.handle_pdu(MANY, pdu)) {
    state.SkipWithError("the servers do not answer alike");
    return;
  }
  const auto figures = side_by_side<std::function<void()>>(
      state, 200, [&] { benchmark::DoNotOptimize(one.handle_pdu(1, pdu)); },
      [&] { benchmark::DoNotOptimize(many.handle_pdu(MANY, pdu)); });
  state.counters["one_device_ns"] = figures.a_ns;
  state.counters["247_devices_ns"] = figures.b_ns;
  state.counters["ratio"] = figures.b_ns / figures.a_ns;
}
BENCHMARK(PlantHandleReadAmong247Devices)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The memory of 247 devices ----

double resident_megabytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A plant of its own (keeping nothing) whose one server holds the 247 devices. The description
// is made first, so that what is measured is what the plant holds; freed memory of earlier
// benchmarks is given back first, so that the plant does not hide in it.
void PlantMemoryOf247Devices(benchmark::State& state) {
  PlantConfig config{{server("many", MANY)}};
  double grown = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const double before = resident_megabytes();
    auto* plant = new Plant(std::make_shared<Simulator>());
    plant->replace(config);
    grown = resident_megabytes() - before;
    benchmark::DoNotOptimize(plant);
    // Kept: the figure is what the plant holds while it stands, not what freeing it returns.
  }
  state.counters["plant_mb"] = grown;
  state.counters["tables_mb"] =
      static_cast<double>(MANY) * static_cast<double>(SIZE) * (1 + 1 + 2 + 2) / (1024.0 * 1024.0);
}
BENCHMARK(PlantMemoryOf247Devices)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- A ramp on each register read ----

// Unit 1's ten registers hold still, unit 2's are each driven by a ramp: both read through the
// same server's request handling; the difference over ten is what one generated register adds.
void PlantGeneratedRegisterRead(benchmark::State& state) {
  SimBus bus(*ramped().sim);
  const Bytes& pdu = read_pdu();
  const std::optional<Bytes> first = bus.handle_pdu(2, pdu);
  if (!first || first->size() != 2 + 2 * READ_COUNT) {
    state.SkipWithError("the ramped unit does not answer");
    return;
  }
  const auto figures = side_by_side<std::function<void()>>(
      state, 200, [&] { benchmark::DoNotOptimize(bus.handle_pdu(1, pdu)); },
      [&] { benchmark::DoNotOptimize(bus.handle_pdu(2, pdu)); });
  state.counters["plain_read_ns"] = figures.a_ns;
  state.counters["ramped_read_ns"] = figures.b_ns;
  state.counters["ns_per_generated_register"] = (figures.b_ns - figures.a_ns) / READ_COUNT;
}
BENCHMARK(PlantGeneratedRegisterRead)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane::plant
