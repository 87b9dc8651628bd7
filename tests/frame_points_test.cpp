// The points a decoded frame reads or writes, and the values it carries for them.

#include "maps/frame_points.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/crc.hpp"
#include "protocol/decoder.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::maps {
namespace {

// Points in bit tables (holds_bits) always get format "bool", whatever format was passed.
Point point(std::string name, Table table, std::int64_t address, std::string format = "u16") {
  Point p;
  p.name = std::move(name);
  p.table = table;
  p.address = address;
  p.format = holds_bits(table) ? "bool" : std::move(format);
  return p;
}

// A pump: its coils, a door switch, a setpoint in tenths, a mode by name, a flow and a
// counter over two registers each, and a voltage among the inputs.
DeviceMap pump() {
  // spare (coil 5) goes in first, yet the expected lines list it after pump_run and valve_open, so
  // points come out in address order, not map order. flow spans holding 2 and 3, and total spans
  // 10 and 11.
  DeviceMap map{"pump", {}};
  map.points.push_back(point("spare", Table::coils, 5));
  map.points.push_back(point("pump_run", Table::coils, 0));
  map.points.push_back(point("valve_open", Table::coils, 1));
  map.points.push_back(point("door", Table::discrete, 3));
  Point setpoint = point("setpoint", Table::holding, 0, "s16");
  setpoint.scale = 0.1;
  setpoint.decimals = 1;
  setpoint.unit = "°C";
  map.points.push_back(setpoint);
  Point mode = point("mode", Table::holding, 1);
  mode.value_names = {{0, "off"}, {1, "auto"}};
  map.points.push_back(mode);
  Point flow = point("flow", Table::holding, 2, "f32");
  flow.unit = "m³/h";
  map.points.push_back(flow);
  map.points.push_back(point("total", Table::holding, 10, "u32"));
  Point voltage = point("voltage", Table::inputs, 0, "f32");
  voltage.unit = "V";
  map.points.push_back(voltage);
  return map;
}

// The touched points as one line: "name=text valueName" where there is a value, "(partly)"
// where the frame covers a point in part.
std::string line_of(const Json& points) {
  std::string line;
  for (const Json& p : points) {
    if (!line.empty()) line += ", ";
    line += p["name"].get<std::string>();
    // A point the frame covers only in part gets " (partly)" and, in the cases here, no value.
    if (p.value("partly", false)) line += " (partly)";
    if (p.contains("text")) line += "=" + p["text"].get<std::string>();
    if (p.contains("valueName")) line += " " + p["valueName"].get<std::string>();
  }
  return line;
}

TEST(FramePoints, NamesWhatEachFrameReadsOrWritesWithTheValuesItCarries) {
  struct Case {
    std::string_view name;
    Bytes frame;  // RTU without its CRC, or a whole Modbus TCP frame
    AnsweredRequest request;
    std::string points;
    bool tcp = false;
  };
  // Worked values: raw 0x00D7 = 215 times scale 0.1 is setpoint 21.5, and registers 0x4148 0x0000
  // form the float 12.5. In coil byte 0b0010'0010, bits 0, 1 and 5 are pump_run 0, valve_open 1
  // and spare 1. A reply names points only when its request's address is given, and the request's
  // quantity, when given, cuts the coil padding. A coil write of 0xFF00 is 1, 0x0000 is 0, and
  // anything else carries no value.
  const std::vector<Case> cases = {
      {"read request", {1, 3, 0, 0, 0, 3}, {}, "setpoint, mode, flow (partly)"},
      {"read request past every point", {1, 3, 0, 20, 0, 5}, {}, ""},
      {"read reply with its request's address", {1, 3, 6, 0x00, 0xD7, 0x00, 0x01, 0x41, 0x48}, {0, {}},
       "setpoint=21.5, mode=1 auto, flow (partly)"},
      {"read reply from a later address", {1, 3, 4, 0x41, 0x48, 0, 0}, {2, {}}, "flow=12.5"},
      {"read reply alone", {1, 3, 4, 0x41, 0x48, 0, 0}, {}, ""},
      {"coil reply cut to the request's quantity", {1, 1, 1, 0b0010'0010}, {0, 2}, "pump_run=0, valve_open=1"},
      {"coil reply with its padding", {1, 1, 1, 0b0010'0010}, {0, {}}, "pump_run=0, valve_open=1, spare=1"},
      {"discrete request", {1, 2, 0, 0, 0, 8}, {}, "door"},
      {"input request over TCP", {0, 7, 0, 0, 0, 6, 1, 4, 0, 0, 0, 2}, {}, "voltage", true},
      {"coil written on", {1, 5, 0, 1, 0xFF, 0x00}, {}, "valve_open=1"},
      {"coil written off", {1, 5, 0, 0, 0x00, 0x00}, {}, "pump_run=0"},
      {"coil written with no valid value", {1, 5, 0, 1, 0x12, 0x34}, {}, "valve_open"},
      {"register written", {1, 6, 0, 1, 0, 0}, {}, "mode=0 off"},
      {"half a float written", {1, 6, 0, 3, 0x12, 0x34}, {}, "flow (partly)"},
      {"registers written", {1, 16, 0, 2, 0, 2, 4, 0x41, 0x48, 0, 0}, {}, "flow=12.5"},
      {"registers written across a float's start", {1, 16, 0, 1, 0, 2, 4, 0, 1, 0x41, 0x48}, {}, "mode=1 auto, flow (partly)"},
      {"registers written, short of their data", {1, 16, 0, 0, 0, 2, 4, 0x00, 0xD7}, {}, "setpoint=21.5, mode"},
      {"registers written, the reply", {1, 16, 0, 0, 0, 4}, {}, "setpoint, mode, flow"},
      {"coils written", {1, 15, 0, 0, 0, 2, 1, 0b01}, {}, "pump_run=1, valve_open=0"},
      {"coils written, the reply", {1, 15, 0, 0, 0, 6}, {}, "pump_run, valve_open, spare"},
      {"exception reply", {1, 0x83, 2}, {0, {}}, ""},
      {"another function", {1, 8, 0, 0, 0x12, 0x34}, {}, ""},
      {"too short to decode", {1, 3}, {}, ""},
  };
  const DeviceMap map = pump();
  for (const Case& c : cases) {
    // RTU cases get their CRC here. TCP cases already carry the MBAP header and are decoded as
    // they are.
    const Bytes frame = c.tcp ? c.frame : with_crc(c.frame);
    const DecodedFrame decoded = decode_frame(frame, c.tcp ? "tcp" : "rtu");
    EXPECT_EQ(line_of(frame_points_json(frame_points(map, decoded, c.request))), c.points) << c.name;
  }
}

TEST(FramePoints, AValueCarriesItsUnitAndWhatPointValueSays) {
  const DeviceMap map = pump();
  // A bare reply. The request {0, 2} passed below gives its start address and quantity.
  const DecodedFrame decoded = decode_frame(with_crc(Bytes{1, 3, 4, 0x00, 0xD7, 0x00, 0x01}));
  const Json points = frame_points_json(frame_points(map, decoded, {0, 2}));
  ASSERT_EQ(points.size(), 2u) << points.dump();
  // The key set must match exactly: text keeps the one decimal, and unit appears because setpoint
  // has one.
  EXPECT_EQ(points[0], Json::parse(R"({"name": "setpoint", "table": "holding", "address": 0, "unit": "°C",
                                       "value": 21.5, "text": "21.5"})"));
  EXPECT_EQ(points[1]["name"], "mode");
  EXPECT_EQ(points[1]["valueName"], "auto") << "the enumeration's name, beside the point's own";
  EXPECT_FALSE(points[1].contains("unit")) << "no unit, no key";
}

TEST(FramePoints, OnlyASlaveWithABoundMapGetsPoints) {
  testing::TempDir folder;
  MapStore store(folder.path());
  store.put(pump());
  // set_devices binds the map named pump to slave 7 in a store kept in a temporary folder.
  store.set_devices({{"pump", 7}});
  // A read of one register at holding 0 from the given slave, so a bound answer names only
  // setpoint.
  const auto request_of = [](std::uint8_t slave) { return decode_frame(with_crc(Bytes{slave, 3, 0, 0, 0, 1})); };
  const auto bound = points_of_frame(store, request_of(7));
  ASSERT_TRUE(bound);
  EXPECT_EQ(line_of(*bound), "setpoint");
  EXPECT_FALSE(points_of_frame(store, request_of(8)));
  EXPECT_FALSE(points_of_frame(store, request_of(0))) << "a broadcast is nobody's";
  // An exception from slave 7 is bound but names no point, so it yields an empty array rather than
  // nothing.
  const auto exception = points_of_frame(store, decode_frame(with_crc(Bytes{7, 0x83, 2})));
  ASSERT_TRUE(exception) << "bound, but naming nothing";
  EXPECT_EQ(*exception, Json::array());
  // Two bytes with no CRC are too short to decode, so there is no slave and no points.
  EXPECT_FALSE(points_of_frame(store, decode_frame(Bytes{7, 3}))) << "too short to have a slave";
}

}  // namespace
}  // namespace tolvane::maps
