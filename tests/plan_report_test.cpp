// Run reports on outcomes built here: the JUnit file read back with pugixml and checked against
// a JUnit schema by xmllint, the terminal's progress and summary lines word for word, and the
// HTML page checked for text that escaped its escaping.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <regex>
#include <set>

#include "plan/report.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::plan {
namespace {

using testing::Subprocess;
using testing::TempDir;

// Names a plan or a device may well carry, each a trap for a writer that escapes by hand.
constexpr const char* HOSTILE = "<&\">' ]]> <script>alert(1)</script>";

StepOutcome passing_read() {
  StepOutcome step;
  step.index = 1;
  step.name = "L1 voltage in range";
  step.kind = Step::Kind::read;
  step.where = {6, 5};
  step.verdict = Verdict::pass;
  step.message = "231.4 V is between 207 and 253";
  step.checks = {{"between", "207 .. 253", "231.4", true}, {"maxMs", "200", "35", true}};
  step.observed = 231.4;
  step.started = 1'797'000'000;
  step.ms = 35;
  return step;
}

// Fails two of its three checks, which lets the tests prove that only the failed ones ("equals",
// "maxMs") are reported and the held "between" is left out. 5012 ms prints as "5.0 s".
StepOutcome failing_until() {
  StepOutcome step;
  step.index = 3;
  step.name = "controller follows";
  step.kind = Step::Kind::until;
  step.where = {11, 5};
  step.verdict = Verdict::fail;
  step.message = "expected equals 700, observed 650";
  step.checks = {{"equals", "700", "650", false}, {"maxMs", "200", "420", false}, {"between", "0 .. 1000", "650", true}};
  step.frames = {{"tx", "02 03 00 01 00 01 D5 F9", "read 1 holding register from 1"},
                 {"rx", "02 03 02 02 8A FD 33", "650"}};
  step.observed = 650;
  step.started = 1'797'000'001;
  step.ms = 5012;
  return step;
}

// An error with no checks. Its second frame has empty bytes, and the tests expect that frame to
// print as "ERROR   no reply". The direction is padded to six columns, then the empty bytes, then
// two spaces before the note.
StepOutcome erring_write() {
  StepOutcome step;
  step.index = 2;
  step.name = "setpoint accepted";
  step.kind = Step::Kind::write;
  step.where = {8, 5};
  step.verdict = Verdict::error;
  step.message = "No reply from slave 2.";
  step.frames = {{"tx", "02 06 00 01 02 BC D9 AA", "write 700 to holding register 1"}, {"error", "", "no reply"}};
  step.ms = 1000;
  return step;
}

// Sets no `where`; the HTML test relies on this for an empty plan-line cell. It is reported as
// STOPPED in text and as skipped in JUnit.
StepOutcome stopped_wait() {
  StepOutcome step;
  step.index = 4;
  step.name = "settle";
  step.kind = Step::Kind::wait;
  step.verdict = Verdict::stopped;
  step.message = "Stopped by the user.";
  step.ms = 120;
  return step;
}

// `step_count` is the plan's total (12), not the number of outcomes. Progress and summary lines
// divide by it, while the JUnit counts follow the outcomes actually in `steps`.
RunOutcome run_of(std::vector<StepOutcome> steps, Verdict verdict) {
  RunOutcome run;
  run.plan = "energy meter acceptance";
  run.file = "acceptance.yaml";
  run.verdict = verdict;
  run.line = "Demo line";
  run.started = 1'797'000'000;  // 2026-12-11T14:40:00 UTC
  run.ms = 3400;
  run.step_count = 12;
  run.steps = std::move(steps);
  return run;
}

// Steps are given in index order 1 to 4, and the JUnit test expects the testcases in that same
// order. Verdicts come out as one pass, one error, one fail and one stopped.
RunOutcome mixed_run() { return run_of({passing_read(), erring_write(), failing_until(), stopped_wait()}, Verdict::stopped); }

// No steps at all and 0 ms. The JUnit writer must still produce one erroring testcase from `error`
// and `hint`.
RunOutcome line_error_run() {
  RunOutcome run = run_of({}, Verdict::error);
  run.error = "Could not open COM7: no such port.";
  run.hint = "Pick a port that is there.";
  run.ms = 0;
  return run;
}

pugi::xml_document parsed(const std::string& xml) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_string(xml.c_str());
  // EXPECT rather than ASSERT, so a bad parse records a failure with the offending XML and still
  // returns the document. Later checks on it then fail as well.
  EXPECT_TRUE(result) << result.description() << " at " << result.offset << "\n" << xml;
  return document;
}

// xmllint's verdict on `xml` against tests/junit.xsd: its exit status and what it said.
std::pair<int, std::string> schema_check(const std::string& xml) {
  // The folder exists for the whole call, so the file is there while xmllint reads it.
  const TempDir folder;
  const auto file = folder.write("report.xml", xml);
  Subprocess xmllint({"/usr/bin/xmllint", "--noout", "--schema", std::string(TOLVANE_SOURCE_DIR) + "/tests/junit.xsd", file.string()});
  // If xmllint has not exited within 60 s, the status becomes -1. Every caller expects 0, so a
  // hang counts as a failure.
  const std::optional<int> status = xmllint.wait_for_exit(std::chrono::seconds(60));
  return {status.value_or(-1), xmllint.output()};
}

TEST(JunitReport, HasOneTestcasePerStepWithItsVerdict) {
  const pugi::xml_document document = parsed(junit_xml(mixed_run()));
  const pugi::xml_node suite = document.child("testsuites").child("testsuite");
  ASSERT_TRUE(suite);
  EXPECT_STREQ(suite.attribute("name").value(), "energy meter acceptance");
  // tests 4 is one per outcome, not the plan's 12. failures, errors and skipped are 1 each, from
  // the fail, error and stopped steps.
  EXPECT_EQ(suite.attribute("tests").as_int(), 4);
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  EXPECT_EQ(suite.attribute("errors").as_int(), 1);
  EXPECT_EQ(suite.attribute("skipped").as_int(), 1);
  // 3400 ms run time is written as seconds with three decimals.
  EXPECT_STREQ(suite.attribute("time").value(), "3.400");
  EXPECT_STREQ(suite.attribute("timestamp").value(), "2026-12-11T14:40:00");
  EXPECT_EQ(document.child("testsuites").attribute("tests").as_int(), 4);

  std::vector<pugi::xml_node> cases;
  // Copied into a vector so the cases can be reached by index below.
  for (pugi::xml_node testcase : suite.children("testcase")) cases.push_back(testcase);
  ASSERT_EQ(cases.size(), 4U);
  const std::vector<std::string> names = {"L1 voltage in range", "setpoint accepted", "controller follows", "settle"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].attribute("name").value(), names[i]);
    EXPECT_STREQ(cases[i].attribute("classname").value(), "energy meter acceptance");
  }
  EXPECT_STREQ(cases[0].attribute("time").value(), "0.035");
  // A passing testcase has no failure, error or skipped child; its message goes only to
  // system-out.
  EXPECT_FALSE(cases[0].child("failure") || cases[0].child("error") || cases[0].child("skipped")) << "a pass is bare";
  EXPECT_STREQ(cases[0].child_value("system-out"), "231.4 V is between 207 and 253");

  const pugi::xml_node failure = cases[2].child("failure");
  ASSERT_TRUE(failure);
  // The type is the name of the first failed check in `checks` order, here "equals" before
  // "maxMs".
  EXPECT_STREQ(failure.attribute("type").value(), "equals") << "the first check that failed";
  EXPECT_STREQ(failure.attribute("message").value(),
               "equals: expected 700, observed 650; maxMs: expected 200, observed 420")
      << "every check that failed, and only those";
  // The body repeats the failed checks and adds every frame. Each frame line is the upper-cased
  // direction padded to six columns, the bytes, two spaces, then the note.
  const std::string body = failure.child_value();
  EXPECT_NE(body.find("equals: expected 700, observed 650"), std::string::npos) << body;
  EXPECT_NE(body.find("maxMs: expected 200, observed 420"), std::string::npos) << body;
  EXPECT_EQ(body.find("between"), std::string::npos) << "a check that held is no failure: " << body;
  EXPECT_NE(body.find("TX    02 03 00 01 00 01 D5 F9  read 1 holding register from 1"), std::string::npos) << body;
  EXPECT_NE(body.find("RX    02 03 02 02 8A FD 33  650"), std::string::npos) << body;

  const pugi::xml_node error = cases[1].child("error");
  ASSERT_TRUE(error);
  EXPECT_STREQ(error.attribute("message").value(), "No reply from slave 2.");
  // For an error the type is the step kind, "write", since there is no failed check to name.
  EXPECT_STREQ(error.attribute("type").value(), "write");
  EXPECT_NE(std::string(error.child_value()).find("02 06 00 01 02 BC D9 AA"), std::string::npos);

  EXPECT_TRUE(cases[3].child("skipped")) << "a stopped step is reported as skipped";
}

TEST(JunitReport, ARunThatCouldNotStartFailsInTheFileToo) {
  const pugi::xml_document document = parsed(junit_xml(line_error_run()));
  const pugi::xml_node suite = document.child("testsuites").child("testsuite");
  // One test even though the run has no steps: the run's own error becomes the single testcase.
  EXPECT_EQ(suite.attribute("tests").as_int(), 1);
  EXPECT_EQ(suite.attribute("errors").as_int(), 1);
  const pugi::xml_node error = suite.child("testcase").child("error");
  ASSERT_TRUE(error) << "a suite with nothing in it would look like a pass to a CI system";
  EXPECT_STREQ(error.attribute("message").value(), "Could not open COM7: no such port.");
  // The hint is the error's body text, and the error text is its message attribute.
  EXPECT_STREQ(error.child_value(), "Pick a port that is there.");
}

// Each case puts the same text into every field the writer copies: plan, step name, check expected
// and observed, frame note and message.
TEST(JunitReport, KeepsHostileTextAsTextInEveryPlace) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string read_back;  // what a reader of the XML finds
  };
  const std::vector<Case> cases = {
      {"markup and quotes", HOSTILE, HOSTILE},
      {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
      {"control character", std::string("valve\x01open"), "valve\xEF\xBF\xBDopen"},
      {"not UTF-8", std::string("caf\xE9 \xFF"), "caf\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"non-character", "x\xEF\xBF\xBEy", "x\xEF\xBF\xBDy"},
      {"non-ASCII kept", "Temperatur \xC2\xB0" "C \xE2\x80\x93 Kessel", "Temperatur \xC2\xB0" "C \xE2\x80\x93 Kessel"},
  };
  // SCOPED_TRACE tags any failure inside the loop with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    StepOutcome step = failing_until();
    step.name = c.text;
    // Both sides of the check carry the text, so the failure message reads "equals: expected T,
    // observed T" with T as read back.
    step.checks = {{"equals", c.text, c.text, false}};
    step.frames = {{"rx", "01", c.text}};
    step.message = c.text;
    RunOutcome run = run_of({step}, Verdict::fail);
    run.plan = c.text;
    const std::string xml = junit_xml(run);
    const pugi::xml_document document = parsed(xml);
    const pugi::xml_node suite = document.child("testsuites").child("testsuite");
    const pugi::xml_node testcase = suite.child("testcase");
    // The plan name is expected both as the suite name and as each testcase's classname.
    EXPECT_EQ(suite.attribute("name").value(), c.read_back);
    EXPECT_EQ(testcase.attribute("name").value(), c.read_back);
    EXPECT_EQ(testcase.attribute("classname").value(), c.read_back);
    EXPECT_EQ(testcase.child("failure").attribute("message").value(),
              "equals: expected " + c.read_back + ", observed " + c.read_back);
    EXPECT_EQ(testcase.child_value("system-out"), c.read_back);
    // Each hostile variant must also pass the schema, not only parse.
    const auto [status, said] = schema_check(xml);
    EXPECT_EQ(status, 0) << said;
  }
}

TEST(JunitReport, ValidatesAgainstTheJunitSchema) {
  struct Case {
    std::string_view name;
    RunOutcome run;
  };
  const std::vector<Case> cases = {
      {"every verdict", mixed_run()},
      {"all passed", run_of({passing_read()}, Verdict::pass)},
      {"the line could not be opened", line_error_run()},
      {"nothing run", run_of({}, Verdict::stopped)},
  };
  // Covers each run shape: all verdicts, all passed, a run that never started, and a stopped run
  // with no steps.
  for (const Case& c : cases) {
    const auto [status, said] = schema_check(junit_xml(c.run));
    EXPECT_EQ(status, 0) << c.name << ": " << said;
  }
  // The schema is no rubber stamp: a testcase without its name is refused.
  std::string broken = junit_xml(mixed_run());
  // "<testcase name=" is 15 characters, so exactly that prefix is swapped. find succeeds here
  // because mixed_run yields testcases.
  broken.replace(broken.find("<testcase name="), 15, "<testcase label=");
  EXPECT_NE(schema_check(broken).first, 0);
}

TEST(ProgressText, ShowsEachStepAndWhyItFailed) {
  struct Case {
    std::string_view name;
    StepOutcome step;
    std::string expected;
  };
  // With checks and frames cleared, the progress line falls back to the step's own message as its
  // only detail.
  StepOutcome unexplained = failing_until();
  unexplained.checks.clear();
  unexplained.frames.clear();
  const std::vector<Case> cases = {
      {"pass", passing_read(), "[1/12] L1 voltage in range ... PASS 35 ms\n"},
      {"fail with checks and frames", failing_until(),
       "[3/12] controller follows ... FAIL 5.0 s\n"
       "    equals: expected 700, observed 650\n"
       "    maxMs: expected 200, observed 420\n"
       "    TX    02 03 00 01 00 01 D5 F9  read 1 holding register from 1\n"
       "    RX    02 03 02 02 8A FD 33  650\n"},
      {"fail without checks", unexplained, "[3/12] controller follows ... FAIL 5.0 s\n    expected equals 700, observed 650\n"},
      {"error", erring_write(),
       "[2/12] setpoint accepted ... ERROR 1.0 s\n"
       "    No reply from slave 2.\n"
       "    TX    02 06 00 01 02 BC D9 AA  write 700 to holding register 1\n"
       "    ERROR   no reply\n"},
      {"stopped", stopped_wait(), "[4/12] settle ... STOPPED 120 ms\n    Stopped by the user.\n"},
  };
  // The total of 12 is passed in, not read from the step, and fills the denominator of "[n/12]".
  for (const Case& c : cases) EXPECT_EQ(progress_text(c.step, 12), c.expected) << c.name;
}

TEST(SummaryText, SaysTheVerdictAndTheFailingSteps) {
  RunOutcome all_passed = run_of({passing_read()}, Verdict::pass);
  // `step_count` is lowered so the counts read "1 of 1 step", singular, and "1 of 2 steps".
  all_passed.step_count = 1;
  RunOutcome long_run = run_of({passing_read(), failing_until()}, Verdict::fail);
  long_run.step_count = 2;
  // 125 000 ms is 125 s, shown as "2 min 05 s" with the seconds padded to two digits.
  long_run.ms = 125'000;
  struct Case {
    std::string_view name;
    RunOutcome run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pass", all_passed, "PASS energy meter acceptance: 1 of 1 step passed in 3.4 s\n"},
      {"fail", long_run,
       "FAIL energy meter acceptance: 1 of 2 steps failed in 2 min 05 s\n"
       "  [3] controller follows: expected equals 700, observed 650\n"},
      {"stopped", mixed_run(),
       "STOPPED energy meter acceptance: stopped after 4 of 12 steps in 3.4 s: 1 passed, 2 failed\n"
       "  [2] setpoint accepted: No reply from slave 2.\n"
       "  [3] controller follows: expected equals 700, observed 650\n"},
      {"error of the run", line_error_run(),
       "ERROR energy meter acceptance: Could not open COM7: no such port.\n  Pick a port that is there.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary_text(c.run), c.expected) << c.name;
}

TEST(TextReport, ListsEveryStepWithItsChecks) {
  const std::string text = text_report(mixed_run());
  // The text report opens with the same lines summary_text gives, then adds the run details and
  // every step.
  EXPECT_TRUE(text.starts_with(summary_text(mixed_run()))) << text;
  for (const std::string expected :
       {"Line:     Demo line\n", "Started:  2026-12-11 14:40:00 UTC\n", "File:     acceptance.yaml\n",
        "[1/12] L1 voltage in range ... PASS 35 ms\n    plan line 6, read\n    231.4 V is between 207 and 253\n"
        "    held      between: expected 207 .. 253, observed 231.4\n",
        "    NOT HELD  equals: expected 700, observed 650\n", "    held      between: expected 0 .. 1000, observed 650\n",
        "    RX    02 03 02 02 8A FD 33  650\n", "[4/12] settle ... STOPPED 120 ms\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
  }
}

// The elements the page is made of; anything else that looks like a tag came from the data.
const std::set<std::string> HTML_ELEMENTS = {"!DOCTYPE", "html", "head", "meta", "title", "style", "body", "h1",
                                             "p", "span", "table", "thead", "tbody", "tr", "th", "td", "div",
                                             "ul", "li", "pre"};

// Every field the page shows is set to HOSTILE, including `line` and `hint` on the run. A passing
// step is added too, so the page carries both outcomes.
TEST(HtmlReport, EscapesEveryTextFromThePlanAndTheDevice) {
  StepOutcome step = failing_until();
  step.name = HOSTILE;
  step.message = HOSTILE;
  step.checks = {{"equals", HOSTILE, HOSTILE, false}};
  step.frames = {{"rx", "01 02", HOSTILE}};
  RunOutcome run = run_of({step, passing_read()}, Verdict::fail);
  run.plan = HOSTILE;
  run.line = HOSTILE;
  run.hint = HOSTILE;
  const std::string html = html_report(run);

  // Matches anything that starts like a tag, "<", an optional "/", then a name beginning with "!"
  // or a letter. "<!DOCTYPE" is therefore captured as "!DOCTYPE". Text escaped to "&lt;" does not
  // match.
  const std::regex tag("<(/?)([!A-Za-z][A-Za-z0-9-]*)");
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    seen.insert((*it)[2].str());
  }
  // Any tag name outside HTML_ELEMENTS could only have come from unescaped data.
  for (const std::string& name : seen) EXPECT_TRUE(HTML_ELEMENTS.contains(name)) << "<" << name << " in\n" << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << html;
  // The page must write each element with both an opening and a closing tag, even when it is
  // empty.
  EXPECT_EQ(html.find("/>"), std::string::npos) << "HTML reads an empty-element tag such as <td/> as an opening tag";

  // Below the fixed head the page is well-formed markup that reads back to the texts given.
  const std::size_t body_at = html.find("<body");
  // Runs from "<body" up to, but not including, "</html>". That leaves one root element that
  // pugixml can parse as XML, with the fixed head and its style text left out.
  const std::string body = html.substr(body_at, html.find("</html>") - body_at);
  const pugi::xml_document document = parsed(body);
  // The heading carries the plan name.
  EXPECT_EQ(std::string(document.child("body").child_value("h1")), HOSTILE);
  std::size_t hostile_texts = 0;
  // Counts text nodes holding the whole HOSTILE string. A node that holds it twice still counts
  // once.
  for (const pugi::xpath_node& node : document.select_nodes("//text()")) {
    if (std::string(node.node().value()).find(HOSTILE) != std::string::npos) ++hostile_texts;
  }
  EXPECT_GE(hostile_texts, 6U) << "plan, line, hint, step name, message, check and frame";
}

TEST(HtmlReport, IsOnePageWithNothingFromOutside) {
  const std::string html = html_report(mixed_run());
  // The page opens with its fixed doctype, language and charset, byte for byte.
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")) << html;
  EXPECT_EQ(html.find("/>"), std::string::npos) << "a step with no plan line leaves an empty cell, written open and closed";
  // None of these may appear, so the page loads nothing from a script, stylesheet, image or
  // address outside itself.
  for (const char* outside : {"<script", "<link", "src=", "http://", "https://", "@import", "url("}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
  // These cover the run's verdict, a failed check in the page's wording, both step classes, the
  // line and the start time in UTC.
  for (const char* shown : {"energy meter acceptance", "STOPPED", "controller follows", "not held - equals: expected 700, observed 650",
                            "class=\"fail\"", "class=\"pass\"", "Demo line", "2026-12-11 14:40:00 UTC"}) {
    EXPECT_NE(html.find(shown), std::string::npos) << shown << "\n" << html;
  }
}

}  // namespace
}  // namespace tolvane::plan
