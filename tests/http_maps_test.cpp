// Register maps end to end: the real engine on a loopback port, maps imported, kept, exported
// and turned into blocks, those blocks polled on the demo line with their points' values
// checked against a decoding of the raw registers written here, and points written by name.
// The map store is the process's, on this test program's data folder: each test uses maps of
// its own names and leaves the bindings as it found them.

#include <gtest/gtest.h>
#include <httplib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "maps/demo_maps.hpp"
#include "maps/map_store.hpp"
#include "session.hpp"
#include "store.hpp"
#include "support/eventually.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using testing::eventually;
using testing::LoopbackApp;
using testing::TempDir;
namespace fs = std::filesystem;

// The energy meter's inputs as its maker documents them, written for this test alone: float32
// high word first from address 0, counters as u32.
constexpr const char* METER_CSV =
    "name;table;address;format;scale;decimals;unit;description;high\r\n"
    "voltage_l1;inputs;0;f32;;1;V;\"Voltage; L1\";\r\n"
    "voltage_l2;inputs;2;f32;;1;V;Voltage L2;100\r\n"
    "current_l1;inputs;6;f32;;2;A;Current L1;\r\n"
    "frequency;inputs;20;f32;;2;Hz;Frequency;\r\n"
    "energy;inputs;40;u32;0,001;3;kWh;\"Energy\nimported\";\r\n"
    "hours;inputs;42;u32;;;h;Hours run;\r\n";

// The temperature controller's settings: tenths of a degree, a mode and a status word.
constexpr const char* CONTROLLER_CSV =
    "name,table,address,format,scale,decimals,unit,access,low,high,enum,bits\n"
    "pv,holding,0,s16,0.1,1,°C,read,,,,\n"
    "setpoint,holding,1,s16,0.1,1,°C,read-write,0,150,,\n"
    "mode,holding,3,u16,,,,read-write,,,0=off;1=auto;2=manual,\n"
    "status,holding,7,u16,,,,read,,,,0=running;1=heating;2=high alarm;3=low alarm\n"
    "run,coils,0,bool,,,,read-write,,,0=stopped;1=running,\n";

// Joins two 16-bit register words into one 32-bit pattern, with the first word as the upper half,
// and reads that pattern as an IEEE float. It is the test's own decoding to hold the engine's
// values against. For example, high 0x4366 with low 0 gives 0x43660000, which is 230.0.
float f32_high_first(int high, int low) {
  return std::bit_cast<float>(static_cast<std::uint32_t>((high << 16) | low));
}

// Each test gets a fresh loopback app and client on a temporary web folder. The constructor saves
// the store's device bindings and clears the session. The destructor clears the session again,
// drops the test maps and puts the bindings back.
class MapRoutes : public ::testing::Test {
 protected:
  MapRoutes() {
    // The app serves this folder, so the page is written before the app is built.
    web_.write("web/index.html", "page");
    app_ = std::make_unique<LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    // The bindings are saved before any test replaces them, so the destructor can restore them
    // even after a test deletes a bound map.
    devices_ = maps::map_store().devices();
    // The session is process-wide, so a connection or blocks left by an earlier test would
    // otherwise show up in this one's state.
    reset();
  }
  ~MapRoutes() override {
    // Disconnecting and clearing the blocks comes first, so nothing is still polling a map's
    // blocks while the maps are removed.
    reset();
    // Every name any test here may create is removed, whether or not this test made it.
    for (const char* name : {"test-meter", "test-controller", "test-broken"}) maps::map_store().remove(name);
    maps::map_store().set_devices(devices_);
  }

  // Static because it touches only the process-wide session, not the fixture.
  static void reset() {
    session().disconnect();
    session().poller().set_blocks({});
  }

  // Prefixes every path with /api/modbus and picks the verb from the method string; anything
  // unrecognised is sent as POST. The body is sent only with PUT and POST. With no response at all
  // it returns status 0 and an empty body, so status assertions fail instead of the test crashing.
  std::pair<int, std::string> raw(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    const std::string url = "/api/modbus" + path;
    const std::string text = body.dump();
    const auto result = method == "GET"      ? client_->Get(url.c_str())
                        : method == "PUT"    ? client_->Put(url.c_str(), text, "application/json")
                        : method == "DELETE" ? client_->Delete(url.c_str())
                                             : client_->Post(url.c_str(), text, "application/json");
    if (!result) return {0, ""};
    return {result->status, result->body};
  }
  std::pair<int, Json> send(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    const auto [status, text] = raw(method, path, body);
    // Parses with exceptions off, so a body that is not JSON yields a discarded value rather than
    // throwing inside the test.
    return {status, Json::parse(text, nullptr, false)};
  }
  // The state reply is where polled blocks, their values and their decoded points appear.
  Json state() { return send("GET", "/state?logLimit=0").second; }

  std::vector<maps::BoundDevice> devices_;
  // Declared before app_, so it is destroyed after it: the folder outlives the app serving from
  // it.
  TempDir web_;
  std::unique_ptr<LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(MapRoutes, AnImportedMapIsListedExportedAndImportedAgainToTheSameBytes) {
  // The meter CSV has six data rows, hence six points.
  const auto [status, reply] = send("POST", "/maps/test-meter/import", {{"csv", METER_CSV}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply, (Json{{"ok", true}, {"points", 6}}));

  const Json listed = send("GET", "/maps").second;
  const auto entry = std::find_if(listed["maps"].begin(), listed["maps"].end(),
                                  [](const Json& m) { return m["name"] == "test-meter"; });
  ASSERT_NE(entry, listed["maps"].end());
  EXPECT_EQ((*entry)["points"], 6);

  const Json map = send("GET", "/maps/test-meter").second;
  EXPECT_EQ(map["name"], "test-meter");
  ASSERT_EQ(map["points"].size(), 6U);
  // The semicolon inside quotes is data, not a separator.
  EXPECT_EQ(map["points"][0]["description"], "Voltage; L1") << "a quoted separator";
  EXPECT_EQ(map["points"][4]["description"], "Energy\nimported") << "a line break inside quotes";
  EXPECT_EQ(map["points"][4]["scale"], 0.001) << "a decimal comma in a semicolon file";
  EXPECT_EQ(map["points"][4]["address"], 40);

  // Fetched directly rather than through send, because the body is CSV, not JSON.
  const auto exported = client_->Get("/api/modbus/maps/test-meter/export");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200);
  EXPECT_TRUE(exported->get_header_value("Content-Type").starts_with("text/csv"));
  // Importing the export and exporting again must change neither the map nor the bytes, so export
  // is a fixed point of import.
  ASSERT_EQ(send("POST", "/maps/test-meter/import", {{"csv", exported->body}}).first, 200);
  EXPECT_EQ(send("GET", "/maps/test-meter").second, map) << "the export reads back as the same map";
  EXPECT_EQ(client_->Get("/api/modbus/maps/test-meter/export")->body, exported->body) << "byte for byte";

  EXPECT_EQ(send("DELETE", "/maps/test-meter").first, 200);
  // After deletion the map is gone and the reply names it.
  const auto [gone, why] = send("GET", "/maps/test-meter");
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(why["error"], "There is no map named 'test-meter'.");
}

TEST_F(MapRoutes, AFaultyImportListsItsFaultsByLineAndChangesNothing) {
  ASSERT_EQ(send("POST", "/maps/test-controller/import", {{"csv", CONTROLLER_CSV}}).first, 200);
  // Kept as raw text so the refused imports below can be checked byte for byte.
  const std::string before = raw("GET", "/maps/test-controller").second;

  // Line 3 holds a line break inside quotes, so the bad format is on line 5 of the file.
  const std::string faulty =
      "name,table,address,format,description\n"
      "pv,holding,0,s16,ok\n"
      "sp,holding,1,s16,\"two\nlines\"\n"
      "mode,holding,3,float,bad format\n"
      "pv,holding,9,u16,second pv\n";
  const auto [status, reply] = send("POST", "/maps/test-controller/import", {{"csv", faulty}});
  ASSERT_EQ(status, 400) << reply.dump();
  ASSERT_EQ(reply["faults"].size(), 2U) << reply.dump();
  EXPECT_EQ(reply["faults"][0]["line"], 5);
  EXPECT_EQ(reply["faults"][0]["column"], "format");
  EXPECT_EQ(reply["faults"][1]["line"], 6);
  // The top-level error repeats the first fault's message.
  EXPECT_EQ(reply["error"], reply["faults"][0]["message"]);
  EXPECT_NE(reply["error"].get<std::string>().find("'float'"), std::string::npos);
  EXPECT_NE(reply["faults"][1]["message"].get<std::string>().find("line 2"), std::string::npos);
  EXPECT_EQ(raw("GET", "/maps/test-controller").second, before) << "nothing imported";

  // An unknown notation and a body whose key is not "csv" are each refused with a fixed message.
  const std::pair<Json, std::string> refused[] = {
      {{{"csv", CONTROLLER_CSV}, {"notation", "hex"}}, "notation must be one of 0-based, 1-based, register."},
      {{{"text", CONTROLLER_CSV}}, "No CSV in the request."},
  };
  for (const auto& [body, message] : refused) {
    const auto [code, answer] = send("POST", "/maps/test-controller/import", body);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(answer["error"], message);
  }
  // The encoded space puts a character in the name that the naming rule does not allow.
  EXPECT_EQ(send("POST", "/maps/bad%20name/import", {{"csv", CONTROLLER_CSV}}).second["error"],
            "A map's name is 1 to 64 letters, digits, '_', '.' or '-'.");
  // None of the refused requests touched the map already kept.
  EXPECT_EQ(raw("GET", "/maps/test-controller").second, before);
}

TEST_F(MapRoutes, AMapPolledOnTheDemoLineGivesNamedScaledValues) {
  ASSERT_EQ(send("POST", "/maps/test-meter/import", {{"csv", METER_CSV}}).first, 200);
  // The blocks are built for slave 1 and polled every 100 ms.
  const auto [status, made] = send("POST", "/maps/test-meter/blocks", {{"slave", 1}, {"intervalMs", 100}});
  ASSERT_EQ(status, 200) << made.dump();
  // 0-3 and 6-7 are one gap of two registers apart, 20-21 twelve further: two blocks, then the
  // counters at 40 on their own.
  ASSERT_EQ(made["blocks"].size(), 3U) << made.dump();
  // Ids read map@slave, then table and first-to-last register; input registers are read with
  // function 4. Block 0 spans voltage_l1 (0-1), voltage_l2 (2-3) and current_l1 (6-7). Block 1
  // starts at frequency's 20, and block 2 covers energy and hours at 40-43.
  EXPECT_EQ(made["blocks"][0]["id"], "test-meter@1 inputs 0-7");
  EXPECT_EQ(made["blocks"][0]["function"], 4);
  EXPECT_EQ(made["blocks"][1]["address"], 20);
  EXPECT_EQ(made["blocks"][2]["quantity"], 4);
  EXPECT_EQ(made["blocks"][2]["points"].size(), 2U);

  // Blocks are installed before connecting to the demo line and starting the poller.
  ASSERT_EQ(send("PUT", "/blocks", {{"blocks", made["blocks"]}}).first, 200);
  ASSERT_EQ(send("POST", "/connect", {{"mode", "demo"}}).first, 200);
  ASSERT_EQ(send("POST", "/polling", {{"running", true}}).first, 200);
  Json blocks;
  // Waits until every built block has been polled at least once, which shows as a non-null points
  // object.
  ASSERT_TRUE(eventually([&] {
    blocks = state()["blocks"];
    for (const Json& block : made["blocks"]) {
      if (!blocks.contains(block["id"]) || blocks[block["id"].get<std::string>()]["points"].is_null()) return false;
    }
    return true;
  }));

  const Json& first = blocks["test-meter@1 inputs 0-7"];
  const std::vector<int> values = first["values"].get<std::vector<int>>();
  const Json& points = first["points"];
  // The registers are decoded here, independently of the engine, and the demo line's voltage is
  // expected between 220 and 240.
  const float volts = f32_high_first(values[0], values[1]);
  EXPECT_NEAR(points["voltage_l1"]["value"].get<double>(), volts, 0.051) << "to one decimal";
  EXPECT_GT(volts, 220.0F);
  EXPECT_LT(volts, 240.0F);
  const std::string text = points["voltage_l1"]["text"];
  // One decimal on a value between 220 and 240 gives five characters, as in "230.4".
  ASSERT_EQ(text.size(), 5U) << "one decimal: " << text;
  EXPECT_NEAR(std::stod(text), volts, 0.051);
  EXPECT_FALSE(points["voltage_l1"].contains("outside"));
  // Only voltage_l2 has a high limit, 100, which any demo voltage exceeds. voltage_l1 has none, so
  // it carries no outside key.
  EXPECT_EQ(points["voltage_l2"]["outside"], "high") << "above its limit of 100 V";
  EXPECT_EQ(points["voltage_l2"]["limit"], 100);
  // current_l1 is shown to two decimals, so the tolerance is just over half of 0.01.
  EXPECT_NEAR(points["current_l1"]["value"].get<double>(), f32_high_first(values[6], values[7]), 0.0051);

  const Json& counters = blocks["test-meter@1 inputs 40-43"];
  const std::vector<int> raw_counters = counters["values"].get<std::vector<int>>();
  // The u32 counter is high word first. For example, words 0x0001 and 0x86A0 give 100000, which
  // scales by 0.001 to 100.0 kWh.
  const double watt_hours = static_cast<double>((static_cast<std::uint32_t>(raw_counters[0]) << 16) | raw_counters[1]);
  EXPECT_NEAR(counters["points"]["energy"]["value"].get<double>(), watt_hours * 0.001, 1e-9);
  // hours has no scale, so its value is the raw 32-bit count.
  EXPECT_EQ(counters["points"]["hours"]["value"], (raw_counters[2] << 16) | raw_counters[3]);
}

TEST_F(MapRoutes, PointsAreWrittenByValueAndByTheNameOfTheirValue) {
  ASSERT_EQ(send("POST", "/maps/test-controller/import", {{"csv", CONTROLLER_CSV}}).first, 200);
  // The controller map is bound to slave 2 here, and each write names that slave.
  const Json made = send("POST", "/maps/test-controller/blocks", {{"slave", 2}, {"intervalMs", 100}}).second;
  ASSERT_EQ(send("PUT", "/blocks", {{"blocks", made["blocks"]}}).first, 200);
  ASSERT_EQ(send("POST", "/connect", {{"mode", "demo"}}).first, 200);

  const auto write = [&](const char* point, const Json& value) {
    return send("POST", "/maps/test-controller/write", {{"slave", 2}, {"point", point}, {"value", value}});
  };
  // setpoint has scale 0.1, so 72.5 is written as 725. mode is written by its enumeration name,
  // "manual", which stands for 2.
  ASSERT_EQ(write("setpoint", 72.5).second["ok"], true);
  ASSERT_EQ(write("mode", "manual").second["ok"], true);
  // Registers 1 to 3 are read back. Register 2 has no point, so its value is taken from the reply
  // itself and not checked.
  const Json read = send("POST", "/read", {{"slave", 2}, {"function", 3}, {"address", 1}, {"quantity", 3}}).second;
  EXPECT_EQ(read["values"], Json::array({725, read["values"][1], 2})) << "72.5 in tenths, manual is 2";

  // Polling starts only after the writes. The wait ends once the block shows mode at 2.
  ASSERT_EQ(send("POST", "/polling", {{"running", true}}).first, 200);
  const std::string id = "test-controller@2 holding 0-7";
  Json points;
  ASSERT_TRUE(eventually([&] {
    points = state()["blocks"][id]["points"];
    return points.is_object() && points["mode"]["value"] == 2;
  }));
  // The decoded point carries its enumeration name, the one-decimal text, and a bitsSet list for
  // status, which is the point with a bits column.
  EXPECT_EQ(points["mode"]["name"], "manual");
  EXPECT_EQ(points["setpoint"]["text"], "72.5");
  EXPECT_TRUE(points["status"]["bitsSet"].is_array());

  // pv is read only, "nothing" is not in the map, and a null value gives nothing to write.
  const std::pair<std::pair<const char*, Json>, std::string> refused[] = {
      {{"pv", 20}, "The point 'pv' is read only."},
      {{"nothing", 1}, "The map 'test-controller' has no point named 'nothing'."},
      {{"mode", nullptr}, "Nothing to write."},
  };
  for (const auto& [what, message] : refused) {
    const auto [status, reply] = write(what.first, what.second);
    EXPECT_EQ(status, 400) << what.first;
    EXPECT_EQ(reply["error"], message);
  }
  // A name missing from mode's enumeration is refused too, whatever the wording of the error.
  const auto [status, reply] = write("mode", "sideways");
  EXPECT_EQ(status, 400) << "a name the enumeration lacks: " << reply.dump();
}

TEST_F(MapRoutes, BlocksWithFaultyPointsAreRefusedWhole) {
  // The block "kept" is installed first, so the refusals below can be seen to leave it in place.
  ASSERT_EQ(send("PUT", "/blocks", {{"blocks", Json::array({{{"id", "kept"}, {"slave", 1}, {"function", 4},
                                                               {"address", 0}, {"quantity", 2}}})}})
                .first,
            200);
  const Json point = {{"name", "volts"}, {"table", "inputs"}, {"address", 0}, {"format", "f32"}};
  Json twice = point;
  twice["name"] = "again";
  // The first case puts two points on register 0, and the second gives an unknown format. The
  // third passes a string where a list of points is expected.
  const Json cases[] = {
      Json::array({point, twice}),                                   // two points on one register
      Json::array({{{"name", "x"}, {"table", "inputs"}, {"address", 0}, {"format", "float"}}}),
      "volts",
  };
  for (const Json& points : cases) {
    const auto [status, reply] = send("PUT", "/blocks", {{"blocks", Json::array({{{"id", "b"}, {"slave", 1}, {"function", 4},
                                                                                  {"address", 0}, {"quantity", 2},
                                                                                  {"points", points}}})}});
    EXPECT_EQ(status, 400) << points.dump();
    // Each error names the block it refused.
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Block 'b'")) << reply.dump();
  }
  // The poller is checked directly: it still holds only the block from before.
  const auto blocks = session().poller().blocks();
  ASSERT_EQ(blocks.size(), 1U);
  EXPECT_EQ(blocks[0].id, "kept");
}

TEST_F(MapRoutes, DevicesBindKeptMapsToOneSlaveEach) {
  ASSERT_EQ(send("POST", "/maps/test-meter/import", {{"csv", METER_CSV}}).first, 200);
  // Binds test-meter to slave 7. The reply echoes the bindings, and the store resolves slave 7 to
  // that map.
  const Json bound = {{"devices", Json::array({{{"map", "test-meter"}, {"slave", 7}}})}};
  const auto [status, reply] = send("PUT", "/devices", bound);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, bound);
  EXPECT_EQ(send("GET", "/devices").second, bound);
  ASSERT_NE(maps::map_store().map_of_slave(7), nullptr);
  EXPECT_EQ(maps::map_store().map_of_slave(7)->name, "test-meter");

  // Slave 0 is refused, slave 3 bound twice is refused, and so is a binding to a map that does not
  // exist.
  const std::pair<Json, std::string> refused[] = {
      {Json::array({{{"map", "test-meter"}, {"slave", 0}}}), "A device's slave ID is 1 to 247; 0 is not."},
      {Json::array({{{"map", "test-meter"}, {"slave", 3}}, {{"map", "test-meter"}, {"slave", 3}}}),
       "Slave 3 is bound to two maps; a slave takes one."},
      {Json::array({{{"map", "no-such-map"}, {"slave", 3}}}), "There is no map named 'no-such-map'."},
  };
  for (const auto& [devices, message] : refused) {
    const auto [code, answer] = send("PUT", "/devices", {{"devices", devices}});
    EXPECT_EQ(code, 400);
    EXPECT_EQ(answer["error"], message);
  }
  // A refused PUT leaves the earlier bindings as they were.
  EXPECT_EQ(send("GET", "/devices").second, bound) << "nothing changed";

  // Deleting the map also drops the one binding that used it, which leaves the list empty.
  EXPECT_EQ(send("DELETE", "/maps/test-meter").first, 200);
  EXPECT_EQ(send("GET", "/devices").second, (Json{{"devices", Json::array()}})) << "a map's devices go with it";
}

TEST(MapStore, MapsAndDevicesAreThereAgainAtTheNextStart) {
  TempDir folder;
  {
    // A store on an empty folder starts with one map and one binding for each demo device.
    maps::MapStore first_start(folder.path());
    EXPECT_EQ(first_start.summary()["maps"].size(), maps::demo_devices().size()) << "the demo instruments' maps";
    EXPECT_EQ(first_start.devices().size(), maps::demo_devices().size());
    maps::DeviceMap map{"pump", {}};
    maps::Point flow;
    flow.name = "flow";
    flow.table = maps::Table::inputs;
    flow.format = "f32";
    flow.unit = "m³/h";
    map.points.push_back(flow);
    // The pump map is put, and the bindings are replaced by pump on slave 9 alone, so the demo
    // bindings are gone at the next start.
    first_start.put(map);
    first_start.set_devices({{"pump", 9}});
  }
  // The first store's scope has closed, so this second store reads what the first one saved.
  maps::MapStore again(folder.path());
  ASSERT_NE(again.find("pump"), nullptr);
  // The non-ASCII unit survives the save and the reload.
  EXPECT_EQ(again.find("pump")->points.at(0).unit, "m³/h");
  ASSERT_EQ(again.devices().size(), 1U);
  EXPECT_EQ(again.map_of_slave(9)->name, "pump");
}

TEST(MapStore, ADamagedFileIsSetAsideAndTheStoreStartsAfresh) {
  TempDir folder;
  // The damaged files are cut-off JSON, a point name containing a space, and a few raw bytes.
  const std::string damaged[] = {"{\"maps\": [", "{\"maps\": [{\"name\": \"x\", \"points\": [{\"name\": \"a b\"}]}], \"devices\": []}",
                                 "\xff\xfe"};
  // Each case rewrites the maps file, since the store before it moved that file aside.
  for (const std::string& text : damaged) {
    {
      // The stream lives in its own scope, so the file is closed before the store reads it.
      std::ofstream out(folder.path() / maps::MAPS_FILE, std::ios::binary);
      out << text;
    }
    maps::MapStore store(folder.path());
    // A damaged file leaves the store with only the demo maps.
    EXPECT_EQ(store.summary()["maps"].size(), maps::demo_devices().size()) << text;
    std::ifstream aside(folder.path() / maps::DAMAGED_MAPS_FILE, std::ios::binary);
    // The set-aside file holds exactly the damaged bytes.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), text) << "kept for the user to rescue";
    EXPECT_FALSE(fs::exists(folder.path() / maps::MAPS_FILE)) << "nothing written until a change";
  }
}

}  // namespace
}  // namespace tolvane
