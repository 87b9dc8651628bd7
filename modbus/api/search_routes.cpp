// /scan, /scan/stop, /scan/clear: the background searches. /log/clear, /log/pause,
// /log/export and /stats/reset: the traffic log and the counters. All return at once; a
// search runs on its own thread and reports through /state.

#include <httplib.h>

#include <memory>

#include "api/conventions.hpp"
#include "api/log_text.hpp"
#include "api/routes.hpp"
#include "api/streamed_reply.hpp"
#include "session.hpp"

namespace tolvane::api {

namespace {

Json ok() { return {{"ok", true}}; }

void scan(const httplib::Request& request, httplib::Response& response) {
  session().require();
  const Json body = _body(request);
  const auto kind = body.find("kind");
  const std::string name = kind == body.end() || kind->is_null() ? "" : kind->is_string() ? kind->get<std::string>()
                                                                                          : kind->dump();
  send_json(response, {{"ok", true}, {"scan", session().scanner().start(name, body)}});
}

void stop_scan(const httplib::Request&, httplib::Response& response) {
  session().scanner().stop();
  send_json(response, ok());
}

void clear_scan(const httplib::Request&, httplib::Response& response) {
  session().scanner().clear();
  send_json(response, ok());
}

void clear_log(const httplib::Request&, httplib::Response& response) {
  session().log().clear();
  send_json(response, ok());
}

void pause_log(const httplib::Request& request, httplib::Response& response) {
  const bool paused = flag(_body(request), "paused");
  session().log().set_paused(paused);
  send_json(response, {{"ok", true}, {"paused", paused}});
}

// GET, so with no side effects: HEAD runs it too. A full log is a file of about 10 MB: it is
// made a piece at a time as the client takes it, never held whole.
void export_log(const httplib::Request& request, httplib::Response& response) {
  const bool csv = request.has_param("format") && request.get_param_value("format") == "csv";
  auto pieces = std::make_shared<LogFilePieces>(session().log(), csv);
  send_in_pieces(response, csv ? "text/csv; charset=utf-8" : "text/plain; charset=utf-8",
                 [pieces] { return pieces->next(); });
}

void reset_stats(const httplib::Request&, httplib::Response& response) {
  session().reset_stats();
  send_json(response, ok());
}

}  // namespace

void add_search_and_log_routes(httplib::Server& server) {
  server.Post(route("/scan"), scan);
  server.Post(route("/scan/stop"), stop_scan);
  server.Post(route("/scan/clear"), clear_scan);
  server.Post(route("/log/clear"), clear_log);
  server.Post(route("/log/pause"), pause_log);
  server.Get(route("/log/export"), export_log);
  server.Post(route("/stats/reset"), reset_stats);
}

}  // namespace tolvane::api
