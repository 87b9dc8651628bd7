// The poller on real lines: the demo line, an independent libmodbus slave over Modbus TCP, and a
// scripted Modbus TCP device that takes 300 ms per reply. Times are asserted with generous
// bounds; the order of polls is what matters.

#include "poller.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "device/mapped.hpp"
#include "protocol/errors.hpp"
#include "support/eventually.hpp"
#include "support/libmodbus_server.hpp"
#include "support/line_peers.hpp"
#include "transport/demo.hpp"
#include "transport/tcp.hpp"
#include "util/clock.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Every completed poll the result callback saw: block id and monotonic time.
class PollLog {
 public:
  void add(const std::string& id) {
    std::lock_guard guard(mutex_);
    polls_.push_back({id, monotonic_seconds()});
  }
  std::vector<std::pair<std::string, double>> all() const {
    std::lock_guard guard(mutex_);
    return polls_;
  }
  std::size_t count(const std::string& id) const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::count_if(polls_.begin(), polls_.end(), [&](const auto& p) { return p.first == id; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, double>> polls_;
};

std::shared_ptr<Master> demo_master() {
  auto transport = std::make_shared<DemoTransport>(demo_bus(), 9600);
  transport->open();
  return std::make_shared<Master>(transport, MasterOptions{.framing = "rtu", .timeout = 0.5});
}

std::shared_ptr<Master> tcp_master(int port, double timeout = 1.0) {
  auto transport = std::make_shared<TcpTransport>("127.0.0.1", port);
  transport->open();
  return std::make_shared<Master>(transport, MasterOptions{.framing = "tcp", .timeout = timeout});
}

Block block(std::string id, std::int64_t slave, std::int64_t function, std::int64_t address, std::int64_t quantity,
            double interval, bool enabled = true) {
  return Block{std::move(id), slave, function, address, quantity, interval, enabled};
}

// A poller whose master the test hands in and takes away, noting every poll.
class Polling {
 public:
  explicit Polling(std::shared_ptr<Master> master)
      : master_(std::move(master)),
        poller_([this] { return live(); }, [this](const Block& b, const Result&) { log.add(b.id); }) {}
  ~Polling() { poller_.shutdown(); }

  std::shared_ptr<Master> live() {
    std::lock_guard guard(mutex_);
    ++asked_;
    return master_;
  }
  void set_master(std::shared_ptr<Master> master) {
    std::lock_guard guard(mutex_);
    master_ = std::move(master);
  }
  int asked() {
    std::lock_guard guard(mutex_);
    return asked_;
  }
  Json state(const std::string& id) { return poller_.snapshot().at(id); }
  std::int64_t polls(const std::string& id) { return state(id)["polls"].get<std::int64_t>(); }

  PollLog log;

 private:
  std::mutex mutex_;
  std::shared_ptr<Master> master_;
  int asked_ = 0;

 public:
  Poller poller_;
};

// The monotonic times at which a device had a whole request in hand: when each read began,
// as the device sees it.
class Arrivals {
 public:
  void add() {
    std::lock_guard guard(mutex_);
    times_.push_back(monotonic_seconds());
  }
  std::vector<double> all() const {
    std::lock_guard guard(mutex_);
    return times_;
  }
  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return times_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> times_;
};

// A Modbus TCP device that answers every read with zeros, `delay` after the request; counts
// the requests in `received` and notes them in `arrivals` as they arrive.
std::function<void(int)> slow_device(std::chrono::milliseconds delay, std::atomic<int>* received = nullptr,
                                     Arrivals* arrivals = nullptr) {
  return [delay, received, arrivals](int fd) {
    for (;;) {
      Bytes frame = testing::receive_exactly(fd, 7, 10s);
      if (frame.size() < 7) return;
      const Bytes pdu = testing::receive_exactly(fd, static_cast<std::size_t>(be16(frame, 4) - 1), 1s);
      if (pdu.size() < 5) return;
      if (arrivals) arrivals->add();
      if (received) ++*received;
      std::this_thread::sleep_for(delay);  // the device thinks
      const int quantity = be16(pdu, 3);
      const int count = pdu[0] <= 2 ? (quantity + 7) / 8 : 2 * quantity;
      Bytes reply(frame.begin(), frame.begin() + 4);
      put_be16(reply, 3 + count);
      reply.push_back(frame[6]);
      reply.push_back(pdu[0]);
      reply.push_back(static_cast<std::uint8_t>(count));
      reply.insert(reply.end(), static_cast<std::size_t>(count), 0);
      testing::send_all(fd, reply);
    }
  };
}

TEST(Poller, FastAndSlowBlocksAlternateOnASlowDevice) {
  testing::LoopbackPeer device(slow_device(300ms));
  auto master = tcp_master(device.port());
  Polling p(master);
  p.poller_.set_blocks({block("fast", 1, 3, 0, 2, 0.1), block("slow", 1, 3, 10, 2, 1.0)});
  p.poller_.start();
  ASSERT_TRUE(eventually([&] { return p.log.count("slow") >= 3; }, 10s));
  p.poller_.stop();
  const auto polls = p.log.all();
  EXPECT_EQ(polls.front().first, "fast") << "on a start, list order breaks the tie";
  double last_fast = polls.front().second;
  for (std::size_t i = 1; i < polls.size(); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i));
    // Each poll waits for the device: never a burst of reads.
    EXPECT_GE(polls[i].second - polls[i - 1].second, 0.2);
    EXPECT_FALSE(polls[i].first == "slow" && polls[i - 1].first == "slow") << "the slow block never runs twice in a row";
    if (polls[i].first == "fast") {
      EXPECT_LT(polls[i].second - last_fast, 1.5) << "the fast block never starves";
      last_fast = polls[i].second;
    }
  }
  EXPECT_GE(p.log.count("fast"), 2 * p.log.count("slow") - 1) << "the fast block takes every turn the slow one leaves";
  master->transport().close();
}

TEST(Poller, NoBurstOfMakeUpPollsAfterAStall) {
  testing::LibmodbusServer device;
  auto master = tcp_master(device.port());
  Polling p(master);
  p.poller_.set_blocks({block("b", 1, 3, 0, 4, 0.1)});
  p.poller_.start();
  ASSERT_TRUE(eventually([&] { return p.log.count("b") >= 3; }));
  double released = 0;
  {
    // Another transaction holds the line for a second, as a slow device or a long search would.
    std::lock_guard line(master->lock());
    std::this_thread::sleep_for(1s);
    released = monotonic_seconds();
  }
  ASSERT_TRUE(eventually([&] { return p.log.count("b") >= 13; }));
  p.poller_.stop();
  std::vector<double> after;
  for (const auto& [id, at] : p.log.all()) {
    if (at >= released) after.push_back(at);
  }
  ASSERT_GE(after.size(), 6U);
  int quick = 0;
  for (std::size_t i = 1; i < 6; ++i) quick += after[i] - after[i - 1] < 0.02 ? 1 : 0;
  // The stalled poll ends, then the block is read every 100 ms. Making up the ten missed polls
  // would put them all within a few milliseconds.
  EXPECT_LE(quick, 2);
  EXPECT_GE(after[5] - after[0], 0.25);
}

// However late a block comes to its turn, its next read is one interval after that read
// began: a late block is read once and goes on, never twice in a row.
TEST(Poller, ALateBlockIsReadOnceAndThenAtItsInterval) {
  constexpr double INTERVAL = 0.3;
  struct Case {
    std::string_view name;
    // Makes block "b" late while polling runs; returns how many reads the device had before
    // the late read.
    std::function<std::size_t(Polling&, Master&, const Arrivals&)> make_late;
  };
  const Case cases[] = {
      {"a new block",
       [](Polling& p, Master&, const Arrivals& arrivals) {
         const std::size_t before = arrivals.size();
         p.poller_.set_blocks({block("b", 1, 3, 0, 2, INTERVAL)});  // due since the start of time
         return before;
       }},
      {"a stall longer than its interval",
       [](Polling& p, Master& master, const Arrivals& arrivals) {
         p.poller_.set_blocks({block("b", 1, 3, 0, 2, INTERVAL)});
         EXPECT_TRUE(eventually([&] { return arrivals.size() >= 1; }));
         // Another transaction holds the line for a second; the block's next read waits for it.
         std::lock_guard line(master.lock());
         std::this_thread::sleep_for(1s);
         return arrivals.size();
       }},
      {"a lost line",
       [](Polling& p, Master&, const Arrivals& arrivals) {
         p.poller_.set_blocks({block("b", 1, 3, 0, 2, INTERVAL)});
         EXPECT_TRUE(eventually([&] { return arrivals.size() >= 1; }));
         const auto master = p.live();
         p.set_master(nullptr);
         std::this_thread::sleep_for(1s);  // the line is away for more than an interval
         const std::size_t before = arrivals.size();
         p.set_master(master);
         return before;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arrivals arrivals;
    testing::LoopbackPeer device(slow_device(40ms, nullptr, &arrivals));
    auto master = tcp_master(device.port());
    Polling p(master);
    p.poller_.start();
    const std::size_t before = c.make_late(p, *master, arrivals);
    ASSERT_TRUE(eventually([&] { return arrivals.size() >= before + 2; }, 5s));
    p.poller_.stop();
    const auto times = arrivals.all();
    // Read twice in a row, the second read would follow the first after one reply, about
    // 40 ms; a lower bound holds however busy the machine is.
    EXPECT_GE(times[before + 1] - times[before], INTERVAL / 2);
    master->transport().close();
  }
}

// A block on schedule keeps its rate whatever its reads take: 100 ms on a device that answers
// in 40 ms is a read every 100 ms, not every 140 ms.
TEST(Poller, ABlockOnScheduleKeepsItsRateWhateverItsReadsTake) {
  Arrivals arrivals;
  testing::LoopbackPeer device(slow_device(40ms, nullptr, &arrivals));
  auto master = tcp_master(device.port());
  Polling p(master);
  p.poller_.set_blocks({block("b", 1, 3, 0, 2, 0.1)});
  p.poller_.start();
  ASSERT_TRUE(eventually([&] { return arrivals.size() >= 21; }, 20s));
  p.poller_.stop();
  const auto times = arrivals.all();
  std::vector<double> gaps;
  for (std::size_t i = 1; i <= 20; ++i) gaps.push_back(times[i] - times[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  // On a plan of fixed due times a late read shortens the gap after it as much as it lengthens
  // the one before, so the middle gap stays at the interval on a busy machine too. Planned
  // from the end of each read instead, every gap would be at least 140 ms.
  EXPECT_LT(gaps[10], 0.12);
  master->transport().close();
}

TEST(Poller, StartingAgainMakesEveryBlockDueAtOnce) {
  Polling p(demo_master());
  p.poller_.set_blocks({block("meter", 1, 4, 0, 2, 60), block("controller", 2, 3, 0, 2, 60), block("flow", 3, 3, 0, 2, 60)});
  p.poller_.start();
  ASSERT_TRUE(eventually([&] { return p.log.all().size() >= 3; }));
  p.poller_.start();
  ASSERT_TRUE(eventually([&] { return p.log.all().size() >= 6; }, 3s)) << "far sooner than the 60 s interval";
  const auto polls = p.log.all();
  std::vector<std::string> order;
  for (const auto& poll : polls) order.push_back(poll.first);
  EXPECT_EQ(order, (std::vector<std::string>{"meter", "controller", "flow", "meter", "controller", "flow"}));
  EXPECT_TRUE(p.state("meter")["last"]["ok"].get<bool>()) << p.state("meter").dump();
}

TEST(Poller, WritesRefreshOnlyTheBlocksShowingTheirData) {
  Polling p(demo_master());
  // Units and functions of the demo line; the range test needs no particular device behind it.
  p.poller_.set_blocks({block("u2 holding 5-14", 2, 3, 5, 10, 60), block("u2 holding 20-24", 2, 3, 20, 5, 60),
                        block("u3 holding 10", 3, 3, 10, 1, 60), block("u2 inputs 0-19", 2, 4, 0, 20, 60),
                        block("u2 coils 8-15", 2, 1, 8, 8, 60), block("u2 holding 10 disabled", 2, 3, 10, 1, 60, false),
                        block("sentinel", 1, 3, 19, 1, 60)});
  p.poller_.start();
  ASSERT_TRUE(eventually([&] { return p.log.all().size() >= 6; }));
  struct Case {
    std::string_view name;
    std::int64_t slave;
    int function;
    std::int64_t address;
    std::int64_t count;
    std::set<std::string> refreshed;
  };
  const Case cases[] = {
      {"holding register 10 of unit 2", 2, 6, 10, 1, {"u2 holding 5-14"}},
      {"broadcast of registers 10 and 11", 0, 16, 10, 2, {"u2 holding 5-14", "u3 holding 10"}},
      {"a coil", 2, 5, 10, 1, {"u2 coils 8-15"}},
      {"coils reaching into a block from above", 2, 15, 15, 4, {"u2 coils 8-15"}},
      {"mask write", 3, 22, 10, 1, {"u3 holding 10"}},
      {"just past a block", 2, 6, 15, 1, {}},
      {"another unit", 4, 6, 10, 1, {}},
      {"a read is no write", 2, 3, 10, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::size_t> before;
    for (const auto& [id, at] : p.log.all()) ++before[id];
    p.poller_.refresh(c.slave, c.function, c.address, c.count);
    // The sentinel falls due after anything the write brought forward, so once it has been
    // read, every block that was wrongly brought forward has been read too.
    p.poller_.refresh(1, 6, 19, 1);
    ASSERT_TRUE(eventually([&] { return p.log.count("sentinel") == before["sentinel"] + 1; }));
    std::map<std::string, std::size_t> after;
    for (const auto& [id, at] : p.log.all()) ++after[id];
    for (const auto& [id, count] : after) {
      if (id == "sentinel") continue;
      EXPECT_EQ(count - before[id], c.refreshed.contains(id) ? 1U : 0U) << id;
    }
  }
  EXPECT_EQ(p.polls("u2 holding 10 disabled"), 0) << "a disabled block stays unpolled";
}

TEST(Poller, ImpossibleBlocksFailAsConfigWhileTheOthersGoOn) {
  Polling p(demo_master());
  const std::int64_t before = p.poller_.version();
  p.poller_.set_blocks({block("zero", 1, 3, 0, 0, 0.05), block("good", 1, 3, 0, 2, 0.05),
                        block("write function", 1, 6, 0, 1, 0.05), block("address", 1, 3, 70000, 1, 0.05)});
  p.poller_.start();
  ASSERT_TRUE(eventually([&] { return p.log.count("good") >= 4; }));
  p.poller_.stop();
  struct Case {
    std::string_view id;
    std::string error;
  };
  const Case cases[] = {
      {"zero", "The quantity must be between 1 and 125 in one request."},
      {"write function", "Function 6 is not a read."},
      {"address", "The address must be between 0 and 65535."},
  };
  for (const auto& c : cases) {
    const Json state = p.state(std::string(c.id));
    EXPECT_GE(state["failed"].get<int>(), 2) << c.id;
    EXPECT_EQ(state["polls"], 0) << c.id;
    const Json& last = state["last"];
    EXPECT_EQ(last["ok"], false) << c.id;
    EXPECT_EQ(last["error"], c.error) << c.id;
    EXPECT_EQ(last["kind"], "config") << c.id;
    EXPECT_GT(last["at"].get<double>(), 1.7e9) << c.id;
    EXPECT_EQ(p.log.count(std::string(c.id)), 0U) << "config failures are not handed to the recorder";
  }
  EXPECT_TRUE(p.state("good")["last"]["ok"].get<bool>());
  EXPECT_GT(p.poller_.version(), before + 8);
}

TEST(Poller, SetBlocksKeepsUnchangedBlocksAndStartsChangedOnesAfresh) {
  testing::LibmodbusServer device;
  Polling p(tcp_master(device.port()));
  p.poller_.set_blocks({block("kept", 1, 3, 0, 2, 0.05), block("changed", 1, 3, 0, 2, 0.05)});
  p.poller_.start();
  ASSERT_TRUE(eventually([&] { return p.polls("kept") >= 2 && p.polls("changed") >= 2; }));
  p.poller_.stop();
  p.poller_.set_blocks({block("kept", 1, 3, 0, 2, 5.0, false), block("changed", 1, 3, 0, 3, 0.05), block("new", 1, 3, 0, 1, 1)});
  const Json snapshot = p.poller_.snapshot();
  EXPECT_GE(snapshot["kept"]["polls"].get<int>(), 2) << "same request, new interval and flag: counts stay";
  EXPECT_EQ(snapshot["kept"]["values"], Json::array({0, 0}));
  const Json fresh = {{"polls", 0}, {"good", 0}, {"failed", 0}, {"values", nullptr}, {"valuesAt", nullptr}, {"last", nullptr}};
  EXPECT_EQ(snapshot["changed"], fresh) << "a new quantity is a new block";
  EXPECT_EQ(snapshot["new"], fresh);

  // A repeated id: one state, in the first place, with the last description.
  p.poller_.set_blocks({block("twice", 1, 3, 0, 1, 1), block("other", 1, 3, 0, 1, 1), block("twice", 1, 3, 0, 3, 1)});
  Json twice = p.poller_.snapshot();
  ASSERT_EQ(twice.size(), 2U);
  EXPECT_EQ(twice.begin().key(), "twice");
  const auto result = p.poller_.poll_now("twice");
  ASSERT_TRUE(result && result->ok);
  EXPECT_EQ(result->values->size(), 3U);
}

TEST(Poller, SnapshotAndVersionBeforeAnyPoll) {
  Polling p(nullptr);
  EXPECT_EQ(p.poller_.snapshot(), Json::object());
  EXPECT_EQ(p.poller_.version(), 0);
  p.poller_.set_blocks({block("a", 1, 3, 0, 1, 1)});
  EXPECT_EQ(p.poller_.snapshot().dump(),
            R"({"a":{"polls":0,"good":0,"failed":0,"values":null,"valuesAt":null,"last":null}})");
  EXPECT_EQ(p.poller_.version(), 1);
  p.poller_.start();
  p.poller_.stop();
  EXPECT_EQ(p.poller_.version(), 1) << "start and stop change no block data";
  p.poller_.reset_counts();
  EXPECT_EQ(p.poller_.version(), 2);
  EXPECT_FALSE(p.poller_.running());
}

TEST(Poller, PollNowReadsAnyKnownBlockAtOnce) {
  testing::LibmodbusServer device;
  auto master = tcp_master(device.port());
  Polling p(nullptr);
  p.poller_.set_blocks({block("disabled", 1, 3, 0, 2, 60, false), block("impossible", 1, 3, 0, 0, 60)});
  EXPECT_FALSE(p.poller_.poll_now("disabled")) << "no live master";
  p.set_master(master);
  EXPECT_FALSE(p.poller_.poll_now("unknown"));
  const auto result = p.poller_.poll_now("disabled");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok) << result->error;
  EXPECT_EQ(p.polls("disabled"), 1);
  EXPECT_EQ(p.log.count("disabled"), 1U) << "the recorder hears of it too";
  try {
    p.poller_.poll_now("impossible");
    ADD_FAILURE() << "an impossible block was read";
  } catch (const BadInput& error) {
    EXPECT_STREQ(error.what(), "The quantity must be between 1 and 125 in one request.");
  }
  EXPECT_EQ(p.state("impossible")["failed"], 0) << "poll_now leaves config outcomes to the schedule";
}

TEST(Poller, CountsResetWhileValuesStay) {
  testing::LibmodbusServer device;
  {
    auto guard = device.guard();
    device.tables().tab_registers[1] = 4321;
  }
  Polling p(tcp_master(device.port()));
  p.poller_.set_blocks({block("a", 1, 3, 0, 2, 60)});
  ASSERT_TRUE(p.poller_.poll_now("a"));
  p.poller_.reset_counts();
  const Json state = p.state("a");
  EXPECT_EQ(state["polls"], 0);
  EXPECT_EQ(state["good"], 0);
  EXPECT_EQ(state["values"], Json::array({0, 4321}));
  EXPECT_TRUE(state["last"]["ok"].get<bool>());
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  while (const dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

TEST(Poller, AnIdlePollerSleepsOnItsWakeSignal) {
  testing::LibmodbusServer device;
  auto master = tcp_master(device.port());
  Polling p(master);
  EXPECT_TRUE(eventually([] { return std::ranges::count(thread_names(), "poller") >= 1; })) << "its thread's name";
  struct Case {
    std::string_view name;
    bool running;
    std::vector<Block> blocks;
  };
  const Case cases[] = {
      {"not running", false, {block("a", 1, 3, 0, 1, 0.01)}},
      {"running without blocks", true, {}},
      {"running with only disabled blocks", true, {block("a", 1, 3, 0, 1, 0.01, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.poller_.set_blocks(c.blocks);
    c.running ? p.poller_.start() : p.poller_.stop();
    const int before = p.asked();
    std::this_thread::sleep_for(600ms);  // an observation window, not a wait for something
    // One scheduling pass asks for the master once; idle passes come every 0.2 s.
    EXPECT_LE(p.asked() - before, 8);
  }
  EXPECT_EQ(p.log.all().size(), 0U);
  // Woken by a start, it polls again.
  p.poller_.stop();
  p.poller_.set_blocks({block("a", 1, 3, 0, 1, 60)});
  p.poller_.start();
  EXPECT_TRUE(eventually([&] { return p.log.count("a") == 1; }));
}

TEST(Poller, PollingPausesWithoutAMasterAndResumesByItself) {
  testing::LibmodbusServer device;
  auto master = tcp_master(device.port());
  Polling p(nullptr);
  p.poller_.set_blocks({block("a", 1, 3, 0, 1, 0.02)});
  p.poller_.start();
  std::this_thread::sleep_for(300ms);  // an observation window: a lost line reads nothing
  EXPECT_EQ(p.polls("a"), 0);
  p.set_master(master);  // reconnected
  EXPECT_TRUE(eventually([&] { return p.polls("a") >= 3; }));
  EXPECT_TRUE(p.poller_.running());
}

TEST(Poller, AFailingResultCallbackNeverStopsPolling) {
  testing::LibmodbusServer device;
  auto master = tcp_master(device.port());
  std::atomic<int> calls{0};
  Poller poller([&] { return master; },
                [&](const Block&, const Result&) {
                  ++calls;
                  throw std::runtime_error("the recorder broke");
                });
  poller.set_blocks({block("a", 1, 3, 0, 1, 0.01)});
  poller.start();
  EXPECT_TRUE(eventually([&] { return calls >= 5; }));
  EXPECT_GE(poller.snapshot()["a"]["good"].get<int>(), 5);
}

// A write that lands while its block is being read brings the block forward all the same: the
// read in flight may have come too early to see it.
TEST(Poller, ARefreshDuringAPollIsNotLost) {
  std::atomic<int> received{0};
  testing::LoopbackPeer device(slow_device(300ms, &received));
  auto master = tcp_master(device.port());
  Polling p(master);
  p.poller_.set_blocks({block("a", 1, 3, 0, 2, 60)});
  p.poller_.start();
  ASSERT_TRUE(eventually([&] { return received == 1; }));  // the first read is at the device
  p.poller_.refresh(1, 6, 1, 1);
  EXPECT_TRUE(eventually([&] { return p.log.count("a") == 2; }, 5s)) << "read again at once, not in a minute";
  p.poller_.stop();
  master->transport().close();
}

TEST(Poller, AnOutcomeBelongsOnlyToTheBlockItWasReadFor) {
  std::atomic<int> received{0};
  testing::LoopbackPeer device(slow_device(300ms, &received));
  auto master = tcp_master(device.port());
  Polling p(master);
  p.poller_.set_blocks({block("a", 1, 3, 0, 2, 60)});
  std::thread reader([&] { p.poller_.poll_now("a"); });
  EXPECT_TRUE(eventually([&] { return received == 1; }));  // the device is working on the read
  p.poller_.set_blocks({block("a", 1, 3, 0, 5, 60)});
  reader.join();
  EXPECT_EQ(p.polls("a"), 0) << "two registers read for the old block are not the new block's values";
  EXPECT_TRUE(p.state("a")["values"].is_null());
  EXPECT_EQ(p.log.count("a"), 0U);
  master->transport().close();
}

}  // namespace
}  // namespace tolvane
