// The poller and recorder under load, each beside a reference measured in the same run:
// - schedule fidelity on the demo line at 115200 baud: polls per second achieved for blocks of
//   10, 50 and 250 ms beside the ideal, 1 / max(interval, transaction time), with the
//   transaction time measured first by the master alone;
// - CPU time of the poller's thread while idle for 10 s (stopped, and running with nothing
//   due), beside the wall time; and with 8 blocks at 100 ms against the simulator, beside the
//   CPU time the same transactions take when run directly in a loop;
// - rows per second the recorder writes with 50 columns, beside bare write() calls of the same
//   rows;
// - /state with 50, 2000 and 10000 blocks of 125 registers, beside /state without block data,
//   with the process's CPU time per request;
// - a block polled every 50 ms while pages fetch the whole /state of 2000 or 9999 more blocks
//   (the limit, with it) over and over: polls per second beside the ideal 20, and the longest gap between polls.
// Iteration counts and durations are fixed, so the load is bounded.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "bench_support.hpp"
#include "device/mapped.hpp"
#include "master/traffic_log.hpp"
#include "poller.hpp"
#include "recorder.hpp"
#include "session.hpp"
#include "store.hpp"
#include "transport/demo.hpp"
#include "transport/tcp.hpp"
#include "util/clock.hpp"
#include "util/csv.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// The ids of this process's threads named `name`.
std::set<std::string> threads_named(const std::string& name) {
  std::set<std::string> ids;
  DIR* tasks = opendir("/proc/self/task");
  while (const dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm_name;
    if (std::getline(comm, comm_name) && comm_name == name) ids.insert(entry->d_name);
  }
  closedir(tasks);
  return ids;
}

// Seconds a thread has spent on a CPU, from the scheduler's own count (nanoseconds).
double cpu_seconds(const std::string& thread_id) {
  std::ifstream stat("/proc/self/task/" + thread_id + "/schedstat");
  double nanoseconds = 0;
  stat >> nanoseconds;
  return nanoseconds / 1e9;
}

// A poller made for one benchmark, with the id of its thread.
struct MeasuredPoller {
  MeasuredPoller(std::shared_ptr<Master> master, Poller::ResultCallback on_result = {}) {
    const auto before = threads_named("poller");
    poller = std::make_unique<Poller>([master] { return master; }, std::move(on_result));
    for (int i = 0; i < 1000 && thread_id.empty(); ++i) {
      for (const auto& id : threads_named("poller")) {
        if (!before.contains(id)) thread_id = id;
      }
      if (thread_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  double cpu() const { return cpu_seconds(thread_id); }

  std::unique_ptr<Poller> poller;
  std::string thread_id;
};

std::shared_ptr<Master> demo_master_115200() {
  auto transport = std::make_shared<DemoTransport>(demo_bus(LineSettings{115200, 'N', 1.0}), 115200);
  transport->open();
  return std::make_shared<Master>(transport, MasterOptions{.framing = "rtu", .timeout = 0.5});
}

std::shared_ptr<Master> simulator_master() {
  auto transport = std::make_shared<TcpTransport>("127.0.0.1", bench::simulator_port());
  transport->open();
  return std::make_shared<Master>(transport, MasterOptions{.framing = "tcp"});
}

Block ten_registers(std::string id, double interval, int address = 0, int slave = 1, int function = 4) {
  return Block{std::move(id), slave, function, address, 10, interval, true};
}

// Argument: the block's interval in milliseconds.
void PollScheduleFidelityDemoLine115200(benchmark::State& state) {
  const double interval = static_cast<double>(state.range(0)) / 1000.0;
  auto master = demo_master_115200();
  const Request read = read_request(1, 4, 0, 10);
  for (auto _ : state) {
    // The reference: the master alone, one transaction after another.
    constexpr int SAMPLES = 100;
    const auto start = Clock::now();
    for (int i = 0; i < SAMPLES; ++i) {
      if (!master->execute(read).ok) state.SkipWithError("the demo line did not answer");
    }
    const double transaction = std::chrono::duration<double>(Clock::now() - start).count() / SAMPLES;

    std::atomic<int> polls{0};
    MeasuredPoller measured(master, [&](const Block&, const Result&) { ++polls; });
    measured.poller->set_blocks({ten_registers("b", interval)});
    constexpr double RUN = 3.0;
    const double began = monotonic_seconds();
    measured.poller->start();
    std::this_thread::sleep_for(std::chrono::duration<double>(RUN));
    measured.poller->stop();
    const double achieved = polls / (monotonic_seconds() - began);
    const double ideal = 1.0 / std::max(interval, transaction);
    state.counters["transaction_ms"] = transaction * 1000;
    state.counters["ideal_per_s"] = ideal;
    state.counters["achieved_per_s"] = achieved;
    state.counters["achieved_to_ideal"] = achieved / ideal;
  }
}
BENCHMARK(PollScheduleFidelityDemoLine115200)->Arg(10)->Arg(50)->Arg(250)->Iterations(1)->UseRealTime();

// Argument 0: polling stopped; 1: running with one block not due for a minute.
void IdlePollerCpuOverTenSeconds(benchmark::State& state) {
  auto master = simulator_master();
  MeasuredPoller measured(master);
  measured.poller->set_blocks({ten_registers("later", 60.0)});
  if (state.range(0) == 1) {
    measured.poller->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its first read is done
  }
  for (auto _ : state) {
    const double cpu_before = measured.cpu();
    const double wall_before = monotonic_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = measured.cpu() - cpu_before;
    const double wall = monotonic_seconds() - wall_before;
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["wall_ms_reference"] = wall * 1000;
    state.counters["cpu_percent_of_wall"] = 100 * cpu / wall;
  }
}
BENCHMARK(IdlePollerCpuOverTenSeconds)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

void EightBlocksAt100msCpu(benchmark::State& state) {
  auto master = simulator_master();
  std::atomic<int> polls{0};
  MeasuredPoller measured(master, [&](const Block&, const Result&) { ++polls; });
  std::vector<Block> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(ten_registers("block " + std::to_string(i), 0.1, 10 * i, 1, 3));
  measured.poller->set_blocks(blocks);
  for (auto _ : state) {
    const double cpu_before = measured.cpu();
    const double began = monotonic_seconds();
    measured.poller->start();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    measured.poller->stop();
    const double poller_cpu = measured.cpu() - cpu_before;
    const double wall = monotonic_seconds() - began;
    const int done = polls;

    // The reference: as many of the same reads, run directly on this thread.
    const Request read = read_request(1, 3, 0, 10);
    timespec cpu_start{};
    timespec cpu_end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    for (int i = 0; i < done; ++i) master->execute(read);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    const double direct_cpu = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) +
                              static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;

    state.counters["polls_per_s"] = done / wall;
    state.counters["poller_cpu_ms"] = poller_cpu * 1000;
    state.counters["poller_cpu_percent_of_wall"] = 100 * poller_cpu / wall;
    state.counters["direct_cpu_ms_reference"] = direct_cpu * 1000;
    state.counters["poller_to_direct"] = poller_cpu / direct_cpu;
  }
}
BENCHMARK(EightBlocksAt100msCpu)->Iterations(1)->UseRealTime();

// 50 columns over 5 blocks of 10 registers, in assorted formats.
std::vector<Column> fifty_columns() {
  const char* formats[] = {"u16", "s16", "hex", "u32", "f32"};
  std::vector<Column> columns;
  for (int block = 0; block < 5; ++block) {
    for (int i = 0; i < 10; ++i) {
      Column column;
      column.block_id = "block " + std::to_string(block);
      column.format = formats[i % 5];
      column.index = i % 9;
      column.words = column.format == "u32" || column.format == "f32" ? 2 : 1;
      if (i % 3 == 0) column.scale = 0.1;
      column.label = "Value " + std::to_string(block) + "." + std::to_string(i);
      columns.push_back(column);
    }
  }
  return columns;
}

void RecorderRowsWithFiftyColumns(benchmark::State& state) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "tolvane-bench-recording.csv";
  Recorder recorder;
  recorder.start(file, fifty_columns(), 0);
  Block block;
  Result result;
  result.ok = true;
  result.values = std::vector<int>{0x4148, 0xF5C3, 1234, 65535, 42, 0x3F80, 0, 7, 8, 9};
  for (int b = 1; b < 5; ++b) {
    block.id = "block " + std::to_string(b);
    recorder.on_result(block, result);
  }
  block.id = "block 0";
  for (auto _ : state) recorder.on_result(block, result);  // one row each
  state.SetItemsProcessed(state.iterations());
  recorder.stop();
  state.counters["bytes_per_row"] = static_cast<double>(std::filesystem::file_size(file)) / static_cast<double>(state.iterations());
  std::filesystem::remove(file);
}
BENCHMARK(RecorderRowsWithFiftyColumns)->Iterations(20000)->UseRealTime();

void BareRowWritesReference(benchmark::State& state) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "tolvane-bench-reference.csv";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> fields{local_time_stamp(wall_seconds())};
  for (int i = 0; i < 50; ++i) fields.push_back(i % 3 == 0 ? "123.4" : "16712");
  const std::string row = csv_record(fields);
  for (auto _ : state) {
    if (::write(fd, row.data(), row.size()) < 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  std::filesystem::remove(file);
}
BENCHMARK(BareRowWritesReference)->Iterations(20000)->UseRealTime();

// Seconds of CPU time this process has used, all threads together.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The process-wide session on the simulator, holding `count` blocks of 125 registers (an hour
// apart) each read once, and, with `heartbeat`, one more block of one register every 50 ms.
// Kept until another set is asked for; polling is off.
void hold_blocks_of_125(int count, bool heartbeat = false) {
  static std::pair<int, bool> held{-1, false};
  Session& s = session();
  if (held.first < 0) s.connect({{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", bench::simulator_port()}});
  if (held == std::make_pair(count, heartbeat)) return;
  std::vector<Block> blocks;
  for (int i = 0; i < count; ++i) blocks.push_back(Block{"block " + std::to_string(i), 1, 3, (i * 17) % 875, 125, 3600, true});
  if (heartbeat) blocks.push_back(Block{"heartbeat", 1, 4, 0, 1, 0.05, true});
  s.poller().set_blocks(blocks);
  for (const Block& block : blocks) s.poller().poll_now(block.id);
  held = {count, heartbeat};
}

// Asks for `path` once per iteration over one kept-alive connection, and reports the latency
// and the size of the last reply. Returns how many requests were made.
std::size_t time_state_requests(benchmark::State& state, const std::string& path) {
  httplib::Client client("127.0.0.1", bench::engine_port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(120);
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = client.Get(path.c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result || result->status != 200) {
      state.SkipWithError("state failed");
      break;
    }
    bytes = result->body.size();
  }
  bench::report_latency(state, micros);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  return micros.size();
}

// /state with blocks of 125 registers read from the simulator. Arguments: the number of blocks;
// 0 to ask with an old version (block data included), 1 with the current one (the reference:
// everything else).
void StateWithBlocksOf125Registers(benchmark::State& state) {
  hold_blocks_of_125(static_cast<int>(state.range(0)));
  const std::int64_t version = session().poller().version();
  const std::string path = "/api/modbus/state?log=" + std::to_string(session().log().since(0, 1).second) +
                           "&v=" + std::to_string(state.range(1) == 0 ? version - 1 : version);
  const double cpu_before = process_cpu_seconds();
  const std::size_t requests = time_state_requests(state, path);
  state.counters["cpu_ms_per_request"] = 1000 * (process_cpu_seconds() - cpu_before) / static_cast<double>(requests);
}
BENCHMARK(StateWithBlocksOf125Registers)->Args({50, 0})->Args({50, 1})->Iterations(1000)->UseRealTime();
BENCHMARK(StateWithBlocksOf125Registers)->Args({2000, 0})->Args({2000, 1})->Iterations(100)->UseRealTime();
BENCHMARK(StateWithBlocksOf125Registers)->Args({10000, 0})->Iterations(10)->UseRealTime();

// The process-wide session holding 32 blocks of 124 registers read once, with, when `mapped`,
// 62 f32 points on each (1984 points in all, as a map's blocks carry them), the others bare.
void hold_mapped_blocks(bool mapped) {
  static int held = -1;
  Session& s = session();
  if (held < 0) hold_blocks_of_125(0);
  if (held == static_cast<int>(mapped)) return;
  std::vector<Block> blocks;
  for (int i = 0; i < 32; ++i) {
    // Within the simulator's 1000 registers, as the blocks of 125 above.
    Block block{"mapped " + std::to_string(i), 1, 3, (i * 31) % 876, 124, 3600, true};
    if (mapped) {
      auto points = std::make_shared<std::vector<maps::Point>>();
      for (int p = 0; p < 62; ++p) {
        maps::Point point;
        point.name = "p" + std::to_string(i) + "_" + std::to_string(p);
        point.address = block.address + 2 * p;
        point.format = "f32";
        point.scale = 0.1;
        point.decimals = 1;
        point.unit = "V";
        point.high = 100;
        points->push_back(std::move(point));
      }
      block.points = std::move(points);
    }
    blocks.push_back(std::move(block));
  }
  s.poller().set_blocks(blocks);
  for (const Block& block : blocks) s.poller().poll_now(block.id);
  held = static_cast<int>(mapped);
}

// /state with block data of 1984 map points against the same blocks without points (the
// reference): the points' values are made once per poll, so /state only copies more text.
void StateWithMappedPoints(benchmark::State& state) {
  hold_mapped_blocks(state.range(0) == 1);
  time_state_requests(state, "/api/modbus/state?logLimit=0&v=-1");
}
BENCHMARK(StateWithMappedPoints)->Arg(0)->Arg(1)->Iterations(300)->UseRealTime();

// A block polled every 50 ms while two pages fetch the whole /state over and over for 5 s.
// Argument: the number of other blocks, of 125 registers each (at most Poller::MAX_BLOCKS - 1). The times are the engine's own
// (its traffic log).
void PollsWhileStateIsFetched(benchmark::State& state) {
  hold_blocks_of_125(static_cast<int>(state.range(0)), true);
  Session& s = session();
  for (auto _ : state) {
    s.poller().start();
    // Every block is due at start; the heartbeat's own pace begins once they have been read.
    const std::int64_t settled = s.poller().version() + state.range(0) + 1;
    const double limit = monotonic_seconds() + 300;
    while (s.poller().version() < settled && monotonic_seconds() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::int64_t cursor = s.log().newest();
    const double began = wall_seconds();
    std::atomic<bool> stop{false};
    std::atomic<int> replies{0};
    std::vector<std::thread> pages;
    for (int page = 0; page < 2; ++page) {
      pages.emplace_back([&] {
        httplib::Client client("127.0.0.1", bench::engine_port());
        client.set_read_timeout(300);
        while (!stop) {
          if (const auto result = client.Get("/api/modbus/state?v=-1&logLimit=0"); result && result->status == 200) ++replies;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop = true;
    for (auto& page : pages) page.join();
    const double ended = wall_seconds();
    s.poller().stop();
    std::vector<double> times{began};
    for (const LogEntry& entry : s.log().since(cursor, 1000).first) {
      if (entry.kind == "tx" && entry.extras.fc == 4) times.push_back(entry.t);
    }
    times.push_back(ended);
    double longest = 0;
    for (std::size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
    state.counters["polls_per_s"] = static_cast<double>(times.size() - 2) / (ended - began);
    state.counters["ideal_per_s"] = 20;
    state.counters["longest_gap_ms"] = longest * 1000;
    state.counters["state_replies"] = replies.load();
  }
}
BENCHMARK(PollsWhileStateIsFetched)->Arg(2000)->Arg(9999)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tolvane
