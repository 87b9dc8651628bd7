// /maps, /maps/<name>, /maps/<name>/import, /export, /blocks, /write and /devices: register
// maps and their binding to slave IDs, kept by the engine's map store. The routes parse and
// format; the rules live in modbus/maps/.

#include <httplib.h>

#include <algorithm>
#include <unordered_map>

#include "api/conventions.hpp"
#include "api/routes.hpp"
#include "maps/block_plan.hpp"
#include "maps/map_csv.hpp"
#include "maps/map_store.hpp"
#include "maps/point_value.hpp"
#include "protocol/errors.hpp"
#include "protocol/request.hpp"
#include "session.hpp"
#include "util/numbers.hpp"

namespace tolvane::api {

namespace {

using maps::DeviceMap;
using maps::Point;

// Used when the body has no `intervalMs` or gives null. Anything below the shortest value, or
// anything that is not a number, is refused.
constexpr double DEFAULT_INTERVAL_MS = 1000;
constexpr double SHORTEST_INTERVAL_MS = 10;

// The map named by the path, or 404 by NotFound.
std::shared_ptr<const DeviceMap> named_map(const httplib::Request& request) {
  // `matches[1]` is the capture group of the route pattern: the text between "/maps/" and the next
  // slash.
  const std::string name = request.matches[1].str();
  auto map = maps::map_store().find(name);
  if (!map) throw NotFound("There is no map named '" + name + "'.");
  return map;
}

// The path's map name for a map about to be made or replaced; BadInput when no map may carry it.
std::string new_map_name(const httplib::Request& request) {
  std::string name = request.matches[1].str();
  if (!maps::valid_name(name)) throw BadInput("A map's name is 1 to 64 letters, digits, '_', '.' or '-'.");
  return name;
}

void list_maps(const httplib::Request&, httplib::Response& response) { send_json(response, maps::map_store().summary()); }

void get_map(const httplib::Request& request, httplib::Response& response) {
  send_json(response, maps::map_json(*named_map(request)));
}

void put_map(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const std::string name = new_map_name(request);
  const auto points = body.find("points");
  // Checked here so that a missing or non-list `points` gets this message before `map_from_json`
  // reads the body.
  if (points == body.end() || !points->is_array()) throw BadInput("A map needs its points, as a list.");
  DeviceMap map = maps::map_from_json(name, body);
  // The count is read before the map is moved into the store.
  const std::size_t count = map.points.size();
  maps::map_store().put(std::move(map));
  send_json(response, {{"ok", true}, {"points", count}});
}

void delete_map(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1].str();
  // `remove` gives false when no map had that name, which is answered with 404.
  if (!maps::map_store().remove(name)) throw NotFound("There is no map named '" + name + "'.");
  send_json(response, {{"ok", true}});
}

maps::Notation notation_of(const Json& body) {
  // A body without `notation` counts as "0-based".
  const std::string name = text(body, "notation", "0-based");
  const auto notation = maps::notation_from(name);
  if (!notation) throw BadInput("notation must be one of 0-based, 1-based, register.");
  return *notation;
}

void import_map(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const std::string name = new_map_name(request);
  const auto csv = body.find("csv");
  if (csv == body.end() || !csv->is_string()) throw BadInput("No CSV in the request.");
  // `get_ref` reads the CSV text in place instead of copying it out of the JSON.
  DeviceMap map = maps::read_map_csv(name, csv->get_ref<const std::string&>(), notation_of(body));
  const std::size_t count = map.points.size();
  maps::map_store().put(std::move(map));
  send_json(response, {{"ok", true}, {"points", count}});
}

void export_map(const httplib::Request& request, httplib::Response& response) {
  const auto map = named_map(request);
  response.set_header("Content-Disposition", "attachment; filename=\"" + map->name + ".csv\"");
  response.set_content(maps::write_map_csv(*map), "text/csv; charset=utf-8");
}

// The points named in `body["points"]` in the map's order, or all of them.
std::vector<Point> chosen_points(const DeviceMap& map, const Json& body) {
  const auto names = body.find("points");
  // An absent or null `points` gives every point of the map, in the map's order.
  if (names == body.end() || names->is_null()) return map.points;
  if (!names->is_array()) throw BadInput("points must be a list of point names.");
  std::unordered_map<std::string, const Point*> by_name;
  // When two points share a name, `emplace` keeps the first.
  for (const Point& point : map.points) by_name.emplace(point.name, &point);
  std::vector<Point> chosen;
  // The chosen points follow the order the names are listed in, and a name listed twice gives its
  // point twice.
  for (const Json& name : *names) {
    if (!name.is_string()) throw BadInput("points must be a list of point names.");
    const auto found = by_name.find(name.get<std::string>());
    if (found == by_name.end()) {
      throw BadInput("The map '" + map.name + "' has no point named '" + name.get<std::string>() + "'.");
    }
    chosen.push_back(*found->second);
  }
  return chosen;
}

double interval_ms_of(const Json& body) {
  const auto found = body.find("intervalMs");
  if (found == body.end() || found->is_null()) return DEFAULT_INTERVAL_MS;
  const auto ms = decimal_number(*found);
  // Written as `!(ms >= 10)` so that NaN is refused too. `decimal_number` gives no value when the
  // entry is not a number.
  if (!ms || !(*ms >= SHORTEST_INTERVAL_MS)) throw BadInput("intervalMs must be a number of at least 10.");
  return *ms;
}

// "<map>@<slave> <table> <first>-<last>": one device's blocks sort together and tell where
// they read.
std::string block_id(const DeviceMap& map, std::int64_t slave, const maps::PlannedBlock& block) {
  // The range is inclusive: a block at address 100 with quantity 4 is written as "100-103".
  return map.name + "@" + std::to_string(slave) + " " + std::string(maps::table_name(block.table)) + " " +
         std::to_string(block.address) + "-" + std::to_string(block.address + block.quantity - 1);
}

void map_blocks(const httplib::Request& request, httplib::Response& response) {
  const auto map = named_map(request);
  const Json body = _body(request);
  // Slave IDs are bounded to 1 to 247 here.
  const std::int64_t slave = _int(body, "slave", 1, 247, "Slave ID");
  const double interval_ms = interval_ms_of(body);
  const std::int64_t max_gap =
      body.contains("maxGap") ? _int(body, "maxGap", 0, maps::MAX_REGISTERS, "maxGap") : maps::MAX_GAP;
  Json blocks = Json::array();
  // Each planned block becomes one entry carrying the map's read function for its table, its
  // address range, its points and the same interval as every other block.
  for (const maps::PlannedBlock& block : maps::plan_blocks(chosen_points(*map, body), max_gap)) {
    Json points = Json::array();
    for (const Point& point : block.points) points.push_back(maps::point_json(point));
    blocks.push_back({{"id", block_id(*map, slave, block)},
                      {"slave", slave},
                      {"function", maps::read_function(block.table)},
                      {"address", block.address},
                      {"quantity", block.quantity},
                      {"intervalMs", interval_ms},
                      {"map", map->name},
                      {"points", std::move(points)}});
  }
  send_json(response, {{"blocks", std::move(blocks)}});
}

// The write that puts `registers` (or one bit) at the point: a coil by function 5, one
// register by 6, more by 16.
Request point_write(std::int64_t slave, const Point& point, const std::vector<int>& raw) {
  // Any nonzero first value sets the coil on. `at` throws `std::out_of_range` for an empty
  // encoding rather than reading past the end.
  if (point.table == maps::Table::coils) return write_coil(slave, point.address, raw.at(0) != 0);
  if (raw.size() == 1) return write_register(slave, point.address, raw[0]);
  // `write_registers` takes 64-bit values, so the encoded ints are widened.
  return write_registers(slave, point.address, std::vector<std::int64_t>(raw.begin(), raw.end()));
}

void write_point(const httplib::Request& request, httplib::Response& response) {
  const auto map = named_map(request);
  const Json body = _body(request);
  const std::int64_t slave = _int(body, "slave", 1, 247, "Slave ID");
  const std::string name = text(body, "point");
  // The first point carrying that name is the one written.
  const auto point = std::find_if(map->points.begin(), map->points.end(), [&](const Point& p) { return p.name == name; });
  if (point == map->points.end()) throw BadInput("The map '" + map->name + "' has no point named '" + name + "'.");
  // The point must be marked writable and lie in the coils or holding table, the two tables these
  // writes reach.
  if (!point->writable || (point->table != maps::Table::coils && point->table != maps::Table::holding)) {
    throw BadInput("The point '" + name + "' is read only.");
  }
  const auto value = body.find("value");
  // A null value counts as no value.
  if (value == body.end() || value->is_null()) throw BadInput("Nothing to write.");
  const Request written = point_write(slave, *point, maps::encode_point(*point, *value));
  const HeldLine line = session().hold_line();
  const Result result = line.master->execute(written);
  // Only a successful write asks the poller to refresh the range it touched: slave, function,
  // address and the point's width.
  if (result.ok) {
    session().poller().refresh(slave, written.function(), point->address, point->width());
  }
  // A failed write is reported through the result's own fields rather than thrown.
  send_json(response, result.as_dict());
}

void get_devices(const httplib::Request&, httplib::Response& response) {
  Json list = Json::array();
  for (const maps::BoundDevice& device : maps::map_store().devices()) {
    list.push_back({{"map", device.map}, {"slave", device.slave}});
  }
  send_json(response, {{"devices", std::move(list)}});
}

void put_devices(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const auto list = body.find("devices");
  if (list == body.end() || !list->is_array()) throw BadInput("devices must be a list of {map, slave}.");
  std::vector<maps::BoundDevice> devices;
  for (const Json& element : *list) {
    if (!element.is_object()) throw BadInput("devices must be a list of {map, slave}.");
    // Slave IDs here are bounded only to within a million either way, not to 1 to 247.
    devices.push_back({text(element, "map"), _int(element, "slave", -1'000'000, 1'000'000, "Slave ID")});
  }
  // The whole list is handed to the store at once.
  maps::map_store().set_devices(std::move(devices));
  // The reply is the device list as the store gives it back after the change.
  get_devices(request, response);
}

}  // namespace

void add_map_routes(httplib::Server& server) {
  // A map's name in a path: anything up to the next slash, checked by the routes.
  const std::string map = route("/maps/([^/]+)");
  server.Get(route("/maps"), list_maps);
  server.Get(map, get_map);
  server.Put(map, put_map);
  server.Delete(map, delete_map);
  // Every sub-route extends the same pattern, so `matches[1]` is the map name in each handler.
  server.Post(map + "/import", import_map);
  server.Get(map + "/export", export_map);
  server.Post(map + "/blocks", map_blocks);
  server.Post(map + "/write", write_point);
  server.Get(route("/devices"), get_devices);
  server.Put(route("/devices"), put_devices);
}

}  // namespace tolvane::api
