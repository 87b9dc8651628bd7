// Register-map points: what a point may hold (each fault in the words the user reads), the
// map's duplicate names and overlaps, the JSON the routes send and take, lists of names, and
// a point's value out of a block's registers and back.

#include "maps/point.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "maps/point_value.hpp"
#include "protocol/errors.hpp"

namespace tolvane::maps {
namespace {

// Builds the base point most cases start from. Only name, address and format are set, so table,
// order, scale, access and the rest keep Point's own defaults. full_point's JSON shows that the
// default table comes out as holding.
Point holding_point(std::string name = "pv", std::int64_t address = 0, std::string format = "u16") {
  Point point;
  point.name = std::move(name);
  point.address = address;
  point.format = std::move(format);
  return point;
}

// The messages check_map gives for `map`, its points on `lines`; empty when it passes.
std::vector<std::string> fault_messages(const DeviceMap& map, const std::vector<std::int64_t>* lines = nullptr) {
  // check_map returns normally when the map is sound and throws MapFaults otherwise. Turning a
  // normal return into an empty list lets every case compare its whole expected list at once, with
  // {} meaning the map passed.
  try {
    check_map(map, lines);
  } catch (const MapFaults& e) {
    std::vector<std::string> messages;
    for (const Fault& fault : e.faults()) messages.push_back(fault.message);
    // This check runs for every failing map. It pins what() to the first fault's message, so a
    // caller that prints only what() still shows the first fault in file order.
    EXPECT_EQ(std::string(e.what()), messages.front());
    return messages;
  }
  return {};
}

// Plain repetition by bytes. With "°", which is two bytes in UTF-8, repeated("°", 200) gives 200
// characters in 400 bytes. That is what lets the unit cases show that the 200 limit counts
// characters, not bytes.
std::string repeated(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(MapPoint, EachFaultOfAPointIsToldWithItsLineAndColumn) {
  struct Case {
    std::string_view name;
    std::function<void(Point&)> change;
    std::vector<std::string> faults;  // empty: the point is sound
  };
  // A name that is too long is quoted cut to its first 40 characters followed by "...". The
  // 65-character case expects exactly these 40 a's.
  const std::string forty = repeated("a", 40);
  // Worked bounds: a u32 at 65534 takes 65534 and 65535, so it fits. A u64 at 65534 takes four
  // registers and would end at 65534 + 4 - 1 = 65537. A u16 scaled by 0.1 holds 0 to 65535 × 0.1 =
  // 6553.5, so an initial of 6553.5 passes and 7000 fails. The enum text "1=" plus 199 n's is 201
  // characters. Several faults on one point come in column order: name, format, order, decimals.
  const std::vector<Case> cases{
      {"sound", [](Point&) {}, {}},
      {"no name", [](Point& p) { p.name = ""; }, {"Line 14, name: a point needs a name."}},
      {"blank in name", [](Point& p) { p.name = "a b"; },
       {"Line 14, name: 'a b' is not a name: use 1 to 64 letters, digits, '_', '.' or '-'."}},
      {"64 characters", [](Point& p) { p.name = repeated("x", 64); }, {}},
      {"65 characters, shown cut", [](Point& p) { p.name = repeated("a", 65); },
       {"Line 14, name: '" + forty + "...' is not a name: use 1 to 64 letters, digits, '_', '.' or '-'."}},
      {"dots, dashes, underscores", [](Point& p) { p.name = "meter.voltage_l1-a"; }, {}},
      {"address below 0", [](Point& p) { p.address = -1; }, {"Line 14, address: -1 is outside 0 to 65535."}},
      {"address past 65535", [](Point& p) { p.address = 65536; }, {"Line 14, address: 65536 is outside 0 to 65535."}},
      {"u16 at 65535", [](Point& p) { p.address = 65535; }, {}},
      {"u32 ending at 65535", [](Point& p) { p.address = 65534, p.format = "u32"; }, {}},
      {"u64 past the last address",
       [](Point& p) { p.address = 65534, p.format = "u64"; },
       {"Line 14, address: a u64 at 65534 would end at 65537, past the last address 65535."}},
      {"unknown format", [](Point& p) { p.format = "float"; },
       {"Line 14, format: 'float' is not one of u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64."}},
      {"bool in registers", [](Point& p) { p.format = "bool"; },
       {"Line 14, format: 'bool' is not one of u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64."}},
      {"register format for a coil",
       [](Point& p) { p.table = Table::coils, p.format = "u16"; },
       {"Line 14, format: 'u16' is not a format of coils: a coil is one bit, read as bool."}},
      {"register format for a discrete input",
       [](Point& p) { p.table = Table::discrete, p.format = "f32"; },
       {"Line 14, format: 'f32' is not a format of discrete: a discrete input is one bit, read as bool."}},
      {"coil at 65535", [](Point& p) { p.table = Table::coils, p.format = "bool", p.address = 65535; }, {}},
      {"unknown order", [](Point& p) { p.order = "ABDC"; },
       {"Line 14, order: 'ABDC' is not one of ABCD, CDAB, BADC, DCBA."}},
      {"decimals 20", [](Point& p) { p.decimals = 20; }, {}},
      {"decimals 21", [](Point& p) { p.decimals = 21; }, {"Line 14, decimals: 21 is outside 0 to 20."}},
      {"decimals below 0", [](Point& p) { p.decimals = -1; }, {"Line 14, decimals: -1 is outside 0 to 20."}},
      {"scale 0", [](Point& p) { p.scale = 0.0; }, {"Line 14, scale: a scale of 0 would make every value 0."}},
      {"scale infinite", [](Point& p) { p.scale = HUGE_VAL; }, {"Line 14, scale: the scale must be a finite number."}},
      {"negative scale", [](Point& p) { p.scale = -0.5; }, {}},
      {"unit of 200 characters, 400 bytes", [](Point& p) { p.unit = repeated("°", 200); }, {}},
      {"unit of 201 characters", [](Point& p) { p.unit = repeated("°", 201); },
       {"Line 14, unit: 201 characters are too many: at most 200."}},
      {"description of 201 characters", [](Point& p) { p.description = repeated("d", 201); },
       {"Line 14, description: 201 characters are too many: at most 200."}},
      {"writable input register", [](Point& p) { p.table = Table::inputs, p.writable = true; },
       {"Line 14, access: input registers are read only: use read."}},
      {"writable discrete input", [](Point& p) { p.table = Table::discrete, p.format = "bool", p.writable = true; },
       {"Line 14, access: discrete inputs are read only: use read."}},
      {"writable coil", [](Point& p) { p.table = Table::coils, p.format = "bool", p.writable = true; }, {}},
      {"low above high", [](Point& p) { p.low = 10.0, p.high = 5.0; },
       {"Line 14, high: 5 is below the low limit 10."}},
      {"low equal to high", [](Point& p) { p.low = 5.0, p.high = 5.0; }, {}},
      {"low not finite", [](Point& p) { p.low = NAN; }, {"Line 14, low: the low must be a finite number."}},
      {"enum for ascii", [](Point& p) { p.format = "ascii", p.value_names = {{1, "on"}}; },
       {"Line 14, enum: ascii text has no numbered values to name."}},
      {"enum past u16", [](Point& p) { p.value_names = {{0, "off"}, {70000, "far"}}; },
       {"Line 14, enum: 70000 does not fit the format u16 (0 to 65535)."}},
      {"negative enum for u16", [](Point& p) { p.value_names = {{-1, "none"}}; },
       {"Line 14, enum: -1 does not fit the format u16 (0 to 65535)."}},
      {"negative enum for s16", [](Point& p) { p.format = "s16", p.value_names = {{-1, "none"}}; }, {}},
      {"enum 2 for a coil", [](Point& p) { p.table = Table::coils, p.format = "bool", p.value_names = {{2, "x"}}; },
       {"Line 14, enum: 2 does not fit the format bool (0 to 1)."}},
      {"enum for a float", [](Point& p) { p.format = "f32", p.value_names = {{3, "three"}}; }, {}},
      {"enum with a blank around a name", [](Point& p) { p.value_names = {{1, " on"}}; },
       {"Line 14, enum: a name has blanks at either end or a ';' in it, which separates the names."}},
      {"enum naming one value twice", [](Point& p) { p.value_names = {{1, "on"}, {1, "off"}}; },
       {"Line 14, enum: 1 is named twice."}},
      {"enum text of 201 characters", [](Point& p) { p.value_names = {{1, repeated("n", 199)}}; },
       {"Line 14, enum: 201 characters are too many: at most 200."}},
      {"bit 16 of a u16", [](Point& p) { p.bit_names = {{0, "run"}, {16, "far"}}; },
       {"Line 14, bits: bit 16 is outside 0 to 15 of the format u16."}},
      {"bit 31 of a u32", [](Point& p) { p.format = "u32", p.bit_names = {{31, "top"}}; }, {}},
      {"bit 63 of an s64", [](Point& p) { p.format = "s64", p.bit_names = {{63, "sign"}}; }, {}},
      {"bits of a float", [](Point& p) { p.format = "f32", p.bit_names = {{0, "a"}}; },
       {"Line 14, bits: the format f32 has no bits to name; bit names go with u16, s16, hex, bin, u32, s32, u64 or "
        "s64."}},
      {"bits of a coil", [](Point& p) { p.table = Table::coils, p.format = "bool", p.bit_names = {{0, "a"}}; },
       {"Line 14, bits: a bit has no bits of its own to name."}},
      {"initial past u16", [](Point& p) { p.initial = 70000.0; },
       {"Line 14, initial: 70000 is outside what 'pv' holds: 0 to 65535."}},
      {"initial past a scaled u16", [](Point& p) { p.scale = 0.1, p.initial = 7000.0; },
       {"Line 14, initial: 7000 is outside what 'pv' holds: 0 to 6553.5."}},
      {"initial within a scaled u16", [](Point& p) { p.scale = 0.1, p.initial = 6553.5; }, {}},
      {"initial 2 for a coil", [](Point& p) { p.table = Table::coils, p.format = "bool", p.initial = 2.0; },
       {"Line 14, initial: 2 is outside what 'pv' holds: 0 to 1."}},
      {"several faults, in column order",
       [](Point& p) { p.name = "", p.format = "float", p.order = "X", p.decimals = 99; },
       {"Line 14, name: a point needs a name.",
        "Line 14, format: 'float' is not one of u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64.",
        "Line 14, order: 'X' is not one of ABCD, CDAB, BADC, DCBA.", "Line 14, decimals: 99 is outside 0 to 20."}},
  };
  const std::vector<std::int64_t> lines{14};
  for (const Case& c : cases) {
    // A fresh map for each case keeps one case's change from leaking into the next.
    DeviceMap map{"m", {holding_point()}};
    c.change(map.points[0]);
    EXPECT_EQ(fault_messages(map, &lines), c.faults) << c.name;
  }
}

// Besides the message text, a Fault carries the line as a number and the column as the member's
// name, "format" here. This lets a caller mark the exact cell.
TEST(MapPoint, FaultsCarryTheirLineAndColumn) {
  Point point = holding_point();
  point.format = "float";
  const std::vector<std::int64_t> lines{14};
  try {
    check_map(DeviceMap{"m", {point}}, &lines);
    FAIL() << "the map passed";
  } catch (const MapFaults& e) {
    ASSERT_EQ(e.faults().size(), 1U);
    EXPECT_EQ(e.faults()[0].line, 14);
    EXPECT_EQ(e.faults()[0].column, "format");
  }
}

// Map-wide faults are reported on the later point in the file, naming the earlier point and its
// line or address range. Points at the same address in different tables never clash.
TEST(MapPoint, DuplicateNamesAndOverlapsAreToldOnTheLaterPoint) {
  struct Case {
    std::string_view name;
    std::vector<Point> points;
    std::vector<std::int64_t> lines;
    std::vector<std::string> faults;
  };
  // For coils and discrete inputs the format is forced to bool. This keeps a register format from
  // adding a format fault to a case that is only about overlaps.
  auto at = [](std::string name, std::int64_t address, std::string format = "u16", Table table = Table::holding) {
    Point p = holding_point(std::move(name), address, std::move(format));
    p.table = table;
    if (table == Table::coils || table == Table::discrete) p.format = "bool";
    return p;
  };
  const std::vector<Case> cases{
      {"a name defined twice", {at("pv", 0), at("sp", 1), at("pv", 2)}, {3, 10, 20},
       {"Line 20: 'pv' is already defined on line 3."}},
      {"a wide point before a narrow one in address order, after it in the file",
       {at("setpoint", 101), at("flow", 100, "u32")}, {3, 31},
       {"Line 31: holding 100-101 overlaps 'setpoint' (holding 101)."}},
      {"one register shared", {at("a", 0, "u64"), at("b", 3), at("c", 4)}, {2, 3, 4},
       {"Line 3: holding 3 overlaps 'a' (holding 0-3)."}},
      {"a long point covering two later ones", {at("x", 10, "u64"), at("y", 11), at("z", 12)}, {2, 3, 4},
       {"Line 3: holding 11 overlaps 'x' (holding 10-13).", "Line 4: holding 12 overlaps 'x' (holding 10-13)."}},
      {"the same address in four tables",
       {at("c", 7, "bool", Table::coils), at("d", 7, "bool", Table::discrete), at("h", 7), at("i", 7, "u16", Table::inputs)},
       {2, 3, 4, 5},
       {}},
      {"the same coil twice", {at("c1", 7, "bool", Table::coils), at("c2", 7, "bool", Table::coils)}, {2, 3},
       {"Line 3: coils 7 overlaps 'c1' (coils 7)."}},
      {"neighbours touching", {at("a", 0, "u32"), at("b", 2, "f64"), at("c", 6)}, {2, 3, 4}, {}},
      {"a point out of range takes no part in overlaps", {at("a", 0), at("b", -5)}, {2, 3},
       {"Line 3, address: -5 is outside 0 to 65535."}},
      {"faults in the order of the file",
       {at("pv", 0), at("", 0), at("pv", 5)}, {2, 3, 4},
       {"Line 3, name: a point needs a name.", "Line 3: holding 0 overlaps 'pv' (holding 0).",
        "Line 4: 'pv' is already defined on line 2."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fault_messages(DeviceMap{"m", c.points}, &c.lines), c.faults) << c.name;
  }
}

// Without lines, points are told by their 1-based position. The second pv is both a duplicate and
// still an owner of holding 1, so sp at 1 is reported as overlapping 'pv'.
TEST(MapPoint, WithoutLinesFaultsNameThePointsPlace) {
  const DeviceMap map{"m", {holding_point("pv", 0), holding_point("pv", 1), holding_point("sp", 1)}};
  EXPECT_EQ(fault_messages(map), (std::vector<std::string>{"Point 2: 'pv' is already defined as point 1.",
                                                           "Point 3: holding 1 overlaps 'pv' (holding 1)."}));
}

// Sixty points at 70000 to 70059 each give one address fault. Only MAX_FAULTS of them are kept,
// while total() still counts all 60. The last one kept is point 50, whose index is 49 and whose
// address is 70000 + 49 = 70049.
TEST(MapPoint, ManyFaultsAreCountedButFiftyListed) {
  DeviceMap map{"m", {}};
  for (int i = 0; i < 60; ++i) map.points.push_back(holding_point("p" + std::to_string(i), 70000 + i));
  try {
    check_map(map);
    FAIL() << "the map passed";
  } catch (const MapFaults& e) {
    EXPECT_EQ(e.faults().size(), MAX_FAULTS);
    EXPECT_EQ(e.total(), 60U);
    EXPECT_EQ(e.faults().back().message, "Point 50, address: 70049 is outside 0 to 65535.");
  }
}

TEST(MapPoint, AMapOfTooManyPointsSaysSoFirst) {
  DeviceMap map{"m", {}};
  // Every point gets its own name and address, so none of them is faulty by itself. With one point
  // more than MAX_POINTS, the count message is the only one given.
  for (std::size_t i = 0; i <= MAX_POINTS; ++i) {
    map.points.push_back(holding_point("p" + std::to_string(i), static_cast<std::int64_t>(i % 65536)));
    if (i >= 65536) map.points.back().table = Table::inputs;
  }
  const auto messages = fault_messages(map);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0], "The map has 20001 points; at most 20000 are allowed.");
  // At exactly MAX_POINTS the same points pass. The limit is inclusive.
  map.points.pop_back();
  EXPECT_TRUE(fault_messages(map).empty());
}

// Parsing splits on ';' and then on the first '='. Blanks around numbers and names are trimmed,
// and empty pieces are skipped, so "" and " ; " give no values and a trailing ';' is allowed.
// "4=a=b" names 4 as "a=b". Order is kept, and the text written back is compact and without a
// trailing ';'.
TEST(MapPoint, NamedValuesReadAndWriteBack) {
  EXPECT_TRUE(parse_named_values("").empty());
  EXPECT_TRUE(parse_named_values(" ; ").empty());
  const auto values = parse_named_values(" 0=off; 1 = auto ;2=manual;-1=fault;4=a=b;");
  EXPECT_EQ(values, (std::vector<NamedValue>{{0, "off"}, {1, "auto"}, {2, "manual"}, {-1, "fault"}, {4, "a=b"}}));
  EXPECT_EQ(named_values_text(values), "0=off;1=auto;2=manual;-1=fault;4=a=b");

  struct Case {
    std::string text;
    std::string message;
  };
  // "1= " trims to an empty name. Numbers must be whole, and both numbers and names must be
  // unique. The 65-pair text also names 1 repeatedly, yet the count message is the one given.
  const std::vector<Case> faults{
      {"on", "'on' is not a number and its name, such as 1=auto."},
      {"0=off;x=on", "'x=on' does not start with a whole number, as 1=auto does."},
      {"1.5=half", "'1.5=half' does not start with a whole number, as 1=auto does."},
      {"1= ", "'1=' gives 1 no name."},
      {"1=a;1=b", "1 is named twice."},
      {"1=a;2=a", "'a' names two values."},
      {repeated("1=a;", 65), "65 names are too many: at most 64."},
  };
  // ADD_FAILURE rather than FAIL keeps the loop going, so one accepted text does not hide the
  // rest.
  for (const Case& c : faults) {
    try {
      parse_named_values(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const BadInput& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(MapPoint, NamesAndTables) {
  // Names are ASCII letters, digits, '_', '.' and '-', from 1 to 64 characters. So "ä", "/" and
  // ":" are refused.
  EXPECT_TRUE(valid_name("meter.voltage_l1-A9"));
  for (std::string_view bad : {"", "a b", "ä", "a/b", "a:b"}) EXPECT_FALSE(valid_name(bad)) << bad;
  EXPECT_FALSE(valid_name(repeated("a", 65)));
  // table_name and table_from must invert each other for all four tables.
  for (Table table : {Table::coils, Table::discrete, Table::holding, Table::inputs}) {
    EXPECT_EQ(table_from(table_name(table)), table);
  }
  // table_from takes only the exact lower-case spelling. The lenient "Holding" in the JSON test is
  // accepted by the JSON reading, not by this function.
  EXPECT_EQ(table_from("Holding"), std::nullopt);
  // These are the standard Modbus read function codes: 1 reads coils and 4 reads input registers.
  EXPECT_EQ(read_function(Table::coils), 1);
  EXPECT_EQ(read_function(Table::inputs), 4);
  EXPECT_TRUE(holds_bits(Table::discrete));
  EXPECT_FALSE(holds_bits(Table::holding));
  // An f64 spans four registers, so last_address is address + width - 1 = 0 + 4 - 1 = 3.
  Point point = holding_point("x", 0, "f64");
  EXPECT_EQ(point.width(), 4);
  EXPECT_EQ(point.last_address(), 3);
  point.table = Table::coils;
  // In a bit table every point is one bit wide, whatever its format string says.
  EXPECT_EQ(point.width(), 1);
}

// ---- JSON ----

Point full_point() {
  // Every optional member is set, so the JSON test can see each key and the round trip covers the
  // whole of a point.
  Point p = holding_point("temp.setpoint", 100, "s16");
  p.order = "BADC";
  p.scale = 0.1;
  p.decimals = 1;
  p.unit = "°C";
  p.description = "Setpoint, \"in\" tenths";
  p.writable = true;
  p.low = -50.0;
  p.high = 150.0;
  p.value_names = {{0, "off"}, {-1, "fault"}};
  p.bit_names = {{15, "sign"}};
  p.initial = 21.5;
  return p;
}

// Keys come in one fixed member order. writable becomes access "read-write", and enum and bits are
// written as their ';'-joined text. The bare coil shows that members left at their defaults are
// omitted, while name, table, address, format, order and access are always written, even order on
// a coil.
TEST(MapPoint, JsonHoldsEveryMemberInItsOrder) {
  EXPECT_EQ(point_json(full_point()).dump(),
            R"({"name":"temp.setpoint","table":"holding","address":100,"format":"s16","order":"BADC","scale":0.1,)"
            R"("decimals":1,"unit":"°C","description":"Setpoint, \"in\" tenths","access":"read-write","low":-50.0,)"
            R"("high":150.0,"enum":"0=off;-1=fault","bits":"15=sign","initial":21.5})");
  Point coil;
  coil.name = "run";
  coil.table = Table::coils;
  coil.format = "bool";
  EXPECT_EQ(point_json(coil).dump(),
            R"({"name":"run","table":"coils","address":0,"format":"bool","order":"ABCD","access":"read"})");
}

TEST(MapPoint, JsonRoundTripGivesTheSameMap) {
  // The third point is moved to inputs so that the round trip carries more than one table.
  DeviceMap map{"meter", {full_point(), holding_point("a", 0, "f32"), holding_point("b", 2, "u64")}};
  map.points[2].table = Table::inputs;
  // The map's name is not taken from the JSON. It is passed to map_from_json separately, as
  // "meter" is here.
  const Json json = map_json(map);
  const DeviceMap back = map_from_json("meter", json);
  // Comparing the JSON of the map read back with the JSON of the original covers every member at
  // once. value_names is then also compared as a vector, so its order, with 0 before -1, is shown
  // to survive.
  EXPECT_EQ(map_json(back), json);
  EXPECT_EQ(back.points[0].value_names, map.points[0].value_names);
}

// Table, format, order and access are taken in any case. Address and scale may be numeric strings,
// decimals 2.0 counts as the whole number 2, and a null unit acts as an absent one.
TEST(MapPoint, JsonDefaultsAndLenientSpellings) {
  const Json data = Json::parse(R"({"points": [
      {"name": "run", "table": "coils", "address": 3},
      {"name": "pv", "table": "Holding", "address": "7", "format": "F32", "order": "cdab", "access": "Read-Write",
       "scale": "0.5", "unit": null, "decimals": 2.0}]})");
  const DeviceMap map = map_from_json("m", data);
  ASSERT_EQ(map.points.size(), 2U);
  // A coil without a format gets bool, not a register format. It also gets order ABCD and
  // read-only access when those are absent.
  EXPECT_EQ(map.points[0].format, "bool");
  EXPECT_EQ(map.points[0].order, "ABCD");
  EXPECT_FALSE(map.points[0].writable);
  EXPECT_EQ(map.points[1].table, Table::holding);
  EXPECT_EQ(map.points[1].address, 7);
  EXPECT_EQ(map.points[1].format, "f32");
  EXPECT_EQ(map.points[1].order, "CDAB");
  EXPECT_TRUE(map.points[1].writable);
  EXPECT_EQ(map.points[1].scale, 0.5);
  EXPECT_EQ(map.points[1].decimals, 2);
  EXPECT_EQ(map.name, "m");
}

TEST(MapPoint, JsonFaultsNameThePointsPlace) {
  // Faults from every point are gathered rather than stopping at the first. Point 3 has no table
  // at all, and point 4's duplicate name is still reported even though its table is refused.
  const Json data = Json::parse(R"({"points": [
      {"name": "ok", "table": "holding", "address": 0},
      {"name": "x", "table": "holding", "address": "abc", "format": "float", "colour": "red"},
      {"name": 5, "address": 1.5, "scale": "ten", "enum": "on", "access": "rw"},
      {"name": "ok", "table": "cells", "address": 3}]})");
  try {
    map_from_json("m", data);
    FAIL() << "the map was taken";
  } catch (const MapFaults& e) {
    std::vector<std::string> messages;
    for (const Fault& fault : e.faults()) {
      // JSON has no file lines, so line is 0 and the messages say "Point N" instead.
      EXPECT_EQ(fault.line, 0) << fault.message;
      messages.push_back(fault.message);
    }
    // Within a point, an unknown member such as 'colour' is reported before the member faults.
    // Values that cannot be read are quoted as given: '5' for a name that is a number, '1.5' for
    // an address that is not whole.
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Point 2: 'colour' is not a member of a point; the members are name, table, address, format, order, "
                  "scale, decimals, unit, description, access, low, high, enum, bits, initial.",
                  "Point 2, address: 'abc' is not a whole number.",
                  "Point 2, format: 'float' is not one of u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64.",
                  "Point 3, name: '5' is not text.",
                  "Point 3, access: 'rw' is not one of read, read-write.",
                  "Point 3, enum: 'on' is not a number and its name, such as 1=auto.",
                  "Point 3, table: a point needs a table: coils, discrete, holding or inputs.",
                  "Point 3, address: '1.5' is not a whole number.",
                  "Point 3, scale: 'ten' is not a number.",
                  "Point 4, table: 'cells' is not one of coils, discrete, holding, inputs.",
                  "Point 4: 'ok' is already defined as point 1.",
              }));
    // A value that cannot be read still has its column recorded. Here the unreadable "abc" is
    // tagged "address".
    EXPECT_EQ(e.faults()[1].column, "address");
  }
}

TEST(MapPoint, JsonOfTheWrongShapeIsRefused) {
  // A map of the wrong shape is refused with BadInput, not MapFaults. That covers a top-level
  // array, an object without points, points that are not an array, and entries that are not
  // objects.
  for (const char* text : {R"([])", R"({})", R"({"points": {}})", R"({"points": [1]})", R"({"points": [[]]})"}) {
    EXPECT_THROW(map_from_json("m", Json::parse(text)), BadInput) << text;
  }
  // An empty points array is a valid empty map.
  EXPECT_NO_THROW(map_from_json("m", Json::parse(R"({"points": []})")));
}

TEST(MapPoint, OnePointFromJsonIsCheckedOnItsOwn) {
  // A u32 spans two registers.
  EXPECT_EQ(point_from_json(Json::parse(R"({"name": "a", "table": "inputs", "address": 9, "format": "u32"})")).width(), 2);
  try {
    // The second argument is the point's number, used in the messages. point_from_json applies the
    // point's own checks and throws MapFaults like a whole map would.
    point_from_json(Json::parse(R"({"name": "a", "table": "inputs", "address": 70000})"), 4);
    FAIL() << "the point was taken";
  } catch (const MapFaults& e) {
    EXPECT_EQ(std::string(e.what()), "Point 4, address: 70000 is outside 0 to 65535.");
  }
}

// ---- Values ----

Point with(Point p, const std::function<void(Point&)>& change) {
  // The point is taken by value, so the change applies to a copy and one base point serves many
  // cases.
  change(p);
  return p;
}

// point_value reads the point out of a block of registers that starts at block_address. The
// point's first register is values[address - block_address], so the u16 at 102 in a block at 100
// is values[2]. It gives null when the point is not wholly inside the block.
TEST(MapPoint, ValuesOutOfABlock) {
  struct Case {
    std::string_view name;
    Point point;
    std::vector<int> values;
    std::int64_t block_address;
    std::string json;
  };
  const Point u16 = holding_point("p", 102);
  // Worked cases: 2305 × 0.1 = 230.5. With scale 0.1, 230 becomes 23.0, showing one decimal.
  // decimals 2 leaves the value the integer 7 but writes the text "7.00". An s16 of 65486 is 65486
  // - 65536 = -50. In CDAB the first register is the low word, so {1, 2} gives 2 × 65536 + 1 =
  // 131073. An f32 NaN has a null value and the text "nan". Enumerations match the raw register,
  // so 2 scaled by 10 is 20.0 named "two". Bits come out in bit order: 0b1001 sets bits 0 and 3,
  // giving running then alarm. CDAB {0, 1} is 65536, which is bit 16. hex gives its value as text
  // and still lists bitsSet, empty here. Limits compare the scaled value: 151 × 0.1 = 15.1 is
  // above 15, while a value equal to a limit is inside. ascii takes the high byte first, so 0x4142
  // reads as "AB". The last three cases are not wholly inside the block: a u32 at offset 2 needs
  // values[3], a block at 103 starts after 102, and two values stop before index 2.
  const std::vector<Case> cases{
      {"plain u16 inside a block", u16, {0, 0, 230, 0}, 100, R"({"value":230,"text":"230"})"},
      {"scaled", with(u16, [](Point& p) { p.scale = 0.1; }), {0, 0, 2305}, 100, R"({"value":230.5,"text":"230.5"})"},
      {"scale giving its decimals", with(u16, [](Point& p) { p.scale = 0.1; }), {0, 0, 230}, 100,
       R"({"value":23.0,"text":"23.0"})"},
      {"decimals of an integer", with(u16, [](Point& p) { p.decimals = 2; }), {0, 0, 7}, 100,
       R"({"value":7,"text":"7.00"})"},
      {"s16 negative", with(u16, [](Point& p) { p.format = "s16"; }), {0, 0, 65486}, 100,
       R"({"value":-50,"text":"-50"})"},
      {"f32 with decimals", with(u16, [](Point& p) { p.format = "f32", p.decimals = 2; }), {0, 0, 0x4049, 0x0FDB}, 100,
       R"({"value":3.14,"text":"3.14"})"},
      {"u32 in CDAB", with(u16, [](Point& p) { p.format = "u32", p.order = "CDAB"; }), {0, 0, 0x0001, 0x0002}, 100,
       R"({"value":131073,"text":"131073"})"},
      {"u64 exactly", with(u16, [](Point& p) { p.format = "u64"; }), {0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 100,
       R"({"value":18446744073709551615,"text":"18446744073709551615"})"},
      {"f32 not a number", with(u16, [](Point& p) { p.format = "f32"; }), {0, 0, 0x7FC0, 0}, 100,
       R"({"value":null,"text":"nan"})"},
      {"enumeration", with(u16, [](Point& p) { p.value_names = {{0, "off"}, {1, "auto"}}; }), {0, 0, 1}, 100,
       R"({"value":1,"text":"1","name":"auto"})"},
      {"enumeration of a scaled value names the raw one",
       with(u16, [](Point& p) { p.scale = 10.0, p.value_names = {{2, "two"}}; }), {0, 0, 2}, 100,
       R"({"value":20.0,"text":"20","name":"two"})"},
      {"a value the enumeration does not name", with(u16, [](Point& p) { p.value_names = {{0, "off"}}; }), {0, 0, 5},
       100, R"({"value":5,"text":"5"})"},
      {"bits set, in bit order", with(u16, [](Point& p) { p.bit_names = {{3, "alarm"}, {0, "running"}, {1, "heating"}}; }),
       {0, 0, 0b1001}, 100, R"({"value":9,"text":"9","bitsSet":["running","alarm"]})"},
      {"no bit set", with(u16, [](Point& p) { p.format = "hex", p.bit_names = {{0, "running"}}; }), {0, 0, 0x0100}, 100,
       R"({"value":"0x0100","text":"0x0100","bitsSet":[]})"},
      {"bits of a u32 in CDAB", with(u16, [](Point& p) { p.format = "u32", p.order = "CDAB", p.bit_names = {{16, "hi"}, {0, "lo"}}; }),
       {0, 0, 0x0000, 0x0001}, 100, R"({"value":65536,"text":"65536","bitsSet":["hi"]})"},
      {"below low", with(u16, [](Point& p) { p.low = 10.0; }), {0, 0, 5}, 100,
       R"({"value":5,"text":"5","outside":"low","limit":10.0})"},
      {"above high, scaled", with(u16, [](Point& p) { p.scale = 0.1, p.high = 15.0; }), {0, 0, 151}, 100,
       R"({"value":15.1,"text":"15.1","outside":"high","limit":15.0})"},
      {"on a limit is inside", with(u16, [](Point& p) { p.low = 5.0, p.high = 5.0; }), {0, 0, 5}, 100,
       R"({"value":5,"text":"5"})"},
      {"ascii", with(u16, [](Point& p) { p.format = "ascii"; }), {0, 0, 0x4142}, 100, R"({"value":"AB","text":"AB"})"},
      {"coil with names", with(u16, [](Point& p) { p.table = Table::coils, p.format = "bool", p.value_names = {{0, "off"}, {1, "on"}}; }),
       {0, 0, 1}, 100, R"({"value":1,"text":"1","name":"on"})"},
      {"values shorter than a u32", with(u16, [](Point& p) { p.format = "u32"; }), {0, 0, 1}, 100, "null"},
      {"a point before the block", u16, {1, 2, 3}, 103, "null"},
      {"a point after the block", u16, {1, 2}, 100, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(point_value(c.point, c.values, c.block_address).dump(), c.json) << c.name;
  }
}

// encode_point gives the registers for the point's width. Reading them back at the point's own
// address must give the value written, or read_back where that differs.
TEST(MapPoint, EncodedValuesReadBackAsWritten) {
  struct Case {
    std::string_view name;
    Point point;
    Json value;
    std::vector<int> registers;
    Json read_back;  // null: the value itself
  };
  const Point p = holding_point("p", 0);
  // Worked encodings: 230.5 / 0.1 = 2305. A u16 is one register, so the byte order does not change
  // it. -50 as s16 is 65536 - 50 = 65486. 131073 is 0x00020001, written low word first in CDAB. -2
  // as s32 is 0xFFFFFFFE, and DCBA reverses its bytes to FE FF FF FF. 1.5 as f32 is 0x3FC00000.
  // 1.0 as f64 is 0x3FF0000000000000, and BADC swaps the bytes within each register. 2^32 in ABCD
  // is {0, 1, 0, 0}. A name or a numeric string reads back as its number, hex reads back as its
  // text, and true reads back as 1.
  const std::vector<Case> cases{
      {"u16", p, 1234, {1234}, nullptr},
      {"u16 scaled, rounded", with(p, [](Point& q) { q.scale = 0.1; }), 230.5, {2305}, nullptr},
      {"u16 ignores its byte order", with(p, [](Point& q) { q.order = "BADC"; }), 0x0102, {0x0102}, nullptr},
      {"s16 negative", with(p, [](Point& q) { q.format = "s16"; }), -50, {65486}, nullptr},
      {"u32 CDAB", with(p, [](Point& q) { q.format = "u32", q.order = "CDAB"; }), 131073, {0x0001, 0x0002}, nullptr},
      {"s32 DCBA", with(p, [](Point& q) { q.format = "s32", q.order = "DCBA"; }), -2, {0xFEFF, 0xFFFF}, nullptr},
      {"f32", with(p, [](Point& q) { q.format = "f32"; }), 1.5, {0x3FC0, 0x0000}, nullptr},
      {"f64 BADC", with(p, [](Point& q) { q.format = "f64", q.order = "BADC"; }), 1.0, {0xF03F, 0, 0, 0}, nullptr},
      {"s64 CDAB", with(p, [](Point& q) { q.format = "s64", q.order = "CDAB"; }), -1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, nullptr},
      {"u64 large", with(p, [](Point& q) { q.format = "u64"; }), 4294967296LL, {0, 1, 0, 0}, nullptr},
      {"enum name", with(p, [](Point& q) { q.value_names = {{0, "off"}, {1, "auto"}}; }), "auto", {1}, 1},
      {"number as text", p, "42", {42}, 42},
      {"hex takes a number", with(p, [](Point& q) { q.format = "hex"; }), 255, {255}, "0x00FF"},
      {"coil true", with(p, [](Point& q) { q.table = Table::coils, q.format = "bool"; }), true, {1}, 1},
      {"coil by name", with(p, [](Point& q) { q.table = Table::coils, q.format = "bool", q.value_names = {{0, "off"}, {1, "on"}}; }),
       "off", {0}, 0},
  };
  for (const Case& c : cases) {
    const std::vector<int> registers = encode_point(c.point, c.value);
    EXPECT_EQ(registers, c.registers) << c.name;
    // Passing the point's address as the block address puts the encoded registers exactly where
    // point_value looks for them.
    const Json back = point_value(c.point, registers, c.point.address);
    // A null read_back stands for "the same as value", which is why the table only fills it where
    // reading back changes the value's form.
    EXPECT_EQ(back.at("value"), c.read_back.is_null() ? c.value : c.read_back) << c.name;
  }
}

// Refusals come as BadInput whose message names the point and the range it holds. A u16 scaled by
// 0.1 holds 0 to 65535 × 0.1 = 6553.5. The f32 bounds are the largest finite float in magnitude. A
// text that is neither a number nor a name is answered with the list of names. JSON null is
// refused like any other value that is not a number.
TEST(MapPoint, ValuesThatDoNotFitAreRefused) {
  struct Case {
    std::string_view name;
    Point point;
    Json value;
    std::string message;
  };
  const Point p = holding_point("pv", 0);
  const std::vector<Case> cases{
      {"past u16", p, 70000, "70000 is outside what 'pv' holds: 0 to 65535."},
      {"negative u16", p, -1, "-1 is outside what 'pv' holds: 0 to 65535."},
      {"past a scaled u16", with(p, [](Point& q) { q.scale = 0.1; }), 7000, "7000 is outside what 'pv' holds: 0 to 6553.5."},
      {"past s16", with(p, [](Point& q) { q.format = "s16"; }), 32768, "32768 is outside what 'pv' holds: -32768 to 32767."},
      {"past f32", with(p, [](Point& q) { q.format = "f32"; }), 1e39,
       "1e+39 is outside what 'pv' holds: -3.4028235e+38 to 3.4028235e+38."},
      {"not a number", p, "ten", "'ten' is not a number."},
      {"not a name", with(p, [](Point& q) { q.value_names = {{0, "off"}, {1, "auto"}}; }), "manual",
       "'manual' is not a number nor a name of 'pv' (off, auto)."},
      {"a coil of 2", with(p, [](Point& q) { q.table = Table::coils, q.format = "bool"; }), 2,
       "2 is outside what 'pv' holds: 0 to 1."},
      {"null", p, nullptr, "'null' is not a number."},
  };
  // Every case must throw, and ADD_FAILURE keeps the loop going past a value that is accepted.
  for (const Case& c : cases) {
    try {
      encode_point(c.point, c.value);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const BadInput& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvane::maps
