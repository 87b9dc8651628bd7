// The poller at its size limit, through the real engine on a loopback port with the
// process-wide session polling an independent slave (libmodbus over Modbus TCP): a block list
// longer than the limit is refused whole, /state with the most blocks keeps every key, value
// and the block order, and the polls keep their schedule while pages ask for /state over and
// over.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/conventions.hpp"
#include "poller.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"
#include "support/eventually.hpp"
#include "support/libmodbus_server.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LibmodbusServer;
using testing::LoopbackApp;
using testing::TempDir;

// The thread-checked build runs the tests below with fewer blocks: what it checks is how
// snapshots and the polling thread share the poller's lock, and at its cost per step a list at
// the limit takes longer to parse than a client waits for the reply.
#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_CHECKED = true;
#else
constexpr bool THREAD_CHECKED = false;
#endif
constexpr std::size_t LONG_LIST = THREAD_CHECKED ? 1000 : Poller::MAX_BLOCKS;

// Bodies of thousands of blocks are written as text: this file is built without optimisation,
// where a JSON object of that size would take the test longer than the engine.
std::string block_text(const std::string& id, int function, int address, int quantity, int interval_ms,
                       bool enabled = true) {
  return "{\"id\":" + Json(id).dump() + ",\"slave\":1,\"function\":" + std::to_string(function) +
         ",\"address\":" + std::to_string(address) + ",\"quantity\":" + std::to_string(quantity) +
         ",\"intervalMs\":" + std::to_string(interval_ms) + ",\"enabled\":" + (enabled ? "true" : "false") + "}";
}

// {"blocks": [elements...]}, with "revision" when given.
std::string blocks_body(const std::vector<std::string>& elements, std::optional<std::int64_t> revision = std::nullopt) {
  std::string body = "{\"blocks\":[";
  for (std::size_t i = 0; i < elements.size(); ++i) body += (i ? "," : "") + elements[i];
  body += "]";
  if (revision) body += ",\"revision\":" + std::to_string(*revision);
  return body + "}";
}

class PollerLimits : public ::testing::Test {
 protected:
  PollerLimits() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    reset();
  }
  ~PollerLimits() override { reset(); }

  static void reset() {
    session().disconnect();
    session().poller().set_blocks({});
  }

  std::pair<int, Json> put_blocks(const std::string& body) {
    const auto result = client_->Put("/api/modbus/blocks", body, "application/json");
    if (!result) return {0, Json()};
    return {result->status, Json::parse(result->body, nullptr, false)};
  }

  // The whole /state, block data included, as text.
  std::string state_text(httplib::Client& client) {
    const auto result = client.Get("/api/modbus/state?v=-1&logLimit=0");
    return result && result->status == 200 ? result->body : std::string();
  }

  void connect_to(const LibmodbusServer& device) {
    session().connect({{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", device.port()}, {"timeoutMs", 1000}});
  }

  TempDir web_;
  std::unique_ptr<LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

std::vector<std::string> ids_of(const std::vector<Block>& blocks) {
  std::vector<std::string> ids;
  for (const Block& block : blocks) ids.push_back(block.id);
  return ids;
}

TEST_F(PollerLimits, ABlockListLongerThanTheLimitIsRefusedAndChangesNothing) {
  if (THREAD_CHECKED) GTEST_SKIP() << "one request at a time: nothing for the thread checker, and too slow there";
  ASSERT_EQ(put_blocks(blocks_body({block_text("kept", 3, 0, 1, 1000)})).first, 200);
  const std::int64_t revision = session().poller().blocks_revision();
  const std::int64_t version = session().poller().version();

  const auto list = [](std::size_t count, bool every_other_bad = false) {
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      blocks.push_back(every_other_bad && i % 2 == 1 ? "\"not a block\"" : block_text("b" + std::to_string(i), 3, 0, 1, 1000));
    }
    return blocks;
  };
  struct Case {
    std::string_view name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"one block over", blocks_body(list(Poller::MAX_BLOCKS + 1)), "A setup holds at most 10000 blocks; this one has 10001."},
      {"counted as sent, elements that would be dropped included, based on the current revision",
       blocks_body(list(12000, true), revision), "A setup holds at most 10000 blocks; this one has 12000."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, body] = put_blocks(c.body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["error"], c.error);
    EXPECT_EQ(ids_of(session().poller().blocks()), std::vector<std::string>{"kept"});
    EXPECT_EQ(session().poller().blocks_revision(), revision) << "the revision did not move";
    EXPECT_EQ(session().poller().version(), version);
  }

  // The engine's own callers meet the same limit.
  const std::vector<Block> too_many(Poller::MAX_BLOCKS + 1, Block{"same", 1, 3, 0, 1, 1.0, true});
  EXPECT_THROW(session().poller().set_blocks(too_many), BadInput);
  EXPECT_EQ(session().poller().blocks_revision(), revision);

  // The limit itself is a setup like any other.
  const auto [status, body] = put_blocks(blocks_body(list(Poller::MAX_BLOCKS), revision));
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(session().poller().blocks().size(), Poller::MAX_BLOCKS);
  EXPECT_EQ(session().poller().blocks_revision(), revision + 1);
}

// The reply as the page and other programs read it: the same keys in the same order, every
// block in list order with its six members, outcomes of every kind, and ids that JSON has to
// escape; blocks only when the version moved.
TEST_F(PollerLimits, StateWithTheMostBlocksKeepsEveryKeyValueAndTheBlockOrder) {
  LibmodbusServer device;
  {
    const auto guard = device.guard();
    for (int i = 0; i < 10; ++i) device.tables().tab_registers[i] = static_cast<std::uint16_t>(1000 + i);
  }
  connect_to(device);
  // Special ids first, then enough plain ones to reach the limit, in an order that is not
  // sorted, so that any map on the way would show.
  std::vector<std::string> ids = {"quote \" and backslash \\", "line\nend", "Zähler ✓", "42", ""};
  for (std::size_t i = ids.size(); i < LONG_LIST; ++i) ids.push_back("block " + std::to_string((i * 7919) % 100000));
  std::vector<std::string> blocks = {
      block_text(ids[0], 3, 0, 10, 3600000),   // good: values
      block_text(ids[1], 3, 200, 2, 3600000),  // the slave refuses: an exception reply
      block_text(ids[2], 3, 0, 0, 3600000),    // impossible: config
      block_text(ids[3], 3, 5, 2, 3600000),    // good, then failing: values kept
  };
  for (std::size_t i = 4; i < ids.size(); ++i) blocks.push_back(block_text(ids[i], 3, 0, 1, 3600000, false));
  ASSERT_EQ(put_blocks(blocks_body(blocks)).first, 200);

  // Each enabled block is read once when polling starts, and not again within the hour; every
  // outcome moves the version by one.
  Poller& poller = session().poller();
  const std::int64_t before = poller.version();
  ASSERT_EQ(client_->Post("/api/modbus/polling", R"({"running": true})", "application/json")->status, 200);
  ASSERT_TRUE(eventually([&] { return poller.version() >= before + 4; }));
  client_->Post("/api/modbus/polling", R"({"running": false})", "application/json");
  EXPECT_THROW(poller.poll_now(ids[2]), BadInput);
  {
    // Registers 5 and 6 are gone now: the slave answers them with an exception.
    const auto guard = device.guard();
    device.tables().nb_registers = 6;
  }
  ASSERT_TRUE(poller.poll_now(ids[3]));

  const std::string text = state_text(*client_);
  const Json reply = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connection", "polling", "stats", "version", "log", "logSeq", "logReset", "scan",
                                            "record", "sim", "plant", "run", "now", "blocksRevision", "workspaceRevision", "blocks"}));
  const Json& got = reply["blocks"];
  std::vector<std::string> order;
  for (const auto& [key, value] : got.items()) order.push_back(key);
  EXPECT_EQ(order, ids) << "every block, in list order";
  for (const auto& [id, entry] : got.items()) {
    std::vector<std::string> members;
    for (const auto& [key, value] : entry.items()) members.push_back(key);
    ASSERT_EQ(members, (std::vector<std::string>{"polls", "good", "failed", "values", "valuesAt", "last"})) << id;
  }

  const Json& good = got[ids[0]];
  EXPECT_EQ(good["polls"], 1);
  EXPECT_EQ(good["good"], 1);
  EXPECT_EQ(good["failed"], 0);
  EXPECT_EQ(good["values"], Json({1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}));
  EXPECT_EQ(good["valuesAt"], good["last"]["at"]);
  std::vector<std::string> last_keys;
  for (const auto& [key, value] : good["last"].items()) last_keys.push_back(key);
  EXPECT_EQ(last_keys, (std::vector<std::string>{"ok", "ms", "tx", "rx", "attempts", "request", "values", "at"}));
  EXPECT_EQ(good["last"]["values"], good["values"]);
  EXPECT_NEAR(good["valuesAt"].get<double>(), wall_seconds(), 600.0);

  const Json& refused = got[ids[1]];
  EXPECT_EQ(refused["values"], nullptr);
  EXPECT_EQ(refused["valuesAt"], nullptr);
  EXPECT_EQ(refused["last"]["ok"], false);
  EXPECT_EQ(refused["last"]["kind"], "exception");
  EXPECT_EQ(refused["last"]["code"], 2);

  const Json& config = got[ids[2]];
  EXPECT_EQ(config["failed"], 1);
  EXPECT_EQ(config["polls"], 0) << "a config failure is not a poll";
  EXPECT_EQ(config["last"]["kind"], "config");
  std::vector<std::string> config_keys;
  for (const auto& [key, value] : config["last"].items()) config_keys.push_back(key);
  EXPECT_EQ(config_keys, (std::vector<std::string>{"ok", "error", "kind", "at"}));

  const Json& kept = got[ids[3]];
  EXPECT_EQ(kept["polls"], 2);
  EXPECT_EQ(kept["good"], 1);
  EXPECT_EQ(kept["failed"], 1);
  EXPECT_EQ(kept["values"], Json({1005, 1006})) << "values stay through a failure";
  EXPECT_EQ(kept["last"]["ok"], false);
  EXPECT_LE(kept["valuesAt"].get<double>(), kept["last"]["at"].get<double>());

  const Json never = {{"polls", 0}, {"good", 0}, {"failed", 0}, {"values", nullptr}, {"valuesAt", nullptr}, {"last", nullptr}};
  EXPECT_EQ(got[ids[4]], never) << "the empty id";
  EXPECT_EQ(got[ids.back()], never);

  // The engine's own snapshot is the same text; with the version the page holds, no blocks.
  EXPECT_TRUE(text.ends_with(",\"blocks\":" + poller.snapshot_text() + "}"));
  const auto unchanged = client_->Get(("/api/modbus/state?v=" + std::to_string(reply["version"].get<std::int64_t>())).c_str());
  ASSERT_TRUE(unchanged);
  const Json without = Json::parse(unchanged->body);
  EXPECT_FALSE(without.contains("blocks"));
  EXPECT_EQ(without["blocksRevision"], reply["blocksRevision"]);
}

// Pages asking for the whole /state over and over, with the most blocks and ids as long as a
// body allows, while one block is polled every 50 ms: the polls go on at their pace. The times
// are the engine's own (its traffic log), so a test thread that the machine keeps waiting
// cannot make the poller look late.
TEST_F(PollerLimits, PollsKeepTheirScheduleWhilePagesAskForStateOverAndOver) {
  LibmodbusServer device;
  connect_to(device);
  // Long ids with a common start, differing only at their end, as a page or a script might
  // make them: cheap to send, and each comparison of two of them walks all of their length.
  const std::string prefix(300, 'p');
  std::vector<std::string> blocks = {block_text("heartbeat", 4, 0, 1, 50)};
  for (std::size_t i = 1; i < LONG_LIST; ++i) {
    blocks.push_back(block_text(prefix + std::to_string(100000 + i), 3, 0, 10, 3600000, false));
  }
  ASSERT_EQ(put_blocks(blocks_body(blocks)).first, 200);
  const auto heartbeats_since = [](std::int64_t seq) {
    std::vector<double> times;
    for (const LogEntry& entry : session().log().since(seq, 1000).first) {
      if (entry.kind == "tx" && entry.extras.fc == 4) times.push_back(entry.t);
    }
    return times;
  };
  const std::int64_t before_start = session().log().newest();
  ASSERT_EQ(client_->Post("/api/modbus/polling", R"({"running": true})", "application/json")->status, 200);
  ASSERT_TRUE(eventually([&] { return heartbeats_since(before_start).size() >= 3; })) << "polling runs";

  constexpr int PAGES = 3;
  constexpr double WATCHED = 3.0;  // seconds, at the least
  constexpr int ASKED = 2;          // whole /state replies per page, at the least
  const std::int64_t cursor = session().log().newest();
  const double began = wall_seconds();
  const double began_steady = monotonic_seconds();
  std::atomic<int> failures{0};
  std::vector<std::thread> pages;
  for (int page = 0; page < PAGES; ++page) {
    pages.emplace_back([&] {
      const auto client = app_->client();
      client->set_read_timeout(120);
      // Bounded, so that an engine that never answers ends the test rather than hanging it.
      for (int asked = 0; asked < 10000 && monotonic_seconds() - began_steady < 120; ++asked) {
        if (state_text(*client).empty()) ++failures;
        if (asked + 1 >= ASKED && monotonic_seconds() - began_steady >= WATCHED) break;
      }
    });
  }
  for (auto& page : pages) page.join();
  const double ended = wall_seconds();
  EXPECT_EQ(failures, 0);

  std::vector<double> times = heartbeats_since(cursor);
  times.insert(times.begin(), began);
  times.push_back(ended);
  double longest = 0;
  for (std::size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
  // 40 intervals: a poller kept waiting behind snapshots misses it by far (each of them held it
  // for seconds), a busy machine does not come near it.
  EXPECT_LT(longest, 2.0) << times.size() - 2 << " polls in " << ended - began << " s";
  EXPECT_GE(times.size() - 2, 3U) << "polls kept counting";
}

}  // namespace
}  // namespace tolvane
