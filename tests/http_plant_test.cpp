// The plant's routes against the real engine on a loopback port: the plant document, servers
// and devices, tables and their CSV files, generators, and the simulator's own routes beside
// them, with libmodbus as the master where what a server answers matters.

#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plant/plant.hpp"
#include "plant/plant_config.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/line_peers.hpp"
#include "support/loopback_app.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  Json body;
  std::string text;
  std::string disposition;
};

// Every key `expected` has is in `actual` with the same value; objects are compared key by
// key all the way down, lists element by element. Keys `actual` has beyond them are not looked
// at: the engine writes every key of the document, a test sends only those it cares about.
void expect_within(const Json& expected, const Json& actual, const std::string& where) {
  if (expected.is_object()) {
    ASSERT_TRUE(actual.is_object()) << where << ": " << actual.dump();
    for (const auto& [key, value] : expected.items()) {
      ASSERT_TRUE(actual.contains(key)) << where << "." << key << " is missing from " << actual.dump();
      expect_within(value, actual[key], where + "." + key);
    }
  } else if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array() && actual.size() == expected.size()) << where << ": " << actual.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) expect_within(expected[i], actual[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(expected, actual) << where;
  }
}

class PlantRoutes : public ::testing::Test {
 protected:
  PlantRoutes() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<testing::LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    plant::plant().replace(plant::default_plant());
  }
  // Other suites in this process use the simulator as the one server it used to be.
  ~PlantRoutes() override { plant::plant().replace(plant::default_plant()); }

  Reply call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    const std::string url = "/api/modbus" + path;
    if (method == "GET") return reply_of(client_->Get(url));
    if (method == "DELETE") return reply_of(client_->Delete(url));
    if (method == "PUT") return reply_of(client_->Put(url, body.dump(), "application/json"));
    return reply_of(client_->Post(url, body.dump(), "application/json"));
  }
  Reply put_text(const std::string& path, const std::string& text) {
    return reply_of(client_->Put("/api/modbus" + path, text, "text/csv"));
  }
  Json plant_now() { return call("GET", "/sim/plant").body; }

  // A plant of two servers: "main" (the simulator) with units 1 and 2, and "line2" with unit 3,
  // each on a TCP port that was free a moment ago.
  Json two_servers() {
    return {{"servers",
             {{{"id", "main"},
               {"mode", "tcp"},
               {"listen", "127.0.0.1"},
               {"tcpPort", testing::free_port()},
               {"devices", {{{"unit", 1}, {"name", "Meter 1"}}, {{"unit", 2}, {"name", "Meter 2"}}}}},
              {{"id", "line2"},
               {"mode", "tcp"},
               {"listen", "127.0.0.1"},
               {"tcpPort", testing::free_port()},
               {"devices", {{{"unit", 3}, {"name", "Pump 3"}}}}}}}};
  }
  void put_two_servers() {
    const Reply put = call("PUT", "/sim/plant", two_servers());
    ASSERT_EQ(put.status, 200) << put.body.dump();
  }

  testing::TempDir web_;
  std::unique_ptr<testing::LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;

 private:
  static Reply reply_of(const httplib::Result& result) {
    if (!result) return {};
    return {result->status, Json::parse(result->body, nullptr, false), result->body,
            result->get_header_value("Content-Disposition")};
  }
};

// What a master reads from a TCP server: `count` holding registers of `unit` from `address`,
// or the errno of a read that failed.
struct MasterRead {
  std::vector<std::uint16_t> values;
  int error = 0;
  bool operator==(const MasterRead&) const = default;
};

MasterRead master_reads(int port, int unit, int address, int count) {
  modbus_t* master = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(master, unit);
  modbus_set_response_timeout(master, 10, 0);
  MasterRead read;
  if (modbus_connect(master) != 0) {
    read.error = errno;
  } else {
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
    if (modbus_read_registers(master, address, count, words.data()) == count) {
      read.values = words;
    } else {
      read.error = errno;
    }
    modbus_close(master);
  }
  modbus_free(master);
  return read;
}

MasterRead values(std::vector<std::uint16_t> words) { return {std::move(words), 0}; }

// The document sent comes back as it was sent, every key the engine adds beside it; and what
// comes back, sent again, comes back byte for byte.
TEST_F(PlantRoutes, PutThenGetGivesThePlantBack) {
  const Json sent = {
      {"servers",
       {{{"id", "main"},
         {"mode", "rtu-tcp"},
         {"listen", "127.0.0.1"},
         {"tcpPort", 15020},
         {"maxClients", 7},
         {"faults", {{"delayMs", 20}, {"dropPercent", 5.0}, {"exceptionPercent", 0.0}, {"exceptionCode", 4}, {"anyUnit", false}}},
         {"devices",
          {{{"unit", 4},
            {"name", "Boiler"},
            {"size", 300},
            {"on", false},
            {"faults", {{"delayMs", 5}, {"dropPercent", 0.0}, {"exceptionPercent", 10.0}, {"exceptionCode", 2}}},
            {"tables", {{"coils", {{0, {1, 0, 1}}}}, {"holding", {{10, {100, 200}}, {250, {7}}}}}},
            {"generators",
             {{{"kind", "sine"}, {"table", "inputs"}, {"address", 20}, {"format", "f32"}, {"order", "CDAB"},
               {"scale", 0.1}, {"onWrite", "ignore"}, {"centre", 50.0}, {"amplitude", 5.0}, {"periodMs", 60000.0}}}}},
           {{"unit", 9}, {"name", "Valve"}}}}},
        {{"id", "line.2"},
         {"mode", "tcp"},
         {"listen", "0.0.0.0"},
         {"tcpPort", 15021},
         {"gateway", true},
         {"devices", {{{"unit", 247}, {"map", nullptr}}}}}}}};
  const Reply put = call("PUT", "/sim/plant", sent);
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["ok"], true);
  ASSERT_EQ(put.body["plant"].size(), 2U);
  EXPECT_EQ(put.body["plant"][0]["id"], "main");
  EXPECT_EQ(put.body["plant"][1]["id"], "line.2");
  EXPECT_EQ(put.body["plant"][1]["status"], "stopped") << "an imported plant stands stopped";

  const Reply got = call("GET", "/sim/plant");
  ASSERT_EQ(got.status, 200);
  Json expected = sent;
  expected["servers"][1]["devices"][0].erase("map");  // null is written as null, or left out
  expect_within(expected, got.body, "plant");
  EXPECT_TRUE(got.body["servers"][1]["devices"][0]["map"].is_null());
  EXPECT_EQ(got.body["servers"][0]["devices"][1]["on"], true) << "a device left at its defaults is on";

  ASSERT_EQ(call("PUT", "/sim/plant", got.body).status, 200);
  EXPECT_EQ(call("GET", "/sim/plant").text, got.text);
}

// Every refusal says why in a sentence and changes nothing: the plant document is the same
// before and after, byte for byte.
TEST_F(PlantRoutes, RefusalsSayWhyAndChangeNothing) {
  put_two_servers();
  struct Case {
    std::string_view name;
    std::string method;
    std::string path;
    Json body;
    int status;
    std::string error;
  };
  const Json bad_generator = {{"kind", "ramp"}, {"table", "holding"}, {"address", 10}, {"from", 0}, {"to", 1}, {"periodMs", -5}};
  const Json constant = {{"kind", "constant"}, {"table", "holding"}, {"address", 0}, {"value", 1}};
  const Case cases[] = {
      {"an empty plant", "PUT", "/sim/plant", {{"servers", Json::array()}}, 400, "A plant needs at least one server."},
      {"a unit twice", "PUT", "/sim/plant", {{"servers", {{{"id", "main"}, {"devices", {{{"unit", 17}}, {{"unit", 17}}}}}}}}, 400,
       "Server 'main' has two devices with unit 17."},
      {"a generator's fault", "PUT", "/sim/plant",
       {{"servers", {{{"id", "main"}, {"devices", {{{"unit", 1}, {"generators", {bad_generator}}}}}}}}}, 400,
       "Server 'main', unit 1, holding 10: 'periodMs' must be a number above 0, not -5."},
      {"start an unknown server", "POST", "/sim/plant/start", {{"server", "nope"}}, 404,
       "There is no server 'nope' in the plant."},
      {"stop an unknown server", "POST", "/sim/plant/stop", {{"server", "nope"}}, 404,
       "There is no server 'nope' in the plant."},
      {"state of an unknown server", "GET", "/sim/plant/state?server=nope", {}, 404, "There is no server 'nope' in the plant."},
      {"write a unit out of range", "POST", "/sim/plant/write", {{"unit", 248}, {"address", 0}, {"values", {1}}}, 400,
       "The slave ID must be between 1 and 247."},
      {"write a unit that is not there", "POST", "/sim/plant/write", {{"server", "line2"}, {"unit", 9}, {"address", 0}, {"values", {1}}},
       404, "Server has no unit 9."},
      {"write nothing", "POST", "/sim/plant/write", {{"server", "line2"}, {"address", 0}, {"values", Json::array()}}, 400,
       "Nothing to write."},
      {"write an unknown table", "POST", "/sim/plant/write", {{"table", "registers"}, {"address", 0}, {"values", {1}}}, 400,
       "Unknown table 'registers'."},
      {"write past the end", "POST", "/sim/plant/write", {{"address", 999}, {"values", {1, 2}}}, 400,
       "That is past the end of the table (1000 addresses)."},
      {"data with a bad start", "GET", "/sim/plant/data?start=abc", {}, 400, "start and count must be numbers."},
      {"data of a bad unit", "GET", "/sim/plant/data?unit=x", {}, 400, "The slave ID must be a whole number."},
      {"data of an unknown server", "GET", "/sim/plant/data?server=nope", {}, 404, "There is no server 'nope' in the plant."},
      {"remove no server", "DELETE", "/sim/plant/server", {}, 400, "Say which server to remove: ?id=<server id>."},
      {"remove the first server", "DELETE", "/sim/plant/server?id=main", {}, 400,
       "The first server stays: the simulator's own routes act on it."},
      {"remove an unknown server", "DELETE", "/sim/plant/server?id=nope", {}, 404, "There is no server 'nope' in the plant."},
      {"a server's bad unit", "POST", "/sim/plant/server", {{"id", "line3"}, {"devices", {{{"unit", 0}}}}}, 400,
       "Server 'line3', unit 0: the slave ID must be between 1 and 247."},
      {"a device without a unit", "POST", "/sim/plant/device", {{"server", "line2"}, {"name", "x"}}, 400, "The slave ID is missing."},
      {"a device's bad generator", "POST", "/sim/plant/device", {{"server", "line2"}, {"unit", 3}, {"generators", {bad_generator}}},
       400, "Unit 3, holding 10: 'periodMs' must be a number above 0, not -5."},
      {"remove the last device", "DELETE", "/sim/plant/device?server=line2&unit=3", {}, 400, "A server keeps at least one device."},
      {"remove no device", "DELETE", "/sim/plant/device?server=line2", {}, 400, "The slave ID is missing."},
      {"remove a device that is not there", "DELETE", "/sim/plant/device?server=line2&unit=4", {}, 404, "Server has no unit 4."},
      {"restart in an unknown table", "POST", "/sim/plant/generators/restart", {{"table", "x"}, {"address", 0}}, 400,
       "Unknown table 'x'."},
      {"restart without an address", "POST", "/sim/plant/generators/restart", {{"table", "holding"}}, 400, "Address is missing."},
      {"preview nothing", "POST", "/sim/plant/preview", {{"unit", 1}}, 400,
       "generator is missing: send the generator to preview as an object."},
      {"preview a bad generator", "POST", "/sim/plant/preview", {{"generator", bad_generator}}, 400,
       "'periodMs' must be a number above 0, not -5."},
      {"preview no time", "POST", "/sim/plant/preview", {{"generator", constant}, {"seconds", 0}}, 400,
       "seconds must be a number above 0 and at most 86400 (a day)."},
      {"preview one point", "POST", "/sim/plant/preview", {{"generator", constant}, {"points", 1}}, 400,
       "points must be between 2 and 10000."},
      {"export an unknown table", "GET", "/sim/plant/table?table=registers", {}, 400, "Unknown table 'registers'."},
  };
  const std::string before = call("GET", "/sim/plant").text;
  for (const Case& c : cases) {
    const Reply reply = call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.text;
    EXPECT_EQ(reply.body["ok"], false) << c.name;
    EXPECT_EQ(reply.body["error"], c.error) << c.name;
    EXPECT_EQ(call("GET", "/sim/plant").text, before) << c.name << " changed the plant";
  }
}

// With a second server and a second device in the plant, the simulator's own routes go on
// acting on the first server's first device - as a master on that server sees it.
TEST_F(PlantRoutes, TheSimulatorsRoutesActOnTheFirstServersFirstDevice) {
  const Json plant = two_servers();
  ASSERT_EQ(call("PUT", "/sim/plant", plant).status, 200);
  const int main_port = plant["servers"][0]["tcpPort"];

  ASSERT_EQ(call("POST", "/sim/write", {{"address", 0}, {"values", {11, 12}}}).status, 200);
  ASSERT_EQ(call("POST", "/sim/plant/write", {{"server", "main"}, {"unit", 2}, {"address", 0}, {"values", {21}}}).status, 200);
  ASSERT_EQ(call("POST", "/sim/plant/write", {{"server", "line2"}, {"unit", 3}, {"address", 0}, {"values", {31}}}).status, 200);

  EXPECT_EQ(call("GET", "/sim/data?count=2").body["values"], Json::array({11, 12}));
  EXPECT_EQ(call("GET", "/sim/plant/data?count=2").body["values"], Json::array({11, 12})) << "no server, no unit: the first";
  EXPECT_EQ(call("GET", "/sim/plant/data?server=main&unit=2&count=1").body["values"], Json::array({21}));
  EXPECT_EQ(call("GET", "/sim/plant/data?server=line2&count=1").body["values"], Json::array({31})) << "line2's first unit";
  EXPECT_EQ(call("GET", "/sim/plant/data?server=line2&unit=3&count=1").body["size"], 1000);

  // /sim/start starts the first server alone, and /state tells both apart.
  const Reply started = call("POST", "/sim/start", Json::object());
  ASSERT_EQ(started.status, 200) << started.text;
  const Json state = call("GET", "/state").body;
  EXPECT_EQ(state["sim"]["status"], "running");
  ASSERT_EQ(state["plant"].size(), 2U);
  EXPECT_EQ(state["plant"][0]["id"], "main");
  EXPECT_EQ(state["plant"][0]["status"], "running");
  EXPECT_EQ(state["plant"][1]["id"], "line2");
  EXPECT_EQ(state["plant"][1]["status"], "stopped");
  for (const char* key : {"id", "status", "label", "requests"}) EXPECT_TRUE(state["plant"][1].contains(key)) << key;

  // The simulator's counters outlive a new plant: two more requests, whatever came before.
  const std::int64_t before = state["plant"][0]["requests"];
  EXPECT_EQ(master_reads(main_port, 1, 0, 2), values({11, 12}));
  EXPECT_EQ(master_reads(main_port, 2, 0, 1), values({21}));
  EXPECT_TRUE(testing::eventually([&] { return call("GET", "/state").body["plant"][0]["requests"] == before + 2; }))
      << call("GET", "/state").body["plant"].dump();
  EXPECT_EQ(call("GET", "/sim/state").body["stats"]["requests"], before + 2);

  // /sim/stop stops the first server; /sim/clear clears its first device alone.
  ASSERT_EQ(call("POST", "/sim/stop").status, 200);
  EXPECT_EQ(call("GET", "/state").body["plant"][0]["status"], "stopped");
  ASSERT_EQ(call("POST", "/sim/clear").status, 200);
  EXPECT_EQ(call("GET", "/sim/plant/data?unit=1&count=1").body["values"], Json::array({0}));
  EXPECT_EQ(call("GET", "/sim/plant/data?unit=2&count=1").body["values"], Json::array({21}));
  EXPECT_EQ(call("GET", "/sim/plant/data?server=line2&count=1").body["values"], Json::array({31}));
}

// Starting every server: those that can run, run; the one whose port is taken says why, in
// its entry and in the reply. One server alone fails as the simulator's start does.
TEST_F(PlantRoutes, StartAndStopEveryServerOrOne) {
  testing::LoopbackPeer holder([](int) {});  // holds line2's port
  Json plant = two_servers();
  plant["servers"][1]["tcpPort"] = holder.port();
  ASSERT_EQ(call("PUT", "/sim/plant", plant).status, 200);
  const std::string taken = "Port " + std::to_string(holder.port()) + " is already in use on this PC.";
  const std::string hint = "Another program is listening there. Pick another port.";

  const Reply all = call("POST", "/sim/plant/start");
  ASSERT_EQ(all.status, 200) << all.text;
  EXPECT_EQ(all.body["ok"], false);
  EXPECT_EQ(all.body["error"], "Server 'line2' did not start: " + taken);
  EXPECT_EQ(all.body["hint"], hint);
  ASSERT_EQ(all.body["servers"].size(), 2U);
  EXPECT_EQ(all.body["servers"][0], Json({{"id", "main"}, {"status", "running"}, {"error", ""}, {"hint", ""}}));
  EXPECT_EQ(all.body["servers"][1], Json({{"id", "line2"}, {"status", "failed"}, {"error", taken}, {"hint", hint}}));
  EXPECT_EQ(call("GET", "/state").body["plant"][1]["status"], "failed");

  const Reply one = call("POST", "/sim/plant/start", {{"server", "line2"}});
  EXPECT_EQ(one.status, 409);
  EXPECT_EQ(one.body["error"], taken);
  EXPECT_EQ(one.body["hint"], hint);

  // Moved to a free port, line2 starts alone and serves what was written to it; as a gateway
  // it answers a unit it does not have with exception 0x0B.
  const int free = testing::free_port();
  ASSERT_EQ(call("POST", "/sim/plant/server", {{"id", "line2"}, {"tcpPort", free}, {"gateway", true}}).status, 200);
  ASSERT_EQ(call("POST", "/sim/plant/write", {{"server", "line2"}, {"address", 5}, {"values", {55}}}).status, 200);
  const Reply started = call("POST", "/sim/plant/start", {{"server", "line2"}});
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body, Json({{"ok", true}, {"servers", {{{"id", "line2"}, {"status", "running"}, {"error", ""}, {"hint", ""}}}}}));
  EXPECT_EQ(master_reads(free, 3, 5, 1), values({55}));
  EXPECT_EQ(master_reads(free, 1, 5, 1).error, EMBXGTAR) << "unit 1 lives on the other server";

  const Reply all_again = call("POST", "/sim/plant/start");
  EXPECT_EQ(all_again.body["ok"], true) << all_again.text;
  EXPECT_FALSE(all_again.body.contains("error"));

  const Reply stopped = call("POST", "/sim/plant/stop");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body["ok"], true);
  for (const Json& server : stopped.body["servers"]) EXPECT_EQ(server["status"], "stopped") << server.dump();
  // Held: a range-for over a member of a temporary reply would walk freed memory.
  const Reply state = call("GET", "/state");
  for (const Json& server : state.body["plant"]) EXPECT_EQ(server["status"], "stopped") << server.dump();
  EXPECT_EQ(call("POST", "/sim/plant/stop", {{"server", "line2"}}).status, 200) << "stopping a stopped server is allowed";
}

// The page's poll: every server in brief and the one asked for in full, with its id and log.
TEST_F(PlantRoutes, StateOfThePlantAndOfOneServer) {
  put_two_servers();
  simulator().log().add("info", "a line on the first server");
  const Reply first = call("GET", "/sim/plant/state");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body["servers"].size(), 2U);
  EXPECT_EQ(first.body["servers"][1]["id"], "line2");
  EXPECT_EQ(first.body["servers"][1]["devices"][0]["unit"], 3);
  EXPECT_EQ(first.body["servers"][1]["devices"][0]["name"], "Pump 3");
  EXPECT_EQ(first.body["server"]["id"], "main");
  EXPECT_FALSE(first.body["server"]["log"].empty());
  const std::int64_t newest = first.body["server"]["logSeq"];
  EXPECT_TRUE(call("GET", "/sim/plant/state?log=" + std::to_string(newest)).body["server"]["log"].empty());

  const Reply second = call("GET", "/sim/plant/state?server=line2");
  EXPECT_EQ(second.body["server"]["id"], "line2");
  EXPECT_EQ(second.body["server"]["status"], "stopped");
  EXPECT_EQ(second.body["server"]["settings"]["tcpPort"], call("GET", "/sim/plant").body["servers"][1]["tcpPort"]);
}

// Servers and devices are added, changed key by key, and removed.
TEST_F(PlantRoutes, ServersAndDevicesChangeKeyByKey) {
  const int port = testing::free_port();
  const Reply added = call("POST", "/sim/plant/server", {{"id", "line3"}, {"mode", "rtu-tcp"}, {"tcpPort", port},
                                                           {"faults", {{"delayMs", 30}, {"exceptionCode", 5}}}});
  ASSERT_EQ(added.status, 200) << added.text;
  ASSERT_EQ(added.body["plant"].size(), 2U);
  EXPECT_EQ(added.body["plant"][1]["id"], "line3");
  Json line3 = call("GET", "/sim/plant").body["servers"][1];
  ASSERT_EQ(line3["devices"].size(), 1U) << "a server without devices gets one";
  EXPECT_EQ(line3["devices"][0]["unit"], 1);

  // Only the keys sent change: the mode, port and other faults stay.
  ASSERT_EQ(call("POST", "/sim/plant/server", {{"id", "line3"}, {"maxClients", 3}, {"faults", {{"delayMs", 40}}}}).status, 200);
  line3 = call("GET", "/sim/plant").body["servers"][1];
  EXPECT_EQ(line3["mode"], "rtu-tcp");
  EXPECT_EQ(line3["tcpPort"], port);
  EXPECT_EQ(line3["maxClients"], 3);
  EXPECT_EQ(line3["faults"]["delayMs"], 40);
  EXPECT_EQ(line3["faults"]["exceptionCode"], 5);

  const Json ramp = {{"kind", "ramp"}, {"table", "holding"}, {"address", 100}, {"from", 0}, {"to", 10}, {"periodMs", 1000}};
  const Reply device = call("POST", "/sim/plant/device",
                            {{"server", "line3"}, {"unit", 7}, {"name", "Tank"}, {"size", 200}, {"generators", {ramp}},
                             {"faults", {{"delayMs", 9}}}, {"tables", {{"holding", {{0, {1, 2, 3}}}}}}});
  ASSERT_EQ(device.status, 200) << device.text;
  ASSERT_EQ(device.body["devices"].size(), 2U);
  EXPECT_EQ(device.body["devices"][1]["unit"], 7);
  EXPECT_EQ(device.body["devices"][1]["generators"][0]["kind"], "ramp");
  EXPECT_EQ(call("GET", "/sim/plant/data?server=line3&unit=7&count=3").body["values"], Json::array({1, 2, 3}));

  // A new name alone keeps the size, generators, faults and tables; a smaller size cuts the
  // tables, and tables sent replace them.
  ASSERT_EQ(call("POST", "/sim/plant/device", {{"server", "line3"}, {"unit", 7}, {"name", "Tank 2"}, {"on", false}}).status, 200);
  Json tank = call("GET", "/sim/plant").body["servers"][1]["devices"][1];
  EXPECT_EQ(tank["name"], "Tank 2");
  EXPECT_EQ(tank["on"], false);
  EXPECT_EQ(tank["size"], 200);
  EXPECT_EQ(tank["faults"]["delayMs"], 9);
  ASSERT_EQ(tank["generators"].size(), 1U);
  EXPECT_EQ(call("GET", "/sim/plant/data?server=line3&unit=7&count=3").body["values"], Json::array({1, 2, 3}));
  ASSERT_EQ(call("POST", "/sim/plant/device", {{"server", "line3"}, {"unit", 7}, {"generators", Json::array()}, {"size", 2}}).status, 200);
  const Json cut = call("GET", "/sim/plant/data?server=line3&unit=7&count=3").body;
  EXPECT_EQ(cut["values"], Json::array({1, 2}));
  EXPECT_EQ(cut["size"], 2);
  ASSERT_EQ(call("POST", "/sim/plant/device", {{"server", "line3"}, {"unit", 7}, {"tables", {{"holding", {{1, {9}}}}}}}).status, 200);
  EXPECT_EQ(call("GET", "/sim/plant/data?server=line3&unit=7&count=2").body["values"], Json::array({0, 9}));

  const Reply removed = call("DELETE", "/sim/plant/device?server=line3&unit=1");
  ASSERT_EQ(removed.status, 200) << removed.text;
  ASSERT_EQ(removed.body["devices"].size(), 1U);
  EXPECT_EQ(removed.body["devices"][0]["unit"], 7);
  const Reply gone = call("DELETE", "/sim/plant/server?id=line3");
  ASSERT_EQ(gone.status, 200) << gone.text;
  EXPECT_EQ(gone.body["plant"].size(), 1U);
  EXPECT_EQ(call("GET", "/sim/plant/state?server=line3").status, 404);
}

// A table goes out as CSV (a mapped float as one row in its format) and back in unchanged;
// a file with faults lists each one by line and changes nothing.
TEST_F(PlantRoutes, TableCsvGoesOutAndBackAndFaultsAreListed) {
  const Reply map = call("POST", "/maps/plant-csv-test/import",
                         {{"csv", "name,table,address,format,order\nflow,holding,2,f32,CDAB\ncount,holding,6,u32,\n"}});
  ASSERT_EQ(map.status, 200) << map.text;
  put_two_servers();
  ASSERT_EQ(call("POST", "/sim/plant/device", {{"server", "line2"}, {"unit", 3}, {"map", "plant-csv-test"}, {"size", 10}}).status, 200);
  // 12.5 as f32 is 0x4148 0x0000, word-swapped by CDAB.
  ASSERT_EQ(call("POST", "/sim/plant/write", {{"server", "line2"}, {"unit", 3}, {"address", 0}, {"values", {7, 0, 0, 0x4148, 0, 0, 0, 70000 - 65536}}}).status, 200);
  ASSERT_EQ(call("POST", "/sim/plant/write", {{"server", "line2"}, {"unit", 3}, {"address", 6}, {"values", {1}}}).status, 200);

  const Reply exported = call("GET", "/sim/plant/table?server=line2&unit=3&table=holding");
  ASSERT_EQ(exported.status, 200) << exported.text;
  EXPECT_EQ(exported.disposition, "attachment; filename=\"line2-unit3-holding.csv\"");
  EXPECT_EQ(exported.text,
            "address,value,format,order\r\n0,7,,\r\n1,0,,\r\n2,12.5,f32,CDAB\r\n4,0,,\r\n5,0,,\r\n6,70000,u32,\r\n"
            "8,0,,\r\n9,0,,\r\n")
      << exported.text;

  const Json before = call("GET", "/sim/plant/data?server=line2&unit=3&count=10").body["values"];
  ASSERT_EQ(call("POST", "/sim/plant/device", {{"server", "line2"}, {"unit", 3}, {"tables", Json::object()}}).status, 200);
  EXPECT_EQ(call("GET", "/sim/plant/data?server=line2&unit=3&count=10").body["values"], Json(std::vector<int>(10, 0)));
  const Reply imported = put_text("/sim/plant/table?server=line2&unit=3&table=holding", exported.text);
  ASSERT_EQ(imported.status, 200) << imported.text;
  EXPECT_EQ(imported.body, Json({{"ok", true}, {"count", 10}}));
  EXPECT_EQ(call("GET", "/sim/plant/data?server=line2&unit=3&count=10").body["values"], before);
  EXPECT_EQ(call("GET", "/sim/plant/table?server=line2&unit=3&table=holding").text, exported.text);

  // Without server and unit, the first server's first device; bits as 0 and 1.
  ASSERT_EQ(put_text("/sim/plant/table?table=coils", "address,value\n0,1\n2,on\n").status, 200);
  EXPECT_EQ(call("GET", "/sim/data?table=coils&count=3").body["values"], Json::array({1, 0, 1}));

  const std::string plant_before = call("GET", "/sim/plant").text;
  const Reply faulty = put_text("/sim/plant/table?server=line2&unit=3&table=holding",
                                "address,value\n0,1\n1,12.5x\n# a comment\n2,3\n2,4\n");
  EXPECT_EQ(faulty.status, 400) << faulty.text;
  EXPECT_EQ(faulty.body["hint"], "Nothing was changed: mend these and try again.");
  ASSERT_EQ(faulty.body["faults"].size(), 2U) << faulty.text;
  EXPECT_EQ(faulty.body["faults"][0]["line"], 3);
  EXPECT_EQ(faulty.body["faults"][0]["column"], "value");
  EXPECT_EQ(faulty.body["error"], faulty.body["faults"][0]["message"]);
  EXPECT_EQ(faulty.body["faults"][1]["line"], 6);
  EXPECT_EQ(faulty.body["total"], 2);
  EXPECT_EQ(call("GET", "/sim/plant").text, plant_before);

  const Reply past = put_text("/sim/plant/table?server=line2&unit=3&table=holding", "address,value\n10,1\n");
  EXPECT_EQ(past.status, 400) << past.text;
  EXPECT_EQ(call("GET", "/sim/plant").text, plant_before);
  EXPECT_EQ(put_text("/sim/plant/table?server=line2&unit=3&table=holding", "").status, 400);
  call("DELETE", "/maps/plant-csv-test");
}

// A preview shows what a generator would make without applying it; a write pauses a
// generator and a restart sets it going again.
TEST_F(PlantRoutes, GeneratorsPreviewAndRestart) {
  const Json ramp = {{"kind", "ramp"}, {"table", "holding"}, {"address", 4}, {"from", 0}, {"to", 100}, {"periodMs", 10000}};
  const Reply preview = call("POST", "/sim/plant/preview", {{"generator", ramp}, {"seconds", 4}, {"points", 5}});
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body, Json({{"points", {{0, 0}, {1, 10}, {2, 20}, {3, 30}, {4, 40}}}}));
  EXPECT_EQ(call("POST", "/sim/plant/preview", {{"generator", ramp}}).body["points"].size(), 120U) << "a minute in 120 points";
  EXPECT_TRUE(call("GET", "/sim/plant").body["servers"][0]["devices"][0]["generators"].empty()) << "a preview applies nothing";

  put_two_servers();
  ASSERT_EQ(call("POST", "/sim/plant/device", {{"server", "line2"}, {"unit", 3}, {"generators", {ramp}}}).status, 200);
  const auto paused = [&] {
    return call("GET", "/sim/plant/state").body["servers"][1]["devices"][0]["generators"][0]["paused"];
  };
  EXPECT_EQ(paused(), false);
  ASSERT_EQ(call("POST", "/sim/plant/write", {{"server", "line2"}, {"unit", 3}, {"address", 4}, {"values", {77}}}).status, 200);
  EXPECT_EQ(paused(), true);
  EXPECT_EQ(call("GET", "/sim/plant/data?server=line2&start=4&count=1").body["values"], Json::array({77}));

  const Reply wrong = call("POST", "/sim/plant/generators/restart", {{"server", "line2"}, {"table", "holding"}, {"address", 5}});
  EXPECT_EQ(wrong.status, 404) << wrong.text;
  EXPECT_EQ(paused(), true);
  const Reply restarted = call("POST", "/sim/plant/generators/restart", {{"server", "line2"}, {"table", "holding"}, {"address", 4}});
  ASSERT_EQ(restarted.status, 200) << restarted.text;
  EXPECT_EQ(restarted.body["devices"][0]["generators"][0]["paused"], false);
  ASSERT_EQ(call("POST", "/sim/plant/write", {{"server", "line2"}, {"address", 4}, {"values", {78}}}).status, 200);
  ASSERT_EQ(call("POST", "/sim/plant/generators/restart", {{"server", "line2"}, {"unit", 3}}).status, 200);
  EXPECT_EQ(paused(), false);
}

// The thread-checked build has no program to start.
#ifdef TOLVANE_PACKAGED_EXE

// The installed program in a folder of its own (its data folder beside it), started on a free
// port and asked through its routes.
class Program {
 public:
  Program() {
    std::filesystem::create_directories(exe().parent_path());
    std::filesystem::copy_file(TOLVANE_PACKAGED_EXE, exe());
    // A browser opener that opens nothing: in browser mode the program then waits for the end
    // as with a browser open, and goes out the same way as the window.
    const auto opener = dir_.write("tools/xdg-open", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }
  std::filesystem::path exe() const { return dir_.path() / "bin" / "tolvane"; }
  std::filesystem::path data() const { return dir_.path() / "bin" / "data"; }

  // Starts it (`mode` "--browser" or "--api-only") and waits until it answers.
  void start(const std::string& mode) {
    port_ = testing::free_port();
    process_ = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{exe().string(), mode, "--port", std::to_string(port_)},
        std::map<std::string, std::string>{{"PATH", (dir_.path() / "tools").string() + ":" + std::getenv("PATH")},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}});
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30);
    testing::eventually([&] { return static_cast<bool>(client_->Get("/api/modbus/sim/plant")); }, 30s);
  }
  // Asks it to end as Ctrl+C or a closed console would; its exit status.
  std::optional<int> end() {
    process_->send_signal(SIGTERM);
    return process_->wait_for_exit(30s);
  }
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    const std::string url = "/api/modbus" + path;
    const auto result = method == "GET"   ? client_->Get(url)
                        : method == "PUT" ? client_->Put(url, body.dump(), "application/json")
                                          : client_->Post(url, body.dump(), "application/json");
    return result ? std::pair{result->status, Json::parse(result->body, nullptr, false)} : std::pair{0, Json()};
  }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Subprocess> process_;
  std::unique_ptr<httplib::Client> client_;
};

// The program's end stops every server and saves what changed just before it, on every
// server; the next start has the whole plant back, stopped.
TEST(PlantKeptByTheProgram, EveryServerIsSavedAtTheEndAndBackStopped) {
  Program program;
  const int main_port = testing::free_port();
  const int line2_port = testing::free_port();
  const Json plant = {{"servers",
                       {{{"id", "main"}, {"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", main_port}, {"devices", {{{"unit", 1}}}}},
                        {{"id", "line2"},
                         {"mode", "tcp"},
                         {"listen", "127.0.0.1"},
                         {"tcpPort", line2_port},
                         {"devices", {{{"unit", 3}, {"name", "Pump 3"}}}}}}}};
  program.start("--browser");
  ASSERT_EQ(program.call("PUT", "/sim/plant", plant).first, 200);
  const auto [started, outcome] = program.call("POST", "/sim/plant/start");
  ASSERT_EQ(started, 200);
  ASSERT_EQ(outcome["ok"], true) << outcome.dump();
  // A master's write to the second server, just before the end.
  modbus_t* master = modbus_new_tcp("127.0.0.1", line2_port);
  modbus_set_slave(master, 3);
  ASSERT_EQ(modbus_connect(master), 0);
  const std::uint16_t words[2] = {42, 43};
  EXPECT_EQ(modbus_write_registers(master, 20, 2, words), 2) << modbus_strerror(errno);
  modbus_close(master);
  modbus_free(master);
  EXPECT_EQ(program.end(), 0);
  EXPECT_TRUE(std::filesystem::exists(program.data() / plant::PLANT_FILE));

  program.start("--api-only");
  const Json kept = program.call("GET", "/sim/plant").second;
  ASSERT_EQ(kept["servers"].size(), 2U) << kept.dump();
  EXPECT_EQ(kept["servers"][1]["id"], "line2");
  EXPECT_EQ(kept["servers"][1]["tcpPort"], line2_port);
  EXPECT_EQ(program.call("GET", "/sim/plant/data?server=line2&unit=3&start=20&count=2").second["values"], Json::array({42, 43}));
  for (const Json& server : program.call("GET", "/state").second["plant"]) EXPECT_EQ(server["status"], "stopped") << server.dump();
  program.end();
}

#endif  // TOLVANE_PACKAGED_EXE

}  // namespace
}  // namespace tolvane
