// /sim/plant/*: the simulated plant - its servers side by side, the devices behind each, their
// tables, generators and CSV files. Routes parse, call the plant or one of its servers, and
// format; the plant and its servers do their own locking.
//
// Where a route names no server it acts on the first one, and where it names no unit on that
// server's first device, so that a client of one server and one device never has to name them.

#include <httplib.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/conventions.hpp"
#include "api/routes.hpp"
#include "maps/map_store.hpp"
#include "plant/generator.hpp"
#include "plant/plant.hpp"
#include "plant/plant_config.hpp"
#include "plant/table_csv.hpp"
#include "protocol/errors.hpp"
#include "simulator.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tolvane::api {

namespace {

using plant::plant;

// As /sim/data caps it: one answer stays small whatever a client asks for.
constexpr std::int64_t DATA_COUNT_MAX = 2000;
// A preview reaches at most a day ahead: a follow integrates every FOLLOW_STEP of it.
constexpr double PREVIEW_SECONDS_MAX = 86400;
constexpr double PREVIEW_SECONDS_DEFAULT = 60;
constexpr std::int64_t PREVIEW_POINTS_DEFAULT = 120;

// One server of the plant and the id it has there.
struct Target {
  std::string id;
  std::shared_ptr<Simulator> server;
};

// The server named `id`, or the first one for "" (NotFound for an unknown id).
Target target(const std::string& id) {
  if (id.empty()) {
    auto first = plant().first();
    return {plant().ids().front(), std::move(first)};
  }
  return {id, plant().server(id)};
}

// The arguments of a GET or DELETE as a JSON object of texts, so that they are read by the
// same rules, and refused with the same sentences, as the members of a body.
Json query_args(const httplib::Request& request) {
  Json args = Json::object();
  for (const auto& [name, value] : request.params) args[name] = value;
  return args;
}

// The entry of devices_state() for `unit` (NotFound as the server words it).
Json device_entry(Simulator& server, int unit) {
  for (Json& device : server.devices_state()) {
    if (device.value("unit", 0) == unit) return device;
  }
  server.device_config(unit);  // throws the server's own NotFound
  throw NotFound("Server has no unit " + std::to_string(unit) + ".");
}

bool has_value(const Json& data, const char* key) {
  const auto found = data.find(key);
  return found != data.end() && !found->is_null() && !(found->is_string() && found->get<std::string>().empty());
}

// `unit` of a request, or the server's first device when it is left out.
int unit_of(Simulator& server, const Json& data) {
  if (has_value(data, "unit")) return static_cast<int>(_int(data, "unit", 1, 247, "The slave ID"));
  const Json devices = server.devices_state();
  if (devices.empty()) throw NotFound("The server has no device.");
  return devices.front().value("unit", 1);
}

// A table's name checked as the simulator checks it.
maps::Table table_of(const Json& data) {
  const std::string name = text(data, "table", "holding");
  const auto table = maps::table_from(name);
  if (!table) throw BadInput("Unknown table " + quoted_input(name) + ".");
  return *table;
}

Json outcome_json(const plant::ServerOutcome& outcome) {
  return {{"id", outcome.id}, {"status", outcome.status}, {"error", outcome.error}, {"hint", outcome.hint}};
}

// "the servers 'a', 'b' and 'c'": names for a sentence.
std::string listed(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += i + 1 == ids.size() ? " and " : ", ";
    out += quoted_input(ids[i]);
  }
  return out;
}

// ---- The plant as a whole ----

void get_plant(const httplib::Request&, httplib::Response& response) {
  send_json(response, plant::plant_json(plant().config()));
}

void put_plant(const httplib::Request& request, httplib::Response& response) {
  plant().replace(plant::plant_from_json(_body(request)));
  send_json(response, {{"ok", true}, {"plant", plant().summary()}});
}

// Starting every server is not one failure: each server that could not start says why in its
// entry, and the reply as a whole says how many did not, so that a script need not read them all.
Json all_started(const std::vector<plant::ServerOutcome>& outcomes) {
  Json servers = Json::array();
  std::vector<const plant::ServerOutcome*> failed;
  for (const auto& outcome : outcomes) {
    servers.push_back(outcome_json(outcome));
    if (outcome.status != "running") failed.push_back(&outcome);
  }
  Json reply = {{"ok", failed.empty()}};
  if (failed.size() == 1) {
    reply["error"] = "Server " + quoted_input(failed.front()->id) + " did not start: " + failed.front()->error;
    reply["hint"] = failed.front()->hint;
  } else if (!failed.empty()) {
    std::vector<std::string> ids;
    for (const auto* outcome : failed) ids.push_back(outcome->id);
    reply["error"] = std::to_string(failed.size()) + " servers did not start: " + listed(ids) + ".";
    reply["hint"] = "Each one's entry in servers says why.";
  }
  reply["servers"] = std::move(servers);
  return reply;
}

std::optional<std::string> server_named(const Json& body) {
  std::string id = text(body, "server");
  if (id.empty()) return std::nullopt;
  return id;
}

void start(const httplib::Request& request, httplib::Response& response) {
  const std::optional<std::string> id = server_named(_body(request));
  const std::vector<plant::ServerOutcome> outcomes = plant().start(id);
  if (!id) {
    send_json(response, all_started(outcomes));
    return;
  }
  Json servers = Json::array();
  for (const auto& outcome : outcomes) servers.push_back(outcome_json(outcome));
  send_json(response, {{"ok", true}, {"servers", std::move(servers)}});
}

void stop(const httplib::Request& request, httplib::Response& response) {
  Json servers = Json::array();
  for (const auto& outcome : plant().stop(server_named(_body(request)))) servers.push_back(outcome_json(outcome));
  send_json(response, {{"ok", true}, {"servers", std::move(servers)}});
}

// The page's one poll: every server in brief, and the one it shows in full.
void state(const httplib::Request& request, httplib::Response& response) {
  const Target shown = target(request.get_param_value("server"));
  Json server = shown.server->state(query_number(request, "log").value.value_or(0));
  server["id"] = shown.id;
  send_json(response, {{"servers", plant().state()}, {"server", std::move(server)}});
}

// ---- Servers and devices ----

// A server's body over what the server has now, when it is there: keys left out keep their
// values. Its devices are the server's own (they change through /sim/plant/device), so that
// the settings' "unit" and "size", which mirror the first device, stay what they are.
Json server_over_existing(Json body) {
  const std::string id = text(body, "id");
  if (id.empty()) return body;
  bool exists = false;
  for (const std::string& known : plant().ids()) exists = exists || known == id;
  if (!exists) return body;
  plant::ServerConfig current = plant().server(id)->config();
  current.id = id;
  Json merged = plant::server_json(current);
  body.erase("devices");
  merged.merge_patch(body);
  return merged;
}

void put_server(const httplib::Request& request, httplib::Response& response) {
  Json body = server_over_existing(_body(request));
  // A new server without devices gets plant's default device; a stand-in is read and dropped
  // so that the server's other keys are checked as in any plant document.
  const bool without_devices = !body.contains("devices");
  if (without_devices) body["devices"] = Json::array({{{"unit", 1}}});
  plant::ServerConfig config = plant::server_from_json(body);
  if (without_devices) config.devices.clear();
  plant().put_server(config);
  send_json(response, {{"ok", true}, {"plant", plant().summary()}});
}

void remove_server(const httplib::Request& request, httplib::Response& response) {
  const std::string id = text(query_args(request), "id");
  if (id.empty()) throw BadInput("Say which server to remove: ?id=<server id>.");
  plant().remove_server(id);
  send_json(response, {{"ok", true}, {"plant", plant().summary()}});
}

void put_device(const httplib::Request& request, httplib::Response& response) {
  Json body = _body(request);
  const Target at = target(text(body, "server"));
  body.erase("server");
  const int unit = static_cast<int>(_int(body, "unit", 1, 247, "The slave ID"));
  body["unit"] = unit;
  const bool with_tables = body.contains("tables");
  Json device = body;
  for (const Json& present : at.server->devices_state()) {
    if (present.value("unit", 0) != unit) continue;
    // Tables are only taken when sent; the device keeps its own otherwise.
    device = plant::device_json(at.server->device_config(unit));
    device.erase("tables");
    device.merge_patch(body);
    break;
  }
  at.server->put_device(plant::device_from_json(device), with_tables);
  send_json(response, {{"ok", true}, {"devices", at.server->devices_state()}});
}

void remove_device(const httplib::Request& request, httplib::Response& response) {
  const Json args = query_args(request);
  const Target at = target(text(args, "server"));
  at.server->remove_device(static_cast<int>(_int(args, "unit", 1, 247, "The slave ID")));
  send_json(response, {{"ok", true}, {"devices", at.server->devices_state()}});
}

// ---- Tables ----

void write(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const Target at = target(text(body, "server"));
  const std::vector<std::int64_t> values = write_values(body);
  const auto address = _int(body, "address", 0, 65535, "Address");
  at.server->write(unit_of(*at.server, body), text(body, "table", "holding"), address, values);
  send_json(response, {{"ok", true}});
}

void data(const httplib::Request& request, httplib::Response& response) {
  const Json args = query_args(request);
  const QueryNumber start = query_number(request, "start");
  const QueryNumber count = query_number(request, "count");
  if ((start.present && !start.value) || (count.present && !count.value)) {
    throw BadInput("start and count must be numbers.");
  }
  const Target at = target(text(args, "server"));
  const int unit = unit_of(*at.server, args);
  const std::vector<int> values = at.server->read(unit, text(args, "table", "holding"), start.value.value_or(0),
                                                  std::min(count.value.value_or(100), DATA_COUNT_MAX));
  send_json(response, {{"values", values},
                       {"version", at.server->version()},
                       {"size", device_entry(*at.server, unit)["size"]}});
}

// The formats of the map bound to the device, for the table's file: a value of two or four
// registers is one row in its own format. No map, or a map no longer kept: plain registers.
std::vector<plant::KnownFormat> formats_of(const Json& device, maps::Table table) {
  const auto map = device.find("map");
  if (map == device.end() || !map->is_string() || map->get<std::string>().empty()) return {};
  const auto found = maps::map_store().find(map->get<std::string>());
  return found ? plant::known_formats(*found, table) : std::vector<plant::KnownFormat>{};
}

void export_table(const httplib::Request& request, httplib::Response& response) {
  const Json args = query_args(request);
  const Target at = target(text(args, "server"));
  const int unit = unit_of(*at.server, args);
  const maps::Table table = table_of(args);
  const std::string name(maps::table_name(table));
  const Json device = device_entry(*at.server, unit);
  const std::vector<int> values = at.server->read(unit, name, 0, device.value("size", std::int64_t{0}));
  response.set_header("Content-Disposition",
                      "attachment; filename=\"" + at.id + "-unit" + std::to_string(unit) + "-" + name + ".csv\"");
  response.set_content(plant::write_table_csv(table, values, formats_of(device, table)), "text/csv; charset=utf-8");
}

// The body is the file itself, whatever type it is sent as: a CSV file is no JSON.
void import_table(const httplib::Request& request, httplib::Response& response) {
  const Json args = query_args(request);
  const Target at = target(text(args, "server"));
  const int unit = unit_of(*at.server, args);
  const maps::Table table = table_of(args);
  std::vector<plant::TableRun> runs;
  std::size_t count = 0;
  for (plant::TableValues& stretch : plant::read_table_csv(table, request.body)) {
    count += stretch.values.size();
    runs.push_back({stretch.address, std::move(stretch.values)});
  }
  at.server->set_table(unit, std::string(maps::table_name(table)), runs);
  send_json(response, {{"ok", true}, {"count", count}});
}

// ---- Generators ----

void restart_generators(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const Target at = target(text(body, "server"));
  const int unit = unit_of(*at.server, body);
  std::optional<std::pair<std::string, std::int64_t>> one;
  if (has_value(body, "table") || has_value(body, "address")) {
    one.emplace(std::string(maps::table_name(table_of(body))), _int(body, "address", 0, 65535, "Address"));
  }
  at.server->restart_generators(unit, one);
  send_json(response, {{"ok", true}, {"devices", at.server->devices_state()}});
}

double preview_seconds(const Json& body) {
  if (!body.contains("seconds")) return PREVIEW_SECONDS_DEFAULT;
  const std::optional<double> seconds = decimal_number(body["seconds"]);
  if (!seconds || !(*seconds > 0) || *seconds > PREVIEW_SECONDS_MAX) {
    throw BadInput("seconds must be a number above 0 and at most 86400 (a day).");
  }
  return *seconds;
}

// Points as [seconds from now, value] pairs: a chart of the next minute is a few kilobytes.
void preview(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const Target at = target(text(body, "server"));
  const int unit = unit_of(*at.server, body);
  const auto generator = body.find("generator");
  if (generator == body.end() || !generator->is_object()) {
    throw BadInput("generator is missing: send the generator to preview as an object.");
  }
  const plant::GeneratorConfig config = plant::generator_from_json(*generator);
  const double seconds = preview_seconds(body);
  const std::int64_t points = body.contains("points")
                                  ? _int(body, "points", 2, static_cast<std::int64_t>(plant::PREVIEW_POINTS_MAX), "points")
                                  : PREVIEW_POINTS_DEFAULT;
  const double step = seconds / static_cast<double>(points - 1);
  // The preview counts its points from the span between two clock readings, which rounding can
  // leave a hair short of `seconds`, losing the last point: a millionth of a step more keeps it.
  const std::vector<plant::PreviewPoint> made = at.server->preview(unit, config, seconds + step * 1e-6, step);
  Json out = Json::array();
  const double from = made.empty() ? 0 : made.front().t;
  for (const plant::PreviewPoint& point : made) {
    out.push_back(Json::array({std::round((point.t - from) * 1000) / 1000, point.value}));
  }
  send_json(response, {{"points", std::move(out)}});
}

}  // namespace

void add_plant_routes(httplib::Server& server) {
  server.Get(route("/sim/plant"), get_plant);
  server.Put(route("/sim/plant"), put_plant);
  server.Post(route("/sim/plant/start"), start);
  server.Post(route("/sim/plant/stop"), stop);
  server.Get(route("/sim/plant/state"), state);
  server.Post(route("/sim/plant/server"), put_server);
  server.Delete(route("/sim/plant/server"), remove_server);
  server.Post(route("/sim/plant/device"), put_device);
  server.Delete(route("/sim/plant/device"), remove_device);
  server.Post(route("/sim/plant/write"), write);
  server.Get(route("/sim/plant/data"), data);
  server.Get(route("/sim/plant/table"), export_table);
  server.Put(route("/sim/plant/table"), import_table);
  server.Post(route("/sim/plant/generators/restart"), restart_generators);
  server.Post(route("/sim/plant/preview"), preview);
}

}  // namespace tolvane::api
