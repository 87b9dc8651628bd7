// /ports, /connect, /disconnect, /timing, /state and /quit: thin wrappers round the session.
// GET /log goes back through the traffic log a page at a time, for a page whose first /state
// asked for only the newest few entries.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "api/conventions.hpp"
#include "api/routes.hpp"
#include "master/traffic_log.hpp"
#include "plan/run_service.hpp"
#include "plant/plant.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"
#include "simulator.hpp"
#include "store.hpp"
#include "transport/ports.hpp"
#include "util/clock.hpp"
#include "util/numbers.hpp"

namespace tolvane::api {

namespace {

// The most log entries one answer carries, from /state or /log.
constexpr std::int64_t LOG_PAGE_MAX = 1000;

Json ok() { return {{"ok", true}}; }

Json log_json(const std::vector<LogEntry>& entries) {
  Json log = Json::array();
  for (const auto& entry : entries) log.push_back(entry.as_json());
  return log;
}

// `logLimit` of /state: as its other keys, a value that is no whole number is ignored.
std::size_t state_log_limit(const httplib::Request& request) {
  const std::int64_t limit = query_number(request, "logLimit").value.value_or(LOG_PAGE_MAX);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, LOG_PAGE_MAX));
}

void ports(const httplib::Request&, httplib::Response& response) {
  Json list = Json::array();
  for (const auto& entry : list_ports()) list.push_back(entry.as_json());
  send_json(response, {{"ports", std::move(list)}});
}

void connect(const httplib::Request& request, httplib::Response& response) {
  session().connect(_body(request));
  send_json(response, {{"ok", true}, {"connection", session().connection()}});
}

void disconnect(const httplib::Request&, httplib::Response& response) {
  session().disconnect();
  send_json(response, ok());
}

void timing(const httplib::Request& request, httplib::Response& response) {
  session().apply_timing(_body(request));
  send_json(response, ok());
}

// The run's state without its steps: the page fetches those from /run when `index` moves.
Json run_summary() {
  Json run = plan::run_service().state(std::numeric_limits<std::int64_t>::max());
  run.erase("steps");
  return run;
}

// Members are read one after another without a common lock; the page asks again soon anyway.
// Block data, the biggest member, comes only when the poller's version moved past `v`, and
// last, as the poller's own JSON text spliced in before the closing brace: made into a JSON
// object again it would cost more than everything else in the reply.
void state(const httplib::Request& request, httplib::Response& response) {
  const std::int64_t cursor = query_number(request, "log").value.value_or(0);  // not a number: from the start
  const std::int64_t seen_version = query_number(request, "v").value.value_or(-1);
  Session& s = session();
  const auto [entries, newest] = s.log().since(cursor, state_log_limit(request));
  Json log = log_json(entries);
  const std::int64_t version = s.poller().version();
  Json reply = {{"connection", s.connection()},
                {"polling", s.poller().running()},
                {"stats", s.stats().as_dict()},
                {"version", version},
                {"log", std::move(log)},
                {"logSeq", newest},
                {"logReset", cursor > newest},
                {"scan", s.scanner().status()},
                {"record", s.recorder().status()},
                {"sim", simulator().summary()},
                {"plant", plant::plant().summary()},
                {"run", run_summary()},
                {"now", wall_seconds()}};
  // Cheap to send every time: a page that sees one move fetches what changed (GET /workspace).
  reply["blocksRevision"] = s.poller().blocks_revision();
  reply["workspaceRevision"] = store::workspace_revision();
  std::string body = dump_json(reply);
  if (seen_version != version) {
    body.pop_back();  // the reply object's closing brace
    body += ",\"blocks\":";
    body += s.poller().snapshot_text();
    body += '}';
  }
  response.status = 200;
  response.set_content(body, "application/json");
}

// Unlike /state, which must never fail, a mistyped cursor here is said: the caller would
// otherwise get a page of the log it did not ask for.
void older_log(const httplib::Request& request, httplib::Response& response) {
  const QueryNumber before = query_number(request, "before");
  const QueryNumber limit = query_number(request, "limit");
  if ((before.present && !before.value) || (limit.present && !limit.value)) {
    throw BadInput("before and limit must be whole numbers.");
  }
  const TrafficLog& log = session().log();
  const std::int64_t below = before.value.value_or(log.newest() + 1);
  const auto page = log.before(below, static_cast<std::size_t>(std::clamp<std::int64_t>(limit.value.value_or(500), 0, LOG_PAGE_MAX)));
  send_json(response, {{"log", log_json(page.entries)}, {"more", page.more}});
}

void quit(const httplib::Request&, httplib::Response& response) {
  session().disconnect();
  if (const auto close_window = hooks().on_quit) close_window();
  send_json(response, ok());
}

}  // namespace

void add_connection_routes(httplib::Server& server) {
  server.Get(route("/ports"), ports);
  server.Post(route("/connect"), connect);
  server.Post(route("/disconnect"), disconnect);
  server.Post(route("/timing"), timing);
  server.Get(route("/state"), state);
  server.Get(route("/log"), older_log);
  server.Post(route("/quit"), quit);
}

}  // namespace tolvane::api
