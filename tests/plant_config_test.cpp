// The plant's document: what is written comes back unchanged, what is left out takes its
// default, and each fault a file or client can make is told in one sentence that says where.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plant/plant_config.hpp"
#include "protocol/errors.hpp"

namespace tolvane::plant {
namespace {

// Three servers, one of each line; devices with names, maps, faults, generators of every kind
// and values in all four tables; every key written out as plant_json writes it.
const char* const RICH_PLANT = R"({"servers": [
  {"id": "main", "mode": "serial", "port": "/dev/ttyS9", "baud": 19200, "dataBits": 8, "parity": "E",
   "stopBits": 1, "tcpPort": 502, "listen": "0.0.0.0", "gateway": true, "maxClients": 100,
   "faults": {"delayMs": 20, "dropPercent": 2.5, "exceptionPercent": 0.0, "exceptionCode": 6, "anyUnit": false},
   "devices": [
     {"unit": 7, "name": "Boiler meter", "size": 1000, "on": true, "map": "meter",
      "faults": {"delayMs": 0, "dropPercent": 0.0, "exceptionPercent": 12.5, "exceptionCode": 4},
      "generators": [
        {"kind": "constant", "table": "holding", "address": 0, "format": "u16", "order": "ABCD", "scale": 1.0,
         "onWrite": "pause", "value": 42.0},
        {"kind": "ramp", "table": "holding", "address": 1, "format": "f32", "order": "CDAB", "scale": 1.0,
         "onWrite": "ignore", "from": 0.0, "to": 100.0, "periodMs": 60000.0},
        {"kind": "sine", "table": "inputs", "address": 10, "format": "s16", "order": "ABCD", "scale": 0.1,
         "onWrite": "pause", "centre": 230.0, "amplitude": 5.5, "periodMs": 2000.0},
        {"kind": "square", "table": "coils", "address": 3, "format": "u16", "order": "ABCD", "scale": 1.0,
         "onWrite": "pause", "values": [0.0, 1.0], "dwellMs": 500.0},
        {"kind": "randomWalk", "table": "holding", "address": 20, "format": "f64", "order": "ABCD", "scale": 1.0,
         "onWrite": "pause", "start": 50.0, "step": 1.0, "low": 45.0, "high": 55.0, "seed": 99},
        {"kind": "noise", "table": "inputs", "address": 0, "format": "u16", "order": "ABCD", "scale": 1.0,
         "onWrite": "pause", "value": 500.0, "spread": 3.0},
        {"kind": "counter", "table": "holding", "address": 30, "format": "u32", "order": "ABCD", "scale": 1.0,
         "onWrite": "ignore", "start": 10.0, "ratePerSecond": 2.0, "wrap": 1000.0},
        {"kind": "counter", "table": "holding", "address": 32, "format": "u16", "order": "ABCD", "scale": 1.0,
         "onWrite": "pause", "start": 0.0, "perRead": true},
        {"kind": "time", "table": "holding", "address": 40, "format": "u32", "order": "ABCD", "scale": 1.0,
         "onWrite": "pause"},
        {"kind": "follow", "table": "holding", "address": 50, "format": "f32", "order": "ABCD", "scale": 1.0,
         "onWrite": "pause", "source": {"table": "holding", "address": 20, "format": "f64"}, "gain": 2.0,
         "offset": -1.0, "lagMs": 1500.0, "start": 20.0}],
      "tables": {"coils": [[0, [1, 0, 1]]], "discrete": [[999, [1]]], "holding": [[100, [1, 2, 0, 0, 3]], [900, [65535]]],
                 "inputs": []}},
     {"unit": 8, "name": "Unit 8", "size": 10, "on": false, "map": null,
      "faults": {"delayMs": 0, "dropPercent": 0.0, "exceptionPercent": 0.0, "exceptionCode": 6},
      "generators": [], "tables": {"coils": [], "discrete": [], "holding": [[9, [7]]], "inputs": []}}]},
  {"id": "tcp-1", "mode": "tcp", "port": "", "baud": 9600, "dataBits": 8, "parity": "N",
   "stopBits": 2, "tcpPort": 1502, "listen": "127.0.0.1", "gateway": false, "maxClients": 5,
   "faults": {"delayMs": 0, "dropPercent": 0.0, "exceptionPercent": 0.0, "exceptionCode": 6, "anyUnit": true},
   "devices": [
     {"unit": 247, "name": "Far end", "size": 65536, "on": true, "map": null,
      "faults": {"delayMs": 10000, "dropPercent": 100.0, "exceptionPercent": 0.0, "exceptionCode": 255},
      "generators": [], "tables": {"coils": [[65535, [1]]], "discrete": [], "holding": [], "inputs": [[0, [65535]]]}}]},
  {"id": "rtu.over.tcp", "mode": "rtu-tcp", "port": "", "baud": 9600, "dataBits": 7, "parity": "O",
   "stopBits": 1, "tcpPort": 1503, "listen": "0.0.0.0", "gateway": false, "maxClients": 1,
   "faults": {"delayMs": 0, "dropPercent": 0.0, "exceptionPercent": 0.0, "exceptionCode": 1, "anyUnit": false},
   "devices": [
     {"unit": 1, "name": "Unit 1", "size": 1, "on": true, "map": null,
      "faults": {"delayMs": 0, "dropPercent": 0.0, "exceptionPercent": 0.0, "exceptionCode": 6},
      "generators": [], "tables": {"coils": [], "discrete": [], "holding": [], "inputs": []}}]}]})";

// Parses RICH_PLANT afresh on each call, so the first test compares plant_json's output with a
// document that plant_from_json never touched.
Json rich() { return Json::parse(RICH_PLANT); }

// plant_from_json's sentence for `data`, or "" when it takes it.
std::string refusal(const Json& data) {
  // Only BadInput is caught: any other exception escapes and fails the test, instead of passing
  // for a refusal with some other sentence.
  try {
    plant_from_json(data);
  } catch (const BadInput& error) {
    return error.what();
  }
  // An empty string is the sign of acceptance, so a case expecting "" asserts that plant_from_json
  // returned normally.
  return "";
}

// A plant of one server "main" whose single device is `device`.
Json with_device(const Json& device) {
  // The outer braces make an object, "servers" a list holding one server object, and {device} a
  // one-element list, so every other server key takes its default.
  return {{"servers", {{{"id", "main"}, {"devices", {device}}}}}};
}

// Reads the rich plant and writes it back, then takes the output through text and reads it a
// second time to check that nothing drifts on a second pass.
TEST(PlantConfig, ARichPlantComesBackUnchanged) {
  const PlantConfig read = plant_from_json(rich());
  EXPECT_EQ(plant_json(read), rich()) << "every key written, in the document's order";
  // Through text and back: the same text again, to the byte.
  const std::string text = dump_json(plant_json(read));
  // The depth bound of 16 leaves room for the deepest nesting in the rich plant: plant, servers,
  // server, devices, device, tables, holding, run, values comes to nine levels, and a follow's
  // source reaches eight.
  const PlantConfig again = plant_from_json(parse_within_depth(text, 16));
  EXPECT_EQ(dump_json(plant_json(again)), text);

  // ASSERT rather than EXPECT, because the lines below index servers 0 and 1 and must not run when
  // the count is wrong.
  ASSERT_EQ(again.servers.size(), 3u);
  const ServerConfig& main = again.servers[0];
  EXPECT_EQ(main.settings["unit"], 7) << "the first device's unit joins the line settings";
  EXPECT_EQ(main.settings["size"], 1000);
  EXPECT_EQ(main.settings["parity"], "E");
  EXPECT_TRUE(main.gateway);
  // A written map name reads back as that name, while unit 8's null map reads back as the empty
  // string below.
  EXPECT_EQ(main.devices[0].map, "meter");
  EXPECT_EQ(main.devices[1].map, "");
  EXPECT_FALSE(main.devices[1].on);
  // The ten entries are one each of constant, ramp, sine, square, randomWalk, noise, time and
  // follow, plus the two counters (one counting by rate with a wrap, one counting per read).
  EXPECT_EQ(main.devices[0].generators.size(), 10u);
  // Index 2 is the holding table. The run at 100 keeps its inner zeros as written, and the run at
  // 900 holds the top register value 65535.
  EXPECT_EQ(main.devices[0].tables[2], (std::vector<TableRun>{{100, {1, 2, 0, 0, 3}}, {900, {65535}}}));
  // The device's own faults are kept apart from the server's: main's server faults have
  // exceptionPercent 0.0, while the boiler meter's have 12.5.
  EXPECT_EQ(main.devices[0].faults.exception_percent, 12.5);
  // The second server is a TCP line, and its listen address, client limit and anyUnit flag all
  // come back as written.
  EXPECT_EQ(again.servers[1].settings["listen"], "127.0.0.1");
  EXPECT_EQ(again.servers[1].max_clients, 5);
  EXPECT_TRUE(again.servers[1].faults.any_unit);
}

// What may be left out takes its default; numbers may come as decimal text.
TEST(PlantConfig, WhatIsLeftOutTakesItsDefault) {
  // The numbers here arrive in several forms: the baud as text padded with spaces, the port as
  // text, the unit as "3", the size as 20.0, and one run with a text start and a text value beside
  // a plain number.
  const PlantConfig read = plant_from_json(Json::parse(R"({"servers": [
      {"id": "a", "baud": " 19200 ", "tcpPort": "1502", "devices": [
        {"unit": "3", "size": 20.0, "tables": {"holding": [["5", ["17", 18]]]}},
        {"unit": 4, "name": "  "}]}]})"));
  const ServerConfig& server = read.servers[0];
  // The expected settings are the simulator's defaults with only the written keys replaced, plus
  // unit 3 and size 20 taken from the first device.
  Json settings = sim_defaults();
  settings["baud"] = 19200;
  settings["tcpPort"] = 1502;
  settings["unit"] = 3;
  settings["size"] = 20;
  EXPECT_EQ(server.settings, settings);
  // Defaults left unwritten: gateway is off and maxClients is 100, which differs from the default
  // plant's gateway, turned on in the last test.
  EXPECT_FALSE(server.gateway);
  EXPECT_EQ(server.max_clients, 100);
  EXPECT_EQ(server.faults.as_json(), SimFaults().as_json());
  const DeviceConfig& device = server.devices[0];
  // With no name given, the name is built from the unit, giving "Unit 3".
  EXPECT_EQ(device.name, "Unit 3");
  EXPECT_EQ(device.size, 20u);
  EXPECT_TRUE(device.on);
  EXPECT_EQ(device.map, "");
  EXPECT_TRUE(device.generators.empty());
  // The run ["5", ["17", 18]] reads as start 5 with values 17 and 18, the text forms converted to
  // numbers.
  EXPECT_EQ(device.tables[2], (std::vector<TableRun>{{5, {17, 18}}}));
  // Only holding was given, so the other tables, coils at index 0 among them, stay empty rather
  // than failing.
  EXPECT_TRUE(device.tables[0].empty());
  EXPECT_EQ(server.devices[1].name, "Unit 4") << "a blank name is none";
  // The second device gets the default size of 1000 and does not inherit the 20 written on the
  // first device.
  EXPECT_EQ(server.devices[1].size, 1000u);
}

// Each sentence opens with as much of the place as the reader has reached. Before a server's id is
// read it is "Server 1", counted from one, and after it "Server 'main'". A device is "device 1"
// until its unit is known and "unit 3" after. A single value adds its table and address, as in
// "coils 5".
TEST(PlantConfig, EachFaultIsToldWhereItIs) {
  struct Case {
    std::string_view name;
    Json data;
    std::string sentence;
  };
  // This ramp has no format, and by the "generator at its place" case it covers only holding 10.
  // ramp_at adds a format to set the span.
  const Json ramp = {{"kind", "ramp"}, {"table", "holding"}, {"address", 10}, {"from", 0}, {"to", 1}, {"periodMs", 1000}};
  // Each call copies the template, so the cases that use it never share a changed generator.
  auto ramp_at = [&](int address, const char* format = "u16") {
    Json g = ramp;
    g["address"] = address;
    g["format"] = format;
    return g;
  };
  // A u32 follow spans two registers. Its source has no format, and in the "follow source past the
  // end" case it is read as two registers, 99 to 100.
  auto follow_at = [](int address, int source) {
    return Json{{"kind", "follow"}, {"table", "holding"}, {"address", address}, {"format", "u32"},
                {"source", {{"table", "holding"}, {"address", source}}}, {"lagMs", 0}};
  };
  // Two servers side by side, used for the faults that only show across servers: a shared id, a
  // shared serial port or a shared TCP port.
  auto two = [](Json a, Json b) { return Json{{"servers", {std::move(a), std::move(b)}}}; };
  // A minimal valid device, so the server-level cases fail on the server key under test and not on
  // missing devices.
  const Json unit1 = {{"unit", 1}};
  // Worked places: a coil run at 4 with values {1, 2} puts the bad 2 at coils 5. A run at 8 with
  // three values in a table of size 10 reaches address 10, one past the last address, 9. An f32 at
  // holding 10 in a table of size 11 spans 10 to 11, and 11 is past the end. A u32 at 10 and a u16
  // at 11 share 11, and they are named in address order even though they were listed the other way
  // round.
  const std::vector<Case> cases{
      {"not an object", Json::array(), "A plant must be an object such as {\"servers\": [...]}, not []."},
      {"no servers", Json::object(), "A plant needs at least one server."},
      {"servers not a list", {{"servers", 5}}, "'servers' must be a list of servers, not 5."},
      {"unknown plant key", {{"server", Json::array()}}, "'server' is not a key of a plant - did you mean 'servers'?"},
      {"server not an object", {{"servers", {7}}},
       "Server 1: a server must be an object such as {\"id\": \"main\", \"devices\": [...]}, not 7."},
      {"no id", {{"servers", {{{"devices", {unit1}}}}}}, "Server 1: 'id' is missing: a server needs one, such as \"main\"."},
      {"bad id", {{"servers", {{{"id", "line 2"}, {"devices", {unit1}}}}}},
       "Server 1: 'id' must be 1 to 40 letters, digits, '_', '-' or '.', not 'line 2'."},
      {"id too long", {{"servers", {{{"id", std::string(41, 'a')}, {"devices", {unit1}}}}}},
       "Server 1: 'id' must be 1 to 40 letters, digits, '_', '-' or '.', not '" + std::string(41, 'a') + "'."},
      {"server key slip", {{"servers", {{{"id", "main"}, {"tcpport", 5}, {"devices", {unit1}}}}}},
       "Server 'main': 'tcpport' is not a key of a server - did you mean 'tcpPort'?"},
      {"server key unknown", {{"servers", {{{"id", "main"}, {"unit", 5}, {"devices", {unit1}}}}}},
       "Server 'main': 'unit' is not a key of a server; it takes id, mode, port, baud, dataBits, parity, stopBits, "
       "tcpPort, listen, gateway, maxClients, faults and devices."},
      {"mode", {{"servers", {{{"id", "main"}, {"mode", "udp"}, {"devices", {unit1}}}}}},
       "Server 'main': 'mode' must be serial, tcp or rtu-tcp, not 'udp'."},
      {"parity", {{"servers", {{{"id", "main"}, {"parity", "n"}, {"devices", {unit1}}}}}},
       "Server 'main': 'parity' must be N, E or O, not 'n'."},
      {"listen", {{"servers", {{{"id", "main"}, {"listen", "10.0.0.1"}, {"devices", {unit1}}}}}},
       "Server 'main': 'listen' must be 0.0.0.0 or 127.0.0.1, not '10.0.0.1'."},
      {"stop bits", {{"servers", {{{"id", "main"}, {"stopBits", 3}, {"devices", {unit1}}}}}},
       "Server 'main': 'stopBits' must be a whole number from 1 to 2, not 3."},
      {"baud", {{"servers", {{{"id", "main"}, {"baud", "fast"}, {"devices", {unit1}}}}}},
       "Server 'main': 'baud' must be a whole number from -2147483648 to 2147483647, not 'fast'."},
      {"tcp port", {{"servers", {{{"id", "main"}, {"mode", "tcp"}, {"tcpPort", 0}, {"devices", {unit1}}}}}},
       "Server 'main': the TCP port must be between 1 and 65535."},
      {"gateway", {{"servers", {{{"id", "main"}, {"gateway", "yes"}, {"devices", {unit1}}}}}},
       "Server 'main': 'gateway' must be true or false, not 'yes'."},
      {"max clients", {{"servers", {{{"id", "main"}, {"maxClients", 0}, {"devices", {unit1}}}}}},
       "Server 'main': 'maxClients' must be a whole number from 1 to 10000, not 0."},
      {"server fault range", {{"servers", {{{"id", "main"}, {"faults", {{"delayMs", 20000}}}, {"devices", {unit1}}}}}},
       "Server 'main': 'faults.delayMs' must be a whole number from 0 to 10000, not 20000."},
      {"server faults not an object", {{"servers", {{{"id", "main"}, {"faults", 1}, {"devices", {unit1}}}}}},
       "Server 'main': 'faults' must be an object such as {\"delayMs\": 0}, not 1."},
      {"devices not a list", {{"servers", {{{"id", "main"}, {"devices", unit1}}}}},
       "Server 'main': 'devices' must be a list of devices, not {\"unit\":1}."},
      {"no devices", {{"servers", {{{"id", "main"}, {"devices", Json::array()}}}}}, "Server 'main' needs at least one device."},
      {"two devices on a unit", {{"servers", {{{"id", "main"}, {"devices", {{{"unit", 17}}, {{"unit", "17"}}}}}}}},
       "Server 'main' has two devices with unit 17."},
      {"device not an object", with_device("meter"),
       "Server 'main', device 1: a device must be an object such as {\"unit\": 1, \"size\": 1000}, not 'meter'."},
      {"no unit", with_device({{"size", 10}}), "Server 'main', device 1: 'unit' is missing: a device needs its slave ID, 1 to 247."},
      {"unit not a number", with_device({{"unit", "one"}}),
       "Server 'main', device 1: 'unit' must be a whole number from 1 to 247, not 'one'."},
      {"unit out of range", with_device({{"unit", 248}}), "Server 'main', unit 248: the slave ID must be between 1 and 247."},
      {"device key slip", with_device({{"unit", 3}, {"generator", Json::array()}}),
       "Server 'main', unit 3: 'generator' is not a key of a device - did you mean 'generators'?"},
      {"size", with_device({{"unit", 3}, {"size", 65537}}), "Server 'main', unit 3: each table holds 1 to 65536 addresses."},
      {"size not a number", with_device({{"unit", 3}, {"size", true}}), "Server 'main', unit 3: 'size' must be a whole number, not true."},
      {"name too long", with_device({{"unit", 3}, {"name", std::string(65, 'n')}}),
       "Server 'main', unit 3: 'name' must be text of at most 64 characters, not '" + std::string(65, 'n') + "'."},
      {"map", with_device({{"unit", 3}, {"map", "my map"}}),
       "Server 'main', unit 3: 'map' must be the name of a register map, or null for none, not 'my map'."},
      {"on", with_device({{"unit", 3}, {"on", 2}}), "Server 'main', unit 3: 'on' must be true or false, not 2."},
      {"device fault key", with_device({{"unit", 3}, {"faults", {{"anyUnit", true}}}}),
       "Server 'main', unit 3: 'faults.anyUnit' is not a key of a device's faults; it takes delayMs, dropPercent, "
       "exceptionPercent and exceptionCode."},
      {"device fault range", with_device({{"unit", 3}, {"faults", {{"dropPercent", "150"}}}}),
       "Server 'main', unit 3: 'faults.dropPercent' must be a number from 0 to 100, not '150'."},
      {"exception code", with_device({{"unit", 3}, {"faults", {{"exceptionCode", 0}}}}),
       "Server 'main', unit 3: 'faults.exceptionCode' must be a whole number from 1 to 255, not 0."},
      {"table name slip", with_device({{"unit", 3}, {"tables", {{"holdings", Json::array()}}}}),
       "Server 'main', unit 3: 'tables.holdings' is not a key of a device's tables - did you mean 'holding'?"},
      {"table not a list", with_device({{"unit", 3}, {"tables", {{"coils", 1}}}}),
       "Server 'main', unit 3: 'tables.coils' must be a list of runs such as [[0, [1, 2]]], not 1."},
      {"malformed run", with_device({{"unit", 3}, {"tables", {{"holding", {{0, {1}}, {5, 6}}}}}}),
       "Server 'main', unit 3: run 2 of holding must be [first address, [value, ...]], not [5,6]."},
      {"run start", with_device({{"unit", 3}, {"tables", {{"inputs", {{-1, {1}}}}}}}),
       "Server 'main', unit 3: run 1 of inputs must start at a whole number from 0 to 65535, not -1."},
      {"run past the end", with_device({{"unit", 3}, {"size", 10}, {"tables", {{"holding", {{8, {1, 2, 3}}}}}}}),
       "Server 'main', unit 3: holding 8 to 10 is past the table's 10 addresses."},
      {"coil value", with_device({{"unit", 3}, {"tables", {{"coils", {{4, {1, 2}}}}}}}),
       "Server 'main', unit 3, coils 5: a coil holds 0 or 1, not 2."},
      {"discrete value", with_device({{"unit", 3}, {"tables", {{"discrete", {{0, {-1}}}}}}}),
       "Server 'main', unit 3, discrete 0: a discrete input holds 0 or 1, not -1."},
      {"register value", with_device({{"unit", 3}, {"tables", {{"holding", {{12, {70000}}}}}}}),
       "Server 'main', unit 3, holding 12: a holding register holds 0 to 65535, not 70000."},
      {"input value", with_device({{"unit", 3}, {"tables", {{"inputs", {{0, {1.5}}}}}}}),
       "Server 'main', unit 3, inputs 0: an input register holds 0 to 65535, not 1.5."},
      {"runs overlap", with_device({{"unit", 3}, {"tables", {{"holding", {{20, {1}}, {10, {1, 2, 3}}, {12, {5}}}}}}}),
       "Server 'main', unit 3: two runs of holding both hold holding 12."},
      {"generators not a list", with_device({{"unit", 3}, {"generators", 5}}),
       "Server 'main', unit 3: 'generators' must be a list of generators, not 5."},
      {"generator at its place", with_device({{"unit", 1}, {"generators", {[&] { Json g = ramp; g["periodMs"] = -5; return g; }()}}}),
       "Server 'main', unit 1, holding 10: 'periodMs' must be a number above 0, not -5."},
      {"generator without a place", with_device({{"unit", 1}, {"generators", {ramp, {{"kind", "sine"}}}}}),
       "Server 'main', unit 1, generator 2: 'table' is missing: a sine generator needs table and address."},
      {"generator past the end", with_device({{"unit", 1}, {"size", 11}, {"generators", {ramp_at(5), ramp_at(10, "f32")}}}),
       "Server 'main', unit 1: the generator at holding 10 spans holding 10 to 11, past the table's 11 addresses."},
      {"generators share", with_device({{"unit", 1}, {"generators", {ramp_at(11), ramp_at(10, "u32")}}}),
       "Server 'main', unit 1: the generators at holding 10 and holding 11 share holding 11."},
      {"follow loop", with_device({{"unit", 1}, {"generators", {follow_at(20, 30), ramp_at(5), follow_at(30, 20)}}}),
       "Server 'main', unit 1: the follow at holding 20 follows itself (holding 20 -> holding 30 -> holding 20)."},
      {"follow source past the end", with_device({{"unit", 1}, {"size", 100}, {"generators", {follow_at(40, 99)}}}),
       "Server 'main', unit 1: the follow at holding 40 reads holding 99 to 100, past the table's 100 addresses."},
      {"follow of itself", with_device({{"unit", 1}, {"generators", {follow_at(40, 40)}}}),
       "Server 'main', unit 1: the follow at holding 40 follows itself (holding 40 -> holding 40)."},
      {"two servers with one id", two({{"id", "a"}, {"devices", {unit1}}}, {{"id", "a"}, {"devices", {unit1}}}),
       "The plant has two servers with id 'a'."},
      {"one serial port",
       two({{"id", "a"}, {"port", "/dev/ttyUSB0"}, {"devices", {unit1}}}, {{"id", "b"}, {"port", "/dev/ttyUSB0"}, {"devices", {unit1}}}),
       "Servers 'a' and 'b' both use serial port '/dev/ttyUSB0'."},
      {"one TCP port",
       two({{"id", "a"}, {"mode", "tcp"}, {"listen", "127.0.0.1"}, {"devices", {unit1}}},
           {{"id", "b"}, {"mode", "rtu-tcp"}, {"devices", {unit1}}}),
       "Servers 'a' and 'b' both listen on TCP port 502."},
  };
  // Keeps every sentence seen so far, so a repeated sentence fails: each fault must read
  // differently from all the others.
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    // Labels any failure inside this loop pass with the case's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.data), c.sentence);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), c.sentence), 0) << "each sentence once";
    seen.push_back(c.sentence);
  }
}

// Servers and devices that stand apart are taken: serial servers without a port yet, TCP
// servers on different ports, a follow chain that ends, a generator next to another.
TEST(PlantConfig, WhatStandsApartIsTaken) {
  // Servers a, b and e are serial with no port, so an empty port is not counted as a shared one.
  // The TCP servers c and d differ only in port, 1502 against 1503.
  const Json unit1 = {{"unit", 1}};
  // In server e the follow chain runs 0 to 2 to 4 and ends where no generator stands. The constant
  // at holding 3 sits beside the follow at 2, which with no format covers only 2. The constant at
  // coils 0 shares its address with the follow at holding 0 but sits in another table, so no place
  // is shared.
  const Json plant = {{"servers",
                       {{{"id", "a"}, {"devices", {unit1}}},
                        {{"id", "b"}, {"devices", {unit1}}},
                        {{"id", "c"}, {"mode", "tcp"}, {"tcpPort", 1502}, {"devices", {unit1}}},
                        {{"id", "d"}, {"mode", "tcp"}, {"tcpPort", 1503}, {"devices", {unit1}}},
                        {{"id", "e"},
                         {"devices",
                          {{{"unit", 1},
                            {"generators",
                             {{{"kind", "follow"}, {"table", "holding"}, {"address", 0}, {"source", {{"table", "holding"}, {"address", 2}}}, {"lagMs", 0}},
                              {{"kind", "follow"}, {"table", "holding"}, {"address", 2}, {"source", {{"table", "holding"}, {"address", 4}}}, {"lagMs", 0}},
                              {{"kind", "constant"}, {"table", "holding"}, {"address", 3}, {"value", 1}},
                              {{"kind", "constant"}, {"table", "coils"}, {"address", 0}, {"value", 1}},
                              // Sources inside each other's spans, not at their starts: the
                              // registers as they stand, no loop.
                              {{"kind", "follow"}, {"table", "holding"}, {"address", 10}, {"format", "u32"},
                               {"source", {{"table", "holding"}, {"address", 21}, {"format", "u16"}}}, {"lagMs", 0}},
                              {{"kind", "follow"}, {"table", "holding"}, {"address", 20}, {"format", "u32"},
                               {"source", {{"table", "holding"}, {"address", 11}, {"format", "u16"}}}, {"lagMs", 0}}}}}}}}}}};
  EXPECT_EQ(refusal(plant), "");
}

// Read on their own, a server and a device say where as far as they know it.
TEST(PlantConfig, AServerOrDeviceReadAlone) {
  // Read alone, a server has no id and needs no devices, unlike inside a plant, where "no devices"
  // is refused.
  const ServerConfig line = server_from_json({{"mode", "tcp"}, {"tcpPort", 1502}});
  EXPECT_EQ(line.id, "");
  EXPECT_TRUE(line.devices.empty()) << "a line alone, its devices left as they are";
  // With no server around it, the device's place becomes "Unit 300" at the head of the sentence.
  // With no unit either, no place is given at all. A server with no id calls itself "The server",
  // and once its id "x" is read its device faults carry "Server 'x'".
  const struct {
    std::string_view name;
    std::function<void()> read;
    std::string sentence;
  } cases[] = {
      {"device unit", [] { device_from_json({{"unit", 300}}); }, "Unit 300: the slave ID must be between 1 and 247."},
      {"device key", [] { device_from_json({{"unit", 2}, {"nmae", "x"}}); }, "Unit 2: 'nmae' is not a key of a device - did you mean 'name'?"},
      {"device without unit", [] { device_from_json(Json::object()); }, "'unit' is missing: a device needs its slave ID, 1 to 247."},
      {"server line", [] { server_from_json({{"mode", "ascii"}}); }, "'mode' must be serial, tcp or rtu-tcp, not 'ascii'."},
      {"server devices", [] { server_from_json({{"devices", {{{"unit", 4}}, {{"unit", 4}}}}}); }, "The server has two devices with unit 4."},
      {"server device", [] { server_from_json({{"id", "x"}, {"devices", {{{"unit", 4}, {"size", 0}}}}}); },
       "Server 'x', unit 4: each table holds 1 to 65536 addresses."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ADD_FAILURE marks a read that should have been refused but returned. Exceptions other than
    // BadInput are left to fail the test.
    try {
      c.read();
      ADD_FAILURE() << "taken";
    } catch (const BadInput& error) {
      EXPECT_EQ(std::string(error.what()), c.sentence);
    }
  }
}

// The plant's limits hold at their edge and refuse one past it, saying where.
TEST(PlantConfig, LimitsHoldAtTheirEdge) {
  // Each server gets a unique id, s0, s1 and so on, and one device of size 1, so the only rule the
  // count can trip is the server limit, not the address budget.
  const auto servers = [](std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"id", "s" + std::to_string(i)}, {"devices", {{{"unit", 1}, {"size", 1}}}}});
    return Json{{"servers", list}};
  };
  EXPECT_EQ(refusal(servers(PLANT_SERVERS_MAX)), "");
  EXPECT_EQ(refusal(servers(PLANT_SERVERS_MAX + 1)), "A plant holds at most 256 servers, not 257.");

  // Units cycle through 1 to 247 by (unit - 1) % 247 + 1, so the 248th device gets unit 1 again.
  // The expected sentence for 248 is the device count, so the count is reported and not the
  // repeated unit.
  const auto devices = [](int count, int size) {
    Json list = Json::array();
    for (int unit = 1; unit <= count; ++unit) list.push_back({{"unit", (unit - 1) % 247 + 1}, {"size", size}});
    return Json{{"servers", {{{"id", "big"}, {"devices", list}}}}};
  };
  // At size 1, 247 devices use only 247 addresses, so the count limit is tested on its own.
  EXPECT_EQ(refusal(devices(247, 1)), "");
  EXPECT_EQ(refusal(devices(248, 1)), "Server 'big' holds at most 247 devices, not 248.");
  // 128 full devices are the plant's whole address budget; the 129th passes it, even on
  // another server.
  EXPECT_EQ(refusal(devices(128, 65536)), "");
  // 128 devices of 65536 addresses make 8388608, exactly the limit, so each device counts its size
  // once in the budget. The one more address sits on a separate server, which shows the budget is
  // a sum over the whole plant.
  Json over = devices(128, 65536);
  over["servers"].push_back({{"id", "more"}, {"devices", {{{"unit", 9}, {"size", 1}}}}});
  EXPECT_EQ(refusal(over), "Server 'more', unit 9: past the plant's limit of 8388608 table addresses over all devices.");

  // Addresses i % 65536 stay distinct for up to 65536 generators, and any beyond move to the
  // inputs table, so no two constants share a register and the only rule in play is the generator
  // count.
  const auto generators = [](std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back({{"kind", "constant"}, {"table", "holding"}, {"address", i % 65536}, {"value", 1}});
      if (i >= 65536) list.back()["table"] = "inputs";
    }
    // One device of full size holds them all, so every address the generators use lies inside its
    // table.
    return with_device({{"unit", 5}, {"size", 65536}, {"generators", list}});
  };
  EXPECT_EQ(refusal(generators(PLANT_GENERATORS_MAX)), "");
  EXPECT_EQ(refusal(generators(PLANT_GENERATORS_MAX + 1)), "Server 'main', unit 5: past the plant's limit of 20000 generators.");
}

// A plant made in code is held to the same plant-wide rules.
TEST(PlantConfig, APlantMadeInCodeIsChecked) {
  // Each case changes a freshly built plant and is checked with check_plant directly, with no JSON
  // read at all.
  struct Case {
    std::string_view name;
    std::function<void(PlantConfig&)> change;
    std::string sentence;
  };
  // The "bad id" sentence carries no server place, unlike the same fault read from JSON, which
  // opens with "Server 1:".
  const Case cases[] = {
      {"as made", [](PlantConfig&) {}, ""},
      {"no servers", [](PlantConfig& p) { p.servers.clear(); }, "A plant needs at least one server."},
      {"bad id", [](PlantConfig& p) { p.servers[1].id = "a b"; }, "'id' must be 1 to 40 letters, digits, '_', '-' or '.', not 'a b'."},
      {"same id", [](PlantConfig& p) { p.servers[1].id = "main"; }, "The plant has two servers with id 'main'."},
      {"no device", [](PlantConfig& p) { p.servers[1].devices.clear(); }, "Server 'b' needs at least one device."},
      {"same unit", [](PlantConfig& p) { p.servers[1].devices.push_back(p.servers[1].devices[0]); }, "Server 'b' has two devices with unit 1."},
      {"same TCP port", [](PlantConfig& p) { p.servers[0].settings["mode"] = "tcp"; }, "Servers 'main' and 'b' both listen on TCP port 502."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt inside the loop, so one case's change never carries into the next.
    PlantConfig plant = default_plant();
    // Server b is a copy of main in rtu-tcp mode. "As made" passes, so main as built by default
    // does not listen on TCP. The "same TCP port" case turns main to tcp, and both then use port
    // 502.
    plant.servers.push_back(plant.servers[0]);
    plant.servers[1].id = "b";
    plant.servers[1].settings["mode"] = "rtu-tcp";
    c.change(plant);
    std::string said;
    try {
      check_plant(plant);
    } catch (const BadInput& error) {
      said = error.what();
    }
    EXPECT_EQ(said, c.sentence);
  }
}

// A run starts at the first non-zero value and ends at the last. A stretch of five zeros stays
// inside a run, and six or more split it in two. Leading and trailing zeros are dropped.
TEST(PlantConfig, RunsAreTheStretchesThatAreNotZero) {
  struct Case {
    std::string_view name;
    std::vector<std::uint16_t> values;
    std::vector<TableRun> runs;
  };
  // Worked example: {0, 1, 0, 0, 0, 0, 0, 2, 0} starts at index 1, keeps the five zeros, drops the
  // last zero, and gives one run at 1 of seven values. {1, 0 x6, 2} splits into runs at 0 and at
  // 7.
  const std::vector<Case> cases{
      {"all zero", {0, 0, 0}, {}},
      {"empty", {}, {}},
      {"five zeros stay inside", {0, 1, 0, 0, 0, 0, 0, 2, 0}, {{1, {1, 0, 0, 0, 0, 0, 2}}}},
      {"six zeros split", {1, 0, 0, 0, 0, 0, 0, 2}, {{0, {1}}, {7, {2}}}},
      {"first and last", {9, 0, 0, 0, 0, 0, 0, 0, 0, 65535}, {{0, {9}}, {9, {65535}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs_of(c.values), c.runs);
    // The same values as bytes, for the byte overload of runs_of. 65535 becomes 255 on conversion,
    // so the expected runs are narrowed the same way and the zero stretches line up exactly as
    // before.
    const std::vector<std::uint8_t> bits(c.values.begin(), c.values.end());
    std::vector<TableRun> bit_runs = c.runs;
    for (TableRun& run : bit_runs) {
      // TableRun values are int, so the narrowing to a byte is cast back to int before the
      // comparison.
      for (int& v : run.values) v = static_cast<std::uint8_t>(v);
    }
    EXPECT_EQ(runs_of(bits), bit_runs);
  }
}

// A first start's plant: one server "main" as the simulator's defaults, answering an absent
// unit on Modbus TCP with 0x0B as before, holding one device; it reads back as written.
TEST(PlantConfig, TheDefaultPlant) {
  // A single server built from the simulator's defaults, with gateway set, unlike the false that a
  // read server gets when the key is left out.
  const PlantConfig plant = default_plant();
  ASSERT_EQ(plant.servers.size(), 1u);
  const ServerConfig& main = plant.servers[0];
  EXPECT_EQ(main.id, "main");
  EXPECT_EQ(main.settings, sim_defaults());
  EXPECT_TRUE(main.gateway);
  ASSERT_EQ(main.devices.size(), 1u);
  EXPECT_EQ(main.devices[0].unit, 1);
  EXPECT_EQ(main.devices[0].name, "Unit 1");
  EXPECT_EQ(main.devices[0].size, 1000u);
  // Reading and writing the default plant once more must give the same document, so a first
  // start's plant can be saved and loaded again.
  EXPECT_EQ(plant_json(plant_from_json(plant_json(plant))), plant_json(plant));
}

}  // namespace
}  // namespace tolvane::plant
