// Test runs end to end: the real engine on a loopback port, plans checked, run on the demo line
// and followed through GET /run to their end, stopped, refused while one runs, their reports
// downloaded in every format, and plans kept in the workspace through their routes. The plan
// store is also driven directly on a temporary folder. The run service is the process's: each
// test waits for its runs to end before it finishes.

#include <gtest/gtest.h>
#include <httplib.h>

#include <pugixml.hpp>

#include <filesystem>
#include <fstream>

#include "plan/plan.hpp"
#include "plan/plan_store.hpp"
#include "plan/run_service.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"
#include "support/eventually.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using testing::eventually;
using testing::LoopbackApp;
using testing::TempDir;
namespace fs = std::filesystem;

// The energy meter's voltage, the controller's setpoint and an address the meter does not have,
// on the demo line's instruments.
constexpr const char* PASSING_PLAN =
    "name: energy meter acceptance\n"
    "line: {mode: demo}\n"
    "steps:\n"
    "  - name: L1 voltage in range\n"
    "    read: {slave: 1, table: inputs, address: 0, format: f32}\n"
    "    expect: {between: [207, 253]}\n"
    "  - name: setpoint accepted\n"
    "    write: {slave: 2, table: holding, address: 1, values: [700]}\n"
    "  - name: controller follows\n"
    "    until: {read: {slave: 2, table: holding, address: 1}, expect: {equals: 700}, within: 5s, every: 200ms}\n"
    "  - name: no such register\n"
    "    read: {slave: 1, table: inputs, address: 100}\n"
    "    expect: {exception: 2}\n";

// The voltage is never 1 V: the first step fails, the second passes.
constexpr const char* FAILING_PLAN =
    "name: voltage is wrong\n"
    "steps:\n"
    "  - name: L1 voltage is one volt\n"
    "    read: {slave: 1, table: inputs, address: 0, format: f32}\n"
    "    expect: {equals: 1}\n"
    "  - name: L1 voltage in range\n"
    "    read: {slave: 1, table: inputs, address: 0, format: f32}\n"
    "    expect: {between: [207, 253]}\n";

// A run that lasts until it is stopped.
constexpr const char* LONG_PLAN =
    "name: long wait\n"
    "steps:\n"
    "  - name: voltage first\n"
    "    read: {slave: 1, table: inputs, address: 0, format: f32}\n"
    "  - name: settle\n"
    "    wait: 10 min\n"
    "  - name: never reached\n"
    "    read: {slave: 1, table: inputs, address: 0, format: f32}\n";

constexpr const char* FAULTY_PLAN =
    "name: faulty\n"
    "steps:\n"
    "  - name: L1 voltage\n"
    "    read: {slave: 1, table: inputs, address: 0, format: f32}\n"
    "    expext: {between: [207, 253]}\n";

// Each test gets its own web folder and loopback app, but the session and the run service belong
// to the whole process, so the constructor and destructor put both back into a known state.
class PlanRoutes : public ::testing::Test {
 protected:
  // The app needs a web folder with a page in it. Disconnecting means every test starts with no
  // line open; the test that expects "Not connected." relies on this.
  PlanRoutes() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    session().disconnect();
  }
  // A run left going would outlive this fixture and make the next test's POST /run answer 409. So
  // any run is stopped, and the destructor waits until GET /run no longer says "running" before
  // closing the line.
  ~PlanRoutes() override {
    plan::run_service().stop();
    EXPECT_TRUE(eventually([&] { return run_state()["status"] != "running"; })) << "a run outlived its test";
    session().disconnect();
  }

  // Everything stays at zero or empty when no reply came at all. json is parsed without throwing,
  // so a body that is not JSON gives a discarded value instead.
  struct Reply {
    int status = 0;
    std::string body;
    Json json;
    std::string disposition;
    std::string content_type;
  };
  // The body goes out byte for byte with its content type, so a test can send broken JSON. Any
  // method other than GET, PUT or DELETE is sent as POST, under the /api/modbus prefix.
  Reply raw(const std::string& method, const std::string& path, const std::string& body = "{}",
            const std::string& type = "application/json") {
    const std::string url = "/api/modbus" + path;
    const auto result = method == "GET"      ? client_->Get(url.c_str())
                        : method == "PUT"    ? client_->Put(url.c_str(), body, type.c_str())
                        : method == "DELETE" ? client_->Delete(url.c_str())
                                             : client_->Post(url.c_str(), body, type.c_str());
    // A connection that fails gives status 0, which fails any status the test expects.
    if (!result) return {};
    return {result->status, result->body, Json::parse(result->body, nullptr, false),
            result->get_header_value("Content-Disposition"), result->get_header_value("Content-Type")};
  }
  Reply send(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    return raw(method, path, body.dump());
  }
  // seen is the cursor: only steps after it come back, so the default 0 asks for every step of the
  // current run.
  Json run_state(std::int64_t seen = 0) { return send("GET", "/run?seen=" + std::to_string(seen)).json; }
  // Opens the demo line that PASSING_PLAN and the other plans read from.
  void connect_demo() { ASSERT_EQ(send("POST", "/connect", {{"mode", "demo"}}).status, 200); }

  // Starts `text` and follows the run through GET /run with its cursor until it is done;
  // returns the last answer with every step seen on the way.
  Json run_to_end(const std::string& text) {
    const Reply started = send("POST", "/run", {{"text", text}});
    EXPECT_EQ(started.status, 200) << started.body;
    // If the reply carries no run number, -1 is used, and no later answer about a real run matches
    // it.
    const std::int64_t number = started.json.value("run", -1);
    Json steps = Json::array();
    Json last;
    // The cursor moves to each reply's "seen", so each poll adds only steps not yet gathered. A
    // step delivered twice would show up as an extra entry in the result.
    std::int64_t seen = 0;
    EXPECT_TRUE(eventually([&] {
      last = run_state(seen);
      // A reply that is still about an earlier run is ignored until this run's number appears.
      if (last["run"] != number) return false;
      for (const Json& step : last["steps"]) steps.push_back(step);
      seen = last["seen"].get<std::int64_t>();
      // "done" alone is not enough, because the last steps may not have been delivered yet. The
      // wait ends only when the cursor reaches index, the count of finished steps: for a four-step
      // plan, seen 4 == index 4.
      return last["status"] == "done" && seen == last["index"].get<std::int64_t>();
    })) << last.dump();
    // The last reply holds only its own new steps, so they are swapped for every step gathered
    // along the way.
    last["steps"] = steps;
    return last;
  }

  // Members are destroyed in reverse order: the client first, then the app, and the folder it
  // serves last.
  TempDir web_;
  std::unique_ptr<LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PlanRoutes, CheckTellsAGoodPlanFromAFaultyOneAtItsLineAndColumn) {
  const Reply good = send("POST", "/run/check", {{"text", PASSING_PLAN}});
  EXPECT_EQ(good.status, 200) << good.body;
  // PASSING_PLAN has four steps, and its name is taken from its name key.
  EXPECT_EQ(good.json, (Json{{"ok", true}, {"name", "energy meter acceptance"}, {"stepCount", 4}}));

  const Reply faulty = send("POST", "/run/check", {{"text", FAULTY_PLAN}});
  EXPECT_EQ(faulty.status, 400) << faulty.body;
  EXPECT_EQ(faulty.json["hint"], "Mend the plan at the lines shown and run it again.");
  // The error text must say that nothing was run, while the faults carry the detail.
  EXPECT_NE(faulty.json["error"].get<std::string>().find("nothing was run"), std::string::npos) << faulty.body;
  ASSERT_EQ(faulty.json["faults"].size(), 1U) << faulty.body;
  const Json& fault = faulty.json["faults"][0];
  EXPECT_EQ(fault["line"], 5);
  EXPECT_EQ(fault["column"], 5);
  EXPECT_EQ(fault["message"], "'expext' is not a key of a read step - did you mean 'expect'?");
  // text is the message prefixed with "line:column: ".
  EXPECT_EQ(fault["text"], "5:5: 'expext' is not a key of a read step - did you mean 'expect'?");

  // No line is open in this test, yet the answer is 400 with the plan's faults, not the 409 "Not
  // connected.".
  const Reply refused = send("POST", "/run", {{"text", FAULTY_PLAN}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["faults"], faulty.json["faults"]) << "a run is refused with the same faults";
}

TEST_F(PlanRoutes, APassingPlanIsFollowedToItsEnd) {
  connect_demo();
  const Json done = run_to_end(PASSING_PLAN);
  EXPECT_EQ(done["verdict"], "pass") << done.dump();
  EXPECT_EQ(done["plan"], "energy meter acceptance");
  EXPECT_EQ(done["stepCount"], 4);
  // Once the run is done, no step is current.
  EXPECT_EQ(done["current"], nullptr);
  ASSERT_EQ(done["steps"].size(), 4U) << "each step seen once, none twice: " << done.dump();
  const std::vector<std::string> names = {"L1 voltage in range", "setpoint accepted", "controller follows", "no such register"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Json& step = done["steps"][i];
    // Step indexes count from 1, and the steps come back in plan order.
    EXPECT_EQ(step["index"], i + 1);
    EXPECT_EQ(step["name"], names[i]);
    EXPECT_EQ(step["verdict"], "pass") << step.dump();
  }
  const double voltage = done["steps"][0]["observed"].get<double>();
  EXPECT_GE(voltage, 207);
  EXPECT_LE(voltage, 253);
  // "- name: L1 voltage in range" stands on the fourth line of PASSING_PLAN.
  EXPECT_EQ(done["steps"][0]["line"], 4) << "where the step stands in the plan";

  // logLimit=0 keeps the log out of the reply. /state carries the run only in brief.
  const Json state = send("GET", "/state?logLimit=0").json["run"];
  EXPECT_EQ(state["run"], done["run"]);
  EXPECT_EQ(state["status"], "done");
  EXPECT_EQ(state["verdict"], "pass");
  EXPECT_EQ(state["index"], 4);
  EXPECT_FALSE(state.contains("steps")) << "/state stays small";

  // After a cursor of 4 in a four-step run there is nothing new to send, and seen stays at 4.
  const Json later = run_state(4);
  EXPECT_EQ(later["steps"], Json::array()) << "nothing new after the cursor";
  EXPECT_EQ(later["seen"], 4);
}

TEST_F(PlanRoutes, AFailingStepShowsWhatWasExpectedAndWhatCame) {
  connect_demo();
  const Json done = run_to_end(FAILING_PLAN);
  EXPECT_EQ(done["verdict"], "fail");
  ASSERT_EQ(done["steps"].size(), 2U) << done.dump();
  const Json& failed = done["steps"][0];
  EXPECT_EQ(failed["verdict"], "fail");
  ASSERT_FALSE(failed["checks"].empty()) << failed.dump();
  const Json& check = failed["checks"][0];
  EXPECT_EQ(check["what"], "equals");
  // expected and observed come back as text, so the observed voltage is read with stod.
  EXPECT_EQ(check["expected"], "1");
  EXPECT_EQ(check["held"], false);
  const double observed = std::stod(check["observed"].get<std::string>());
  EXPECT_GE(observed, 207) << "the voltage the meter gave";
  EXPECT_FALSE(failed["frames"].empty()) << "the failing transaction's frames";
  // The first step fails and the second still runs and passes, giving one failed and one passed.
  EXPECT_EQ(done["steps"][1]["verdict"], "pass") << "a failure does not end the run";
  EXPECT_EQ(done["failed"], 1);
  EXPECT_EQ(done["passed"], 1);
}

TEST_F(PlanRoutes, EveryReportFormatDownloadsTheLastRun) {
  connect_demo();
  const Json done = run_to_end(FAILING_PLAN);
  ASSERT_EQ(done["verdict"], "fail");

  struct Case {
    std::string format;
    std::string file;
    std::string type;
    std::string holds;
  };
  // Each file is named after the plan with the format's extension. The content type is checked by
  // its start, since a charset may follow it.
  const std::vector<Case> cases = {
      {"junit", "voltage is wrong.xml", "application/xml", "<testsuite name=\"voltage is wrong\""},
      {"text", "voltage is wrong.txt", "text/plain", "FAIL voltage is wrong: 1 of 2 steps failed"},
      {"html", "voltage is wrong.html", "text/html", "<h1>voltage is wrong</h1>"},
      {"json", "voltage is wrong.json", "application/json", "\"verdict\":\"fail\""},
  };
  for (const Case& c : cases) {
    const Reply report = send("GET", "/run/report?format=" + c.format);
    EXPECT_EQ(report.status, 200) << c.format;
    EXPECT_EQ(report.disposition, "attachment; filename=\"" + c.file + "\"") << c.format;
    EXPECT_TRUE(report.content_type.starts_with(c.type)) << c.format << ": " << report.content_type;
    EXPECT_NE(report.body.find(c.holds), std::string::npos) << c.format << ":\n" << report.body;
  }

  // The JUnit report has a testsuites root. The first testcase is the failing first step, and its
  // failure message names the check.
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_string(send("GET", "/run/report?format=junit").body.c_str()));
  const pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), 2);
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  const pugi::xml_node failure = suite.child("testcase").child("failure");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(std::string(failure.attribute("message").value()).starts_with("equals: expected 1, observed "));

  const Json outcome = send("GET", "/run/report?format=json").json;
  EXPECT_EQ(outcome["steps"].size(), 2U);
  EXPECT_EQ(outcome["stepCount"], 2);

  // An unknown format is refused with 400 and an error that lists the formats that exist.
  const Reply unknown = send("GET", "/run/report?format=pdf");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json["error"], "format must be junit, text, html or json; 'pdf' is none of them.");
}

TEST_F(PlanRoutes, OnePlanRunsAtATimeAndStopsOnRequest) {
  connect_demo();
  const Reply started = send("POST", "/run", {{"text", LONG_PLAN}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::int64_t number = started.json["run"];

  // "settle" is the ten-minute wait, so the run is held there. At that point index 1 means only
  // the first read has finished.
  ASSERT_TRUE(eventually([&] { return run_state()["current"] == "settle"; })) << run_state().dump();
  const Json running = run_state();
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["verdict"], nullptr);
  EXPECT_EQ(running["index"], 1);

  // A second POST /run is refused with 409 while one runs, and the running plan's number stays in
  // GET /run.
  const Reply second = send("POST", "/run", {{"text", PASSING_PLAN}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json["error"], "A plan is running already - stop it first.");
  EXPECT_EQ(run_state()["run"], number) << "the running plan goes on";

  // The first stop answers true because a run was going. The run then reaches "done" with the
  // verdict "stopped".
  EXPECT_EQ(send("POST", "/run/stop").json, (Json{{"stopped", true}}));
  ASSERT_TRUE(eventually([&] { return run_state()["status"] == "done"; }));
  const Json done = run_state();
  EXPECT_EQ(done["verdict"], "stopped");
  EXPECT_EQ(done["run"], number);
  // An index below 3 shows that the read after the wait never ran.
  EXPECT_LT(done["index"].get<std::int64_t>(), 3) << "the step after the wait never ran: " << done.dump();
  EXPECT_EQ(send("POST", "/run/stop").json, (Json{{"stopped", false}})) << "nothing runs any more";

  EXPECT_EQ(send("GET", "/run/report?format=json").json["verdict"], "stopped");
  // A new run is allowed once the stopped one has ended. The fixture's destructor stops this one.
  EXPECT_EQ(send("POST", "/run", {{"text", FAILING_PLAN}}).status, 200) << "the next run may begin";
}

TEST_F(PlanRoutes, APlanThatUsesTheLineIsRefusedWhileNoneIsOpen) {
  // The fixture closed the line, so a plan with a line key is refused, and the whole GET /run
  // answer is compared before and after.
  const Json before = run_state();
  const Reply refused = send("POST", "/run", {{"text", PASSING_PLAN}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json["error"], "Not connected.");
  EXPECT_FALSE(refused.json["hint"].get<std::string>().empty());
  EXPECT_EQ(run_state(), before) << "nothing was started";
}

TEST_F(PlanRoutes, BadBodiesAreRefusedAndChangeNothing) {
  connect_demo();
  const Json runs_before = run_state();
  const Json plans_before = send("GET", "/plans").json;
  // One byte over MAX_PLAN_BYTES, to reach the size limit on check, run and keep.
  const std::string huge(plan::MAX_PLAN_BYTES + 1, '#');
  const std::string no_plan = "No plan in the request: send its YAML as \"text\".";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;  // "" when only the status is fixed
  };
  const std::vector<Case> cases = {
      {"run, not JSON", "POST", "/run", "{\"text\": \"name: x", 400, no_plan},
      {"run, no text", "POST", "/run", "{}", 400, no_plan},
      {"run, text a number", "POST", "/run", "{\"text\": 12}", 400, no_plan},
      {"run, vars a list", "POST", "/run", Json{{"text", PASSING_PLAN}, {"vars", {1, 2}}}.dump(), 400,
       "vars must be an object of names and their values (texts or numbers)."},
      {"check, not JSON", "POST", "/run/check", "text: x", 400, no_plan},
      {"check, huge text", "POST", "/run/check", Json{{"text", huge}}.dump(), 400, ""},
      {"run, huge text", "POST", "/run", Json{{"text", huge}}.dump(), 400, ""},
      {"keep, not JSON", "PUT", "/plans/bad%20body", "][", 400, no_plan},
      {"keep, no text", "PUT", "/plans/bad%20body", "{\"name\": \"x\"}", 400, no_plan},
      {"keep, huge text", "PUT", "/plans/bad%20body", Json{{"text", huge}}.dump(), 400,
       "A plan is at most 4 MB; this one is larger."},
  };
  // raw sends each body exactly as written, including bodies that are not JSON or are JSON of the
  // wrong shape.
  for (const Case& c : cases) {
    const Reply reply = raw(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.substr(0, 300);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.json["error"], c.error) << c.name;
    }
    EXPECT_FALSE(reply.json.value("error", "").empty()) << c.name << ": every refusal says why";
  }
  // None of the refused requests may have started a run or kept a plan.
  EXPECT_EQ(run_state(), runs_before) << "no run was started";
  EXPECT_EQ(send("GET", "/plans").json, plans_before) << "no plan was kept";
}

TEST_F(PlanRoutes, PlansAreKeptListedReadAndDeleted) {
  const std::string name = "http test plan";
  const std::string path = "/plans/http%20test%20plan";
  // Kept as written, faults and all: a plan is a document being edited.
  EXPECT_EQ(send("PUT", path, {{"text", FAULTY_PLAN}}).status, 200);
  const Reply read = send("GET", path);
  EXPECT_EQ(read.status, 200);
  // The name in the path is percent-decoded, so "http%20test%20plan" is read back as "http test
  // plan", and the text is kept exactly as sent.
  EXPECT_EQ(read.json, (Json{{"name", name}, {"text", FAULTY_PLAN}}));
  EXPECT_EQ(send("PUT", path, {{"text", PASSING_PLAN}}).status, 200) << "replaced";
  EXPECT_EQ(send("GET", path).json["text"], PASSING_PLAN);

  const Json listed = send("GET", "/plans").json["plans"];
  // Other plans may already be in the workspace, so this plan is looked up by name instead of by
  // position.
  const auto entry = std::find_if(listed.begin(), listed.end(), [&](const Json& p) { return p["name"] == name; });
  ASSERT_NE(entry, listed.end()) << listed.dump();
  // After the replace, bytes is the length of PASSING_PLAN, not of FAULTY_PLAN.
  EXPECT_EQ((*entry)["bytes"], std::string(PASSING_PLAN).size());
  EXPECT_GT((*entry)["changed"].get<double>(), 1.7e9);

  EXPECT_EQ(send("DELETE", path).json, (Json{{"ok", true}}));
  const Reply gone = send("GET", path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["error"], "There is no plan named 'http test plan'.");
  // Deleting a plan that is gone answers 404, as reading it does.
  EXPECT_EQ(send("DELETE", path).status, 404);
}

TEST_F(PlanRoutes, BadPlanNamesAreRefused) {
  const Json before = send("GET", "/plans").json;
  // The names reach the server percent-decoded: %2E is '.', %20 is a space, %2A is '*', and
  // caf%C3%A9 is "café" in UTF-8. 65 x's is one over the 64-letter limit.
  for (const std::string& name : std::vector<std::string>{"%2Ehidden", "%20leading", "a%2Ab", "con", "Com1.backup", std::string(65, 'x'), "..",
                                 "caf%C3%A9"}) {
    const Reply kept = send("PUT", "/plans/" + name, {{"text", PASSING_PLAN}});
    EXPECT_EQ(kept.status, 400) << name << ": " << kept.body;
    EXPECT_TRUE(kept.json["error"].get<std::string>().starts_with("A plan's name is 1 to 64 letters")) << kept.body;
    // A refused name is also unknown to GET and DELETE, which answer 404.
    EXPECT_EQ(send("GET", "/plans/" + name).status, 404) << name;
    EXPECT_EQ(send("DELETE", "/plans/" + name).status, 404) << name;
  }
  EXPECT_EQ(send("GET", "/plans").json, before);
}

TEST_F(PlanRoutes, AReportBeforeAnyRunHasEndedIsNotFound) {
  // A RunService built here has never run a plan, unlike the process's service, so it answers
  // "idle" and throws NotFound for an outcome.
  plan::RunService fresh;
  EXPECT_THROW(fresh.outcome(), NotFound);
  EXPECT_EQ(fresh.state(0)["status"], "idle");
  // Other tests in this process may already have finished a run, so the 404 from the route is
  // checked only when no run has taken place.
  if (run_state()["run"] == 0) {  // this process has run no plan yet
    const Reply report = send("GET", "/run/report?format=junit");
    EXPECT_EQ(report.status, 404);
    EXPECT_EQ(report.json["error"], "No run has finished yet.");
  }
}

// The store itself, on a folder of its own.
TEST(PlanStore, KeepsPlansAsFilesNamedAfterThem) {
  const TempDir data;
  plan::PlanStore store(data.path() / "plans");
  // The plans folder does not exist yet, and that reads as an empty list rather than an error.
  EXPECT_EQ(store.summary(), (Json{{"plans", Json::array()}})) << "no folder yet: no plans";
  EXPECT_FALSE(store.find("meter"));

  store.put("meter check", "name: meter check\n");
  store.put("b-2.v1", "text\r\nwith CR LF\r\n");
  EXPECT_EQ(store.find("meter check"), "name: meter check\n");
  EXPECT_EQ(store.find("b-2.v1"), "text\r\nwith CR LF\r\n") << "kept byte for byte";
  // Each plan is kept as "<name>.yaml" in the store's folder, holding the text as given.
  std::ifstream file(data.path() / "plans" / "meter check.yaml", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "name: meter check\n");

  // Dropped in from outside: a plan shows up; other files, folders and bad names do not.
  data.write("plans/dropped.yaml", "name: dropped\n");
  data.write("plans/notes.txt", "not a plan");
  data.write("plans/.hidden.yaml", "hidden");
  data.write("plans/odd (copy).yaml", "bad name");
  // A folder named like a plan and files with other extensions, hidden names or bad names must all
  // stay out of the list.
  fs::create_directories(data.path() / "plans" / "folder.yaml");
  const Json plans = store.summary()["plans"];
  std::vector<std::string> names;
  for (const Json& p : plans) names.push_back(p["name"]);
  // The names come back sorted, and "odd (copy)" is left out because its name is not a valid plan
  // name.
  EXPECT_EQ(names, (std::vector<std::string>{"b-2.v1", "dropped", "meter check"}));
  // plans[1] is "dropped", and "name: dropped\n" is 13 characters plus the newline, 14 bytes.
  EXPECT_EQ(plans[1]["bytes"], 14);

  // remove tells whether something was removed: true the first time, false once it is gone.
  EXPECT_TRUE(store.remove("dropped"));
  EXPECT_FALSE(store.remove("dropped"));
  EXPECT_FALSE(store.find("dropped"));
  EXPECT_FALSE(store.find("../plans/meter check")) << "a name never leaves the folder";
  // A name that climbs out of the folder is refused as BadInput, and no file is written beside the
  // folder.
  EXPECT_THROW(store.put("../escape", "x"), BadInput);
  EXPECT_FALSE(fs::exists(data.path() / "escape.yaml"));

  // A write that leaves a .tmp file behind would show up here.
  for (const auto& entry : fs::directory_iterator(data.path() / "plans")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "no temporary file left: " << entry.path();
  }
}

TEST(PlanStore, RefusesWhatItCannotKeepAndKeepsWhatItHad) {
  const TempDir data;
  plan::PlanStore store(data.path() / "plans");
  store.put("kept", "old text");
  // The oversized text is refused, and the plan's old text is still there.
  EXPECT_THROW(store.put("kept", std::string(plan::MAX_PLAN_BYTES + 1, 'x')), BadInput);
  EXPECT_EQ(store.find("kept"), "old text");

  // Files for plan 1 up to MAX_KEPT_PLANS - 1, plus "kept", fill the store to MAX_KEPT_PLANS, so
  // any new name is one too many.
  for (std::size_t i = 1; i < plan::MAX_KEPT_PLANS; ++i) data.write("plans/plan " + std::to_string(i) + ".yaml", "x");
  EXPECT_THROW(store.put("one too many", "x"), BadInput);
  EXPECT_NO_THROW(store.put("kept", "new text")) << "replacing one is no new plan";
  EXPECT_EQ(store.find("kept"), "new text");

  // A folder that cannot be made: its parent is a file.
  data.write("not a folder", "");
  // The parent path is a file, so the plans folder cannot be made. A put fails with FileError,
  // while summary answers an empty list.
  plan::PlanStore blocked(data.path() / "not a folder" / "plans");
  EXPECT_THROW(blocked.put("x", "y"), FileError);
  EXPECT_EQ(blocked.summary(), (Json{{"plans", Json::array()}}));

  data.write("plans/huge.yaml", std::string(plan::MAX_PLAN_BYTES + 1, '#'));
  // A file larger than MAX_PLAN_BYTES that was dropped in from outside is refused on find with
  // FileError, not read into memory.
  EXPECT_THROW(store.find("huge"), FileError) << "a file dropped in larger than any plan";
}

}  // namespace
}  // namespace tolvane
