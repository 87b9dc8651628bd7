// /run/check, /run, /run/stop, /run/report and /plans/*: test runs of plans on the open line,
// and the plans kept in the workspace. The routes parse and format; reading, running and
// reporting live in modbus/plan/.

#include <httplib.h>

#include <limits>

#include "api/conventions.hpp"
#include "api/routes.hpp"
#include "plan/plan_store.hpp"
#include "plan/report.hpp"
#include "plan/run_service.hpp"
#include "protocol/errors.hpp"
#include "util/text.hpp"

namespace tolvane::api {

namespace {

// The most characters of a plan's name a report's file name keeps.
constexpr std::size_t FILE_NAME_MAX = 64;

// The plan's text from the body: its `text`, which must be a string.
std::string plan_text(const Json& body) {
  const auto found = body.find("text");
  if (found == body.end() || !found->is_string()) {
    throw BadInput("No plan in the request: send its YAML as \"text\".");
  }
  return found->get<std::string>();
}

// `vars` of a run: names and the texts they stand for; numbers and flags are taken as they
// would be written in YAML.
std::map<std::string, std::string> plan_vars(const Json& body) {
  std::map<std::string, std::string> vars;
  const auto found = body.find("vars");
  if (found == body.end() || found->is_null()) return vars;
  const auto refuse = [] { throw BadInput("vars must be an object of names and their values (texts or numbers)."); };
  if (!found->is_object()) refuse();
  for (const auto& [name, value] : found->items()) {
    if (value.is_string()) {
      vars[name] = value.get<std::string>();
    } else if (value.is_number() || value.is_boolean()) {
      vars[name] = value.dump();
    } else {
      refuse();
    }
  }
  return vars;
}

void check_plan(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const plan::Plan read = plan::run_service().check(plan_text(body), plan_vars(body));
  send_json(response, {{"ok", true}, {"name", read.name}, {"stepCount", read.step_count}});
}

void start_run(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const std::string text = plan_text(body);
  const std::int64_t run = plan::run_service().start(text, plan_vars(body));
  send_json(response, {{"run", run}});
}

void stop_run(const httplib::Request&, httplib::Response& response) {
  send_json(response, {{"stopped", plan::run_service().stop()}});
}

// Like /state, a cursor that is no whole number counts from the start.
void run_state(const httplib::Request& request, httplib::Response& response) {
  send_json(response, plan::run_service().state(query_number(request, "seen").value.value_or(0)));
}

// The plan's name as a file name any system takes: letters, digits, blanks, '_', '.' and '-'
// kept, anything else '_', no dot or blank at either end.
std::string file_stem(const std::string& plan_name) {
  std::string stem;
  for (const char c : plan_name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '_' || c == '-' || c == '.';
    stem += kept ? c : '_';
  }
  const auto edge = [](char c) { return c == ' ' || c == '.'; };
  while (!stem.empty() && edge(stem.front())) stem.erase(stem.begin());
  if (stem.size() > FILE_NAME_MAX) stem.resize(FILE_NAME_MAX);
  while (!stem.empty() && edge(stem.back())) stem.pop_back();
  return stem.empty() ? "plan" : stem;
}

struct ReportFormat {
  std::string_view name;
  std::string_view extension;
  std::string_view content_type;
  std::string (*write)(const plan::RunOutcome&);
};

std::string json_report(const plan::RunOutcome& run) { return dump_json(run.as_json()); }

constexpr ReportFormat REPORT_FORMATS[] = {
    {"html", ".html", "text/html; charset=utf-8", plan::html_report},
    {"junit", ".xml", "application/xml; charset=utf-8", plan::junit_xml},
    {"text", ".txt", "text/plain; charset=utf-8", plan::text_report},
    {"json", ".json", "application/json", json_report},
};

void run_report(const httplib::Request& request, httplib::Response& response) {
  const std::string wanted = request.has_param("format") ? request.get_param_value("format") : "html";
  const ReportFormat* format = nullptr;
  for (const ReportFormat& candidate : REPORT_FORMATS) {
    if (candidate.name == wanted) format = &candidate;
  }
  if (format == nullptr) throw BadInput("format must be junit, text, html or json; " + quoted_input(wanted) + " is none of them.");
  const plan::RunOutcome run = plan::run_service().outcome();
  response.set_header("Content-Disposition",
                      "attachment; filename=\"" + file_stem(run.plan) + std::string(format->extension) + "\"");
  response.set_content(format->write(run), std::string(format->content_type));
}

std::string no_plan(const std::string& name) { return "There is no plan named " + quoted_input(name) + "."; }

void list_plans(const httplib::Request&, httplib::Response& response) { send_json(response, plan::plan_store().summary()); }

void get_plan(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1].str();
  const auto text = plan::plan_store().find(name);
  if (!text) throw NotFound(no_plan(name));
  send_json(response, {{"name", name}, {"text", *text}});
}

void put_plan(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1].str();
  const std::string text = plan_text(_body(request));
  plan::plan_store().put(name, text);
  send_json(response, {{"ok", true}, {"name", name}, {"bytes", text.size()}});
}

void delete_plan(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1].str();
  if (!plan::plan_store().remove(name)) throw NotFound(no_plan(name));
  send_json(response, {{"ok", true}});
}

}  // namespace

void add_plan_routes(httplib::Server& server) {
  server.Post(route("/run/check"), check_plan);
  server.Post(route("/run/stop"), stop_run);
  server.Get(route("/run/report"), run_report);
  server.Post(route("/run"), start_run);
  server.Get(route("/run"), run_state);
  // A plan's name in a path: anything up to the next slash, checked by the store.
  const std::string plan = route("/plans/([^/]+)");
  server.Get(route("/plans"), list_plans);
  server.Get(plan, get_plan);
  server.Put(plan, put_plan);
  server.Delete(plan, delete_plan);
}

}  // namespace tolvane::api
