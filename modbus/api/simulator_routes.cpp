// /sim/*: start, stop, faults, the four tables (filled by hand or from a register map) and the
// simulator's own log. The simulator is independent of the master-side connection and does its
// own locking.

#include <httplib.h>

#include "api/conventions.hpp"
#include "api/routes.hpp"
#include "maps/map_store.hpp"
#include "maps/sim_fill.hpp"
#include "protocol/errors.hpp"
#include "simulator.hpp"
#include "util/numbers.hpp"

namespace tolvane::api {

namespace {

// The most values one /sim/data reply carries, however large a `count` the client asks for.
constexpr std::int64_t DATA_COUNT_MAX = 2000;

Json ok() { return {{"ok", true}}; }

// A `log` that is absent or not a number both come out as 0 here, with no error, unlike `start`
// and `count` in /sim/data.
void state(const httplib::Request& request, httplib::Response& response) {
  send_json(response, simulator().state(query_number(request, "log").value.value_or(0)));
}

void start(const httplib::Request& request, httplib::Response& response) {
  simulator().start(_body(request));
  // The reply carries the state just after starting, so the page needs no second request to see
  // it.
  send_json(response, {{"ok", true}, {"state", simulator().state(0)}});
}

void stop(const httplib::Request&, httplib::Response& response) {
  simulator().stop();
  send_json(response, ok());
}

void faults(const httplib::Request& request, httplib::Response& response) {
  simulator().set_faults(_body(request));
  // The faults are read back after setting, so the reply shows what the simulator holds rather
  // than echoing the body.
  send_json(response, {{"ok", true}, {"faults", simulator().faults()->as_json()}});
}

void data(const httplib::Request& request, httplib::Response& response) {
  const std::string table = request.has_param("table") ? request.get_param_value("table") : "holding";
  const QueryNumber start = query_number(request, "start");
  const QueryNumber count = query_number(request, "count");
  // An absent parameter takes its default below; one that is present but not a number is refused
  // rather than silently read as the default.
  if ((start.present && !start.value) || (count.present && !count.value)) {
    throw BadInput("start and count must be numbers.");
  }
  // Without `start` the read begins at 0, and without `count` it takes 100. A count of 5000 is cut
  // to 2000.
  const std::vector<int> values = simulator().read(table, start.value.value_or(0), std::min(count.value.value_or(100), DATA_COUNT_MAX));
  send_json(response, {{"values", values}, {"version", simulator().version()}, {"size", simulator().size()}});
}

void write(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const std::vector<std::int64_t> values = write_values(body);
  const auto address = _int(body, "address", 0, 65535, "Address");
  // The table defaults to holding here, just as /sim/data does.
  simulator().write(text(body, "table", "holding"), address, values);
  send_json(response, ok());
}

void clear(const httplib::Request&, httplib::Response& response) {
  simulator().clear();
  send_json(response, ok());
}

// {"map": name} fills the tables from the map; null or "" forgets the map they came from.
void fill_from_map(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const auto found = body.find("map");
  // A missing `map` key is refused, while an explicit null is accepted and means forget.
  if (found == body.end() || !(found->is_null() || found->is_string())) {
    throw BadInput("map must be the name of a map, or null to forget the map the tables were filled from.");
  }
  const std::string name = found->is_string() ? found->get<std::string>() : "";
  // Null and "" take the same path: no fill is done, so the reply gives 0 points and whatever size
  // the tables already have.
  if (name.empty()) {
    simulator().set_map("");
    send_json(response, {{"ok", true}, {"points", 0}, {"size", simulator().size()}});
    return;
  }
  const maps::SimFill filled = maps::fill_simulator(simulator(), maps::map_store(), name);
  send_json(response, {{"ok", true}, {"points", filled.points}, {"size", filled.size}});
}

void clear_log(const httplib::Request&, httplib::Response& response) {
  simulator().log().clear();
  send_json(response, ok());
}

}  // namespace

// Only state and data are GETs, since they only read; every route that changes the simulator is a
// POST.
void add_simulator_routes(httplib::Server& server) {
  server.Get(route("/sim/state"), state);
  server.Post(route("/sim/start"), start);
  server.Post(route("/sim/stop"), stop);
  server.Post(route("/sim/faults"), faults);
  server.Get(route("/sim/data"), data);
  server.Post(route("/sim/write"), write);
  server.Post(route("/sim/clear"), clear);
  server.Post(route("/sim/map"), fill_from_map);
  server.Post(route("/sim/log/clear"), clear_log);
}

}  // namespace tolvane::api
