// Register maps in the slave simulator and the frame decoder, against the real engine on a
// loopback port: the simulator filled from the demo maps and read back by libmodbus, each
// value worked out here from the raw registers; /decode naming the points of a bound slave.

#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plant/plant_config.hpp"
#include "maps/demo_maps.hpp"
#include "maps/map_store.hpp"
#include "protocol/crc.hpp"
#include "protocol/errors.hpp"
#include "protocol/hex.hpp"
#include "sim_store.hpp"
#include "simulator.hpp"
#include "support/free_port.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using maps::Point;
using maps::Table;

// A libmodbus master on the simulator's port, closed with the object.
class Master {
 public:
  Master(int port, int slave) : context_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(context_, slave);
    modbus_set_response_timeout(context_, 2, 0);
    connected_ = modbus_connect(context_) == 0;
  }
  ~Master() {
    modbus_close(context_);
    modbus_free(context_);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  bool connected() const { return connected_; }
  // The last read that failed was answered with an exception, not lost or timed out.
  bool refused() const { return refused_; }

  // The point's registers, or its one bit, as the simulator answers them; empty on a refusal.
  std::vector<std::uint16_t> raw(const Point& point) {
    const int count = point.width();
    const auto address = static_cast<int>(point.address);
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
    int got = -1;
    switch (point.table) {
      case Table::coils: got = modbus_read_bits(context_, address, count, bits.data()); break;
      case Table::discrete: got = modbus_read_input_bits(context_, address, count, bits.data()); break;
      case Table::holding: got = modbus_read_registers(context_, address, count, words.data()); break;
      case Table::inputs: got = modbus_read_input_registers(context_, address, count, words.data()); break;
    }
    if (got != count) {
      refused_ = errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 256;
      return {};
    }
    refused_ = false;
    if (maps::holds_bits(point.table)) return {bits[0]};
    return words;
  }

 private:
  modbus_t* context_;
  bool connected_ = false;
  bool refused_ = false;
};

// The bytes of `words`, most significant first, in the word and byte order the map names:
// CDAB the words reversed, BADC the bytes of each word swapped, DCBA both.
std::vector<std::uint8_t> ordered(std::vector<std::uint16_t> words, const std::string& order) {
  if (order == "CDAB" || order == "DCBA") std::reverse(words.begin(), words.end());
  const bool swap = order == "BADC" || order == "DCBA";
  std::vector<std::uint8_t> bytes;
  for (const std::uint16_t word : words) {
    const auto high = static_cast<std::uint8_t>(word >> 8);
    const auto low = static_cast<std::uint8_t>(word & 0xFF);
    bytes.push_back(swap ? low : high);
    bytes.push_back(swap ? high : low);
  }
  return bytes;
}

std::uint64_t big_endian(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

// What the master's registers say the point holds, against the map's initial value: the
// integer that holds initial / scale, or the float or double nearest to it. "" when they agree.
std::string mismatch(const Point& point, const std::vector<std::uint16_t>& raw) {
  const double initial = *point.initial;
  if (raw.empty()) return "the read was refused";
  if (maps::holds_bits(point.table)) {
    return raw[0] == (initial != 0 ? 1 : 0) ? "" : "bit " + std::to_string(raw[0]);
  }
  const double unscaled = initial / point.scale.value_or(1.0);
  const std::uint64_t bits = big_endian(ordered(raw, point.order));
  const std::string& format = point.format;
  if (format == "f32") {
    const auto read = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    return read == static_cast<float>(unscaled) ? "" : "f32 " + std::to_string(read);
  }
  if (format == "f64") {
    const auto read = std::bit_cast<double>(bits);
    return read == unscaled ? "" : "f64 " + std::to_string(read);
  }
  std::int64_t read = 0;
  if (format == "s16") {
    read = static_cast<std::int16_t>(bits);
  } else if (format == "s32") {
    read = static_cast<std::int32_t>(bits);
  } else if (format == "s64") {
    read = static_cast<std::int64_t>(bits);
  } else {
    read = static_cast<std::int64_t>(bits);  // u16, hex, bin and ascii as their number; u32; u64 here below 2^63
  }
  const auto expected = static_cast<std::int64_t>(std::llround(unscaled));
  return read == expected ? "" : format + " " + std::to_string(read) + ", not " + std::to_string(expected);
}

class SimMap : public ::testing::Test {
 protected:
  SimMap() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<testing::LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    // The demo maps as they are made, bound to their slaves, whatever other tests left.
    std::vector<maps::BoundDevice> bound;
    for (const maps::DemoDevice& demo : maps::demo_devices()) {
      maps::map_store().put(demo.map);
      bound.push_back({demo.map.name, demo.slave});
    }
    maps::map_store().set_devices(bound);
    simulator().stop();
    simulator().set_faults({{"delayMs", 0}, {"dropPercent", 0}, {"exceptionPercent", 0}, {"anyUnit", false}});
    simulator().start({{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", port_}, {"unit", 1}, {"size", 1000}});
    simulator().clear();
    simulator().set_map("");
  }
  ~SimMap() override { simulator().stop(); }

  std::pair<int, Json> post(const std::string& path, const Json& body) {
    const auto result = client_->Post(("/api/modbus" + path).c_str(), body.dump(), "application/json");
    return result ? std::pair{result->status, Json::parse(result->body)} : std::pair{0, Json()};
  }
  Json sim_state() {
    const auto result = client_->Get("/api/modbus/sim/state");
    return result ? Json::parse(result->body) : Json();
  }

  const int port_ = testing::free_port();
  testing::TempDir web_;
  std::unique_ptr<testing::LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SimMap, EveryDemoMapReadsBackByLibmodbusAsItsInitialValues) {
  Master master(port_, 1);
  ASSERT_TRUE(master.connected());
  for (const maps::DemoDevice& demo : maps::demo_devices()) {
    const maps::DeviceMap& map = demo.map;
    SCOPED_TRACE(map.name);
    const auto with_initial = std::count_if(map.points.begin(), map.points.end(), [](const Point& p) { return p.initial.has_value(); });
    const auto [status, filled] = post("/sim/map", {{"map", map.name}});
    ASSERT_EQ(status, 200) << filled.dump();
    EXPECT_EQ(filled["ok"], true);
    EXPECT_EQ(filled["points"], with_initial);
    std::int64_t last = 0;
    for (const Point& point : map.points) last = std::max(last, point.last_address());
    EXPECT_GE(filled["size"].get<std::int64_t>(), last + 1) << "the tables hold every point";
    for (const Point& point : map.points) {
      if (!point.initial) continue;
      EXPECT_EQ(mismatch(point, master.raw(point)), "") << point.name;
    }
    EXPECT_EQ(sim_state()["map"], map.name);
  }
}

// The point of the demo map `map` named `name`.
const Point& demo_point(const std::string& map, const std::string& name) {
  for (const maps::DemoDevice& demo : maps::demo_devices()) {
    if (demo.map.name != map) continue;
    for (const Point& point : demo.map.points) {
      if (point.name == name) return point;
    }
  }
  throw std::runtime_error("no demo point " + map + " " + name);
}

TEST_F(SimMap, TablesTooSmallGrowWhileMastersAreServed) {
  Master master(port_, 1);
  ASSERT_TRUE(master.connected());
  ASSERT_EQ(post("/sim/write", {{"table", "holding"}, {"address", 999}, {"values", {4321}}}).first, 200);

  // Another master reads the last register of the old size throughout the fill.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> refused{0};
  std::thread reader([&] {
    Master other(port_, 1);
    Point last_old;
    last_old.address = 999;
    while (!stop || reads == 0) {
      // Only an exception counts against the fill: on a busy machine a read may also time out.
      const auto raw = other.raw(last_old);
      if (raw == std::vector<std::uint16_t>{4321}) ++reads;
      if (raw.empty() && other.refused()) ++refused;
    }
  });
  const auto [status, filled] = post("/sim/map", {{"map", "breaker"}});
  stop = true;
  reader.join();
  EXPECT_EQ(refused, 0) << "of " << reads << " reads";
  ASSERT_EQ(status, 200) << filled.dump();
  // Its last point, power_factor, is the f32 at addresses 32211 and 32212.
  EXPECT_EQ(filled["size"], 32213);
  const Json state = sim_state();
  EXPECT_EQ(state["status"], "running") << "the simulator goes on, not restarted";
  EXPECT_EQ(state["size"], 32213);
  EXPECT_EQ(state["settings"]["size"], 32213) << "a start with the kept settings keeps the tables";
  EXPECT_EQ(simulator().read("holding", 999, 1), std::vector<int>{4321}) << "what the tables held stays";
  const Point& last = demo_point("breaker", "power_factor");
  EXPECT_EQ(mismatch(last, master.raw(last)), "") << "the master connected before reads the new addresses";
  // The whole log, not /sim/state's newest entries: the reader may have logged hundreds of
  // reads after the fill on a busy machine.
  bool logged = false;
  for (const LogEntry& entry : simulator().log().since(0, 5000).first) {
    logged = logged || entry.text == "Tables filled from the map 'breaker', grown to 32213 addresses to hold it";
  }
  EXPECT_TRUE(logged) << "the log says why the size changed";

  // Filling a map that fits never shrinks them.
  ASSERT_EQ(post("/sim/map", {{"map", "flow-meter"}}).second["size"], 32213);
}

TEST_F(SimMap, RefusalsChangeNothingAndNullForgetsTheMap) {
  ASSERT_EQ(post("/sim/map", {{"map", "flow-meter"}}).first, 200);
  const std::vector<int> before = simulator().read("holding", 0, 10);
  simulator().write("holding", 0, {7});

  struct Case {
    std::string_view name;
    Json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown map", {{"map", "boiler"}}, 404, "There is no map named 'boiler'."},
      {"no map key", Json::object(), 400, "map must be the name of a map, or null to forget the map the tables were filled from."},
      {"a number", {{"map", 3}}, 400, "map must be the name of a map, or null to forget the map the tables were filled from."},
  };
  for (const Case& c : cases) {
    const auto [status, reply] = post("/sim/map", c.body);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(reply["error"], c.error) << c.name;
    EXPECT_EQ(sim_state()["map"], "flow-meter") << c.name;
    EXPECT_EQ(simulator().read("holding", 0, 1), std::vector<int>{7}) << c.name;
  }

  for (const Json& unbind : {Json(nullptr), Json("")}) {
    ASSERT_EQ(post("/sim/map", {{"map", "flow-meter"}}).first, 200);
    const auto [status, reply] = post("/sim/map", {{"map", unbind}});
    EXPECT_EQ(status, 200) << unbind;
    EXPECT_EQ(reply["points"], 0) << unbind;
    EXPECT_TRUE(sim_state()["map"].is_null()) << unbind;
    EXPECT_EQ(simulator().read("holding", 0, 10), before) << "the tables stay as the map filled them";
  }
}

// The map's name travels with the tables in the server's config, which is what the plant keeps.
TEST(SimMapKept, TheMapsNameComesBackWithTheTables) {
  Simulator filled;
  EXPECT_EQ(filled.fill("pump", {{"holding", 5, {7, 8}}, {"coils", 2, {1}}}), 1000u);
  Simulator again;
  again.configure(filled.config());
  EXPECT_EQ(again.map(), "pump");
  EXPECT_EQ(again.state(0)["map"], "pump");
  EXPECT_EQ(again.read("holding", 5, 2), (std::vector<int>{7, 8}));
  EXPECT_EQ(again.read("coils", 2, 1), std::vector<int>{1});
  again.set_map("");
  Simulator unbound;
  unbound.configure(again.config());
  EXPECT_EQ(unbound.map(), "");
  EXPECT_TRUE(unbound.state(0)["map"].is_null());

  // A file written before maps has no "map": it reads as filled from none.
  sim_store::Kept kept;
  kept.settings = checked_sim_settings(sim_defaults(), Json::object());
  for (auto& table : kept.tables) table.assign(1000, 0);
  kept.map = "pump";
  std::string text = sim_store::file_text(kept);
  const auto at = text.find(",\n \"map\"");
  ASSERT_NE(at, std::string::npos) << text;
  text = text.substr(0, at) + "}\n";
  const auto parsed = sim_store::parse(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(parsed->map, "");
}

TEST(SimMapKept, AStretchPastTheLastAddressChangesNothing) {
  Simulator sim;
  const std::vector<SimValues> past_the_end = {{"holding", 0, {1}}, {"holding", 65535, {1, 2}}};
  EXPECT_THROW(sim.fill("big", past_the_end), BadInput);
  EXPECT_EQ(sim.size(), 1000u);
  EXPECT_EQ(sim.read("holding", 0, 1), std::vector<int>{0});
  EXPECT_EQ(sim.map(), "");
}

// An RTU frame of the bytes with their CRC, as hex text.
std::string rtu(const Bytes& bytes) { return hexdump(with_crc(bytes)); }

TEST_F(SimMap, DecodeNamesThePointsOfABoundSlaveOnly) {
  const auto decode = [this](const Json& body) { return post("/decode", body); };
  // The energy meter is slave 1: input registers 0 to 3 are voltage_l1 and voltage_l2 (f32).
  const auto [status, request] = decode({{"hex", rtu({1, 4, 0, 0, 0, 4})}});
  ASSERT_EQ(status, 200) << request.dump();
  EXPECT_EQ(request["kind"], "request");
  EXPECT_EQ(request["points"], Json::parse(R"([{"name":"voltage_l1","table":"inputs","address":0,"unit":"V"},
                                             {"name":"voltage_l2","table":"inputs","address":2,"unit":"V"}])"));

  // Its reply: 230.5 V as the f32 0x43668000, read from address 0 by the request it answers.
  const std::string reply = rtu({1, 4, 4, 0x43, 0x66, 0x80, 0x00});
  const Json answered = decode({{"hex", reply}, {"address", 0}}).second;
  ASSERT_EQ(answered["points"].size(), 1u) << answered.dump();
  EXPECT_EQ(answered["points"][0]["name"], "voltage_l1");
  EXPECT_EQ(answered["points"][0]["value"], 230.5);
  EXPECT_EQ(answered["points"][0]["text"], "230.5");
  EXPECT_EQ(decode({{"hex", reply}}).second["points"], Json::array()) << "a reply alone says not where it read";

  // A slave with no map gets no points at all.
  const Json unbound = decode({{"hex", rtu({9, 4, 0, 0, 0, 4})}}).second;
  EXPECT_FALSE(unbound.contains("points")) << unbound.dump();
  EXPECT_EQ(unbound["kind"], "request");

  // Modbus TCP names the unit ID's points: the temperature controller is unit 2.
  const Json tcp = decode({{"hex", "00 01 00 00 00 06 02 06 00 01 02 8A"}, {"framing", "tcp"}}).second;
  ASSERT_EQ(tcp["points"].size(), 1u) << tcp.dump();
  EXPECT_EQ(tcp["points"][0]["name"], "setpoint");
  EXPECT_EQ(tcp["points"][0]["value"], 65.0);

  const auto [bad_status, bad] = decode({{"hex", reply}, {"address", 70000}});
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["error"], "address must be between 0 and 65535.");
}

}  // namespace
}  // namespace tolvane
