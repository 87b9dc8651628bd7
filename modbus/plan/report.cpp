/*
 * Renders a finished run, a RunOutcome with its StepOutcome list, as text for people and for
 * machines: a progress line per step, a short summary, a JUnit XML file, a plain-text report and a
 * standalone HTML page. The outputs share small helpers, so a check, a traffic frame or a time
 * reads the same in each, and failure_lines decides in one place what a failing step shows. The
 * XML and HTML are built as pugixml trees, and every plan or device text passes through clean
 * before it enters them, so the library's escaping only ever sees characters that XML 1.0 allows.
 * The functions keep no state of their own and can be called in any order.
 */
#include "plan/report.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace tolvane::plan {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Text from a plan or a device as XML and HTML may carry it: invalid UTF-8, control characters
// other than tab and line ends, and U+FFFE/U+FFFF become U+FFFD. pugixml would write a control
// character as a character reference that XML 1.0 forbids, and a reader would refuse the file.
std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // A zero length is taken as a byte that starts no valid sequence. Only that one byte is
    // replaced, and reading resumes at the next, so "\xC3(" becomes U+FFFD followed by "(".
    const std::size_t length = utf8_sequence(text, at);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (length == 0) {
      out += REPLACEMENT;
      ++at;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    // Only single-byte sequences can be control characters, so multi-byte characters are never
    // tested here.
    const bool control = length == 1 && byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
    // These are the UTF-8 encodings of U+FFFE and U+FFFF.
    const bool non_character = sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF";
    if (control || non_character) {
      out += REPLACEMENT;
    } else {
      out += sequence;
    }
    at += length;
  }
  return out;
}

std::string upper(std::string_view word) {
  std::string out(word);
  // Works byte by byte through std::toupper, so it is meant for the short ASCII kind and verdict
  // words it is given.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// "35 ms", "1.2 s", "2 min 05 s": as long as needed, never more precise than a reader wants.
std::string duration_text(double ms) {
  // NaN and negative times show as 0 ms. For example, 35.4 gives "35 ms", 1234 gives "1.2 s", and
  // 125000 rounds to 125 s and gives "2 min 05 s". Hours stay in minutes: 3600000 gives "60 min 00
  // s".
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  if (ms < 1000) return printed("%.0f", ms) + " ms";
  if (ms < 60'000) return printed("%.1f", ms / 1000) + " s";
  const auto seconds = static_cast<long long>(std::llround(ms / 1000));
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld min %02lld s", seconds / 60, seconds % 60);
  return buffer;
}

// JUnit's `time`: seconds with milliseconds.
std::string junit_seconds(double ms) {
  // For example, 1234 ms gives "1.234". Bad values become "0.000", so the attribute is always a
  // number.
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  return printed("%.3f", ms / 1000);
}

// The fraction of a second is dropped by floor, and a non-finite time becomes the epoch. gmtime_r
// fills a local tm, so no shared static buffer is used.
std::tm utc(double unix_seconds) {
  const auto whole = static_cast<std::time_t>(std::isfinite(unix_seconds) ? std::floor(unix_seconds) : 0);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  return parts;
}

// "2026-12-16T04:23:45", UTC: the form JUnit readers take (no zone suffix).
std::string iso_time(double unix_seconds) {
  const std::tm parts = utc(unix_seconds);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  return buffer;
}

// "2026-12-16 04:23:45 UTC", for people.
std::string readable_time(double unix_seconds) {
  const std::tm parts = utc(unix_seconds);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return buffer;
}

// For example, 1 gives "1 step" and 0 gives "0 steps".
std::string steps_counted(std::int64_t count) { return std::to_string(count) + (count == 1 ? " step" : " steps"); }

// The pointers point into step.checks and hold only while that step lives.
std::vector<const Check*> failed_checks(const StepOutcome& step) {
  std::vector<const Check*> failed;
  for (const Check& check : step.checks) {
    if (!check.held) failed.push_back(&check);
  }
  return failed;
}

// "equals: expected 700, observed 650".
std::string check_text(const Check& check) {
  return check.what + ": expected " + check.expected + ", observed " + check.observed;
}

// "TX     01 03 00 00 00 02 C4 0B  read 2 holding registers": the traffic log's own layout.
std::string frame_text(const FrameLine& frame) {
  // The kind is padded to five characters so that the hex columns line up; a longer kind is kept
  // whole.
  std::string kind = upper(frame.kind);
  if (kind.size() < 5) kind.resize(5, ' ');
  std::string line = kind + " " + frame.hex;
  if (!frame.text.empty()) line += "  " + frame.text;
  return line;
}

// Only fail and error count as failures here; stopped and skipped steps do not.
bool failed(const StepOutcome& step) { return step.verdict == Verdict::fail || step.verdict == Verdict::error; }

// What a failure shows below its step: the checks that did not hold (or the message when no
// check says why), then the frames of the failing transaction.
std::vector<std::string> failure_lines(const StepOutcome& step) {
  std::vector<std::string> lines;
  const auto checks = failed_checks(step);
  // Failing checks are listed only for a fail verdict. An error step, or a fail step with no
  // failing check, shows its message instead.
  if (step.verdict == Verdict::fail && !checks.empty()) {
    for (const Check* check : checks) lines.push_back(check_text(*check));
  } else if (!step.message.empty()) {
    lines.push_back(step.message);
  }
  for (const FrameLine& frame : step.frames) lines.push_back(frame_text(frame));
  return lines;
}

// The sentence after the verdict in the summary: "12 of 12 steps passed in 3.4 s".
std::string run_sentence(const RunOutcome& run) {
  // A run error replaces the whole sentence. The last branch covers every other verdict. For
  // example: "3 of 12 steps failed (1 could not run) in 3.4 s".
  if (!run.error.empty()) return run.error;
  const std::string took = " in " + duration_text(run.ms);
  if (run.verdict == Verdict::pass) {
    return std::to_string(run.passed()) + " of " + steps_counted(run.step_count) + " passed" + took;
  }
  if (run.verdict == Verdict::stopped) {
    return "stopped after " + std::to_string(run.steps.size()) + " of " + steps_counted(run.step_count) + took + ": " +
           std::to_string(run.passed()) + " passed, " + std::to_string(run.failed()) + " failed";
  }
  const std::int64_t errors = std::count_if(run.steps.begin(), run.steps.end(),
                                            [](const StepOutcome& step) { return step.verdict == Verdict::error; });
  std::string sentence = std::to_string(run.failed()) + " of " + steps_counted(run.step_count) + " failed";
  if (errors > 0) sentence += " (" + std::to_string(errors) + " could not run)";
  return sentence + took;
}

// The failure's message attribute: what was expected and what was seen, for every check that
// failed; the step's own sentence when no check says it.
std::string failure_message(const StepOutcome& step) {
  // Checks are joined with "; ". The step's own message is used when no check failed.
  std::string message;
  for (const Check* check : failed_checks(step)) {
    if (!message.empty()) message += "; ";
    message += check->what + ": expected " + check->expected + ", observed " + check->observed;
  }
  return message.empty() ? step.message : message;
}

// Each line ends in "\n", the last one included.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

void set(pugi::xml_node node, const char* attribute, const std::string& value) {
  // Every attribute value goes through clean, so pugixml never writes a character reference that
  // XML forbids.
  node.append_attribute(attribute).set_value(clean(value).c_str());
}

// Empty text adds no text node, so containers are made by passing an empty string.
pugi::xml_node element(pugi::xml_node parent, const char* name, const std::string& text = {}) {
  pugi::xml_node node = parent.append_child(name);
  if (!text.empty()) node.append_child(pugi::node_pcdata).set_value(clean(text).c_str());
  return node;
}

pugi::xml_node element(pugi::xml_node parent, const char* name, const char* css_class, const std::string& text) {
  pugi::xml_node node = element(parent, name, text);
  // css_class is set without clean; callers pass only fixed class names.
  node.append_attribute("class").set_value(css_class);
  return node;
}

// Prints one node, not a whole document, so that html_report can place each part inside its own
// fixed frame.
std::string serialised(const pugi::xml_node& node, unsigned int flags) {
  std::ostringstream out;
  node.print(out, "  ", flags);
  return out.str();
}

// A testcase of the JUnit file for a step.
void add_testcase(pugi::xml_node suite, const std::string& plan_name, const StepOutcome& step) {
  // classname is the plan's name, so every step of a run sits under the same class in a CI view.
  pugi::xml_node testcase = suite.append_child("testcase");
  set(testcase, "name", step.name);
  set(testcase, "classname", plan_name);
  set(testcase, "time", junit_seconds(step.ms));
  switch (step.verdict) {
    case Verdict::pass:
      break;
    case Verdict::fail: {
      const auto checks = failed_checks(step);
      pugi::xml_node failure = element(testcase, "failure", joined(failure_lines(step)));
      set(failure, "message", failure_message(step));
      set(failure, "type", checks.empty() ? std::string(kind_name(step.kind)) : checks.front()->what);
      break;
    }
    case Verdict::error: {
      pugi::xml_node error = element(testcase, "error", joined(failure_lines(step)));
      set(error, "message", step.message);
      set(error, "type", std::string(kind_name(step.kind)));
      break;
    }
    case Verdict::stopped:
    // Stopped and skipped steps both become <skipped>, with the verdict name when the step carries
    // no message.
    case Verdict::skipped:
      set(testcase.append_child("skipped"), "message",
          step.message.empty() ? std::string(verdict_name(step.verdict)) : step.message);
      break;
  }
  // Written for every verdict that has a message, passing steps included.
  if (!step.message.empty()) element(testcase, "system-out", step.message);
}

// The run's own error (the line could not be opened): a testcase of its own, so that a CI
// system reading only the XML sees the run fail rather than a suite with nothing in it.
void add_run_error(pugi::xml_node suite, const RunOutcome& run) {
  // The run took no time of its own, hence 0. The hint becomes the error's body text.
  pugi::xml_node testcase = suite.append_child("testcase");
  set(testcase, "name", "run");
  set(testcase, "classname", run.plan);
  set(testcase, "time", junit_seconds(0));
  pugi::xml_node error = element(testcase, "error", run.hint);
  set(error, "message", run.error);
  set(error, "type", "run");
}

const char* verdict_class(Verdict verdict) {
  switch (verdict) {
    case Verdict::pass: return "pass";
    case Verdict::fail: return "fail";
    case Verdict::error: return "error";
    case Verdict::stopped:
    // Stopped and skipped share the grey "muted" style.
    case Verdict::skipped: return "muted";
  }
  // Reached only for a value outside the enumerators.
  return "error";
}

// No '<', '>' or '&' in here: the page's style is written as escaped text.
constexpr const char* STYLE = R"(
body { font: 14px/1.45 system-ui, sans-serif; margin: 24px; color: #1d2330; background: #fff; }
h1 { font-size: 20px; margin: 0 0 8px; }
.summary { font-size: 15px; margin: 0 0 16px; }
.badge { display: inline-block; padding: 1px 8px; border-radius: 4px; font-weight: 600; color: #fff; }
.badge.pass { background: #1c7c3c; }
.badge.fail, .badge.error { background: #b3261e; }
.badge.muted { background: #6b7280; }
table { border-collapse: collapse; margin-bottom: 20px; }
th, td { text-align: left; vertical-align: top; padding: 4px 10px; border-bottom: 1px solid #d8dde6; }
th { background: #f2f4f8; font-weight: 600; }
table.facts th { background: none; font-weight: 600; }
td.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
tr.fail td, tr.error td { background: #fdf0ef; }
ul.checks { margin: 4px 0 0; padding-left: 18px; }
li.held { color: #1c7c3c; }
li.broken { color: #b3261e; font-weight: 600; }
pre { margin: 4px 0 0; font: 12px/1.4 ui-monospace, monospace; white-space: pre-wrap; }
.hint { color: #4b5563; }
)";

void add_fact(pugi::xml_node table, const char* name, const std::string& value) {
  // Empty values add no row, so a run without a file shows no "File" line.
  if (value.empty()) return;
  pugi::xml_node row = table.append_child("tr");
  element(row, "th", name);
  element(row, "td", value);
}

void add_step_row(pugi::xml_node body, const StepOutcome& step, std::int64_t step_count) {
  pugi::xml_node row = body.append_child("tr");
  row.append_attribute("class").set_value(verdict_class(step.verdict));
  // The step number is shown as "index/count", for example "3/12".
  element(row, "td", "number", std::to_string(step.index) + "/" + std::to_string(step_count));
  element(row, "td", "name", step.name);
  element(row, "td", "kind", std::string(kind_name(step.kind)));
  // A line of 0 or less means the step has no plan line, and the cell stays empty.
  element(row, "td", "number", step.where.line > 0 ? std::to_string(step.where.line) : "");
  // An empty cell still gets its end tag, through the format_no_empty_element_tags flag in
  // html_report.
  pugi::xml_node verdict = element(row, "td", "verdict", "");
  element(verdict, "span", (std::string("badge ") + verdict_class(step.verdict)).c_str(),
          upper(verdict_name(step.verdict)));
  element(row, "td", "number", duration_text(step.ms));
  pugi::xml_node result = element(row, "td", "result", "");
  if (!step.message.empty()) element(result, "div", step.message);
  if (!step.checks.empty()) {
    pugi::xml_node list = element(result, "ul", "checks", "");
    for (const Check& check : step.checks) {
      // Every check is listed, and the class marks it green or red according to held.
      element(list, "li", check.held ? "held" : "broken", (check.held ? "held - " : "not held - ") + check_text(check));
    }
  }
  if (!step.frames.empty()) {
    std::vector<std::string> lines;
    for (const FrameLine& frame : step.frames) lines.push_back(frame_text(frame));
    element(result, "pre", joined(lines));
  }
}

}  // namespace

// A pass is one line. A fail or error adds its failure_lines, indented. A stopped or skipped step
// adds only its message.
std::string progress_text(const StepOutcome& step, std::int64_t step_count) {
  std::string text = "[" + std::to_string(step.index) + "/" + std::to_string(step_count) + "] " + step.name + " ... " +
                     upper(verdict_name(step.verdict)) + " " + duration_text(step.ms) + "\n";
  if (step.verdict == Verdict::pass) return text;
  if (failed(step)) {
    for (const std::string& line : failure_lines(step)) text += "    " + line + "\n";
  } else if (!step.message.empty()) {
    text += "    " + step.message + "\n";
  }
  return text;
}

std::string summary_text(const RunOutcome& run) {
  // The heading line is followed by one line per failing step, then the hint.
  std::string text = upper(verdict_name(run.verdict)) + " " + run.plan + ": " + run_sentence(run) + "\n";
  for (const StepOutcome& step : run.steps) {
    if (failed(step)) text += "  [" + std::to_string(step.index) + "] " + step.name + ": " + step.message + "\n";
  }
  if (!run.hint.empty()) text += "  " + run.hint + "\n";
  return text;
}

std::string junit_xml(const RunOutcome& run) {
  std::int64_t failures = 0;
  // The run error counts as one error of its own, matching the extra testcase that add_run_error
  // adds.
  std::int64_t errors = run.error.empty() ? 0 : 1;
  std::int64_t skipped = 0;
  for (const StepOutcome& step : run.steps) {
    if (step.verdict == Verdict::fail) ++failures;
    if (step.verdict == Verdict::error) ++errors;
    // Stopped steps are reported to JUnit as skipped.
    if (step.verdict == Verdict::stopped || step.verdict == Verdict::skipped) ++skipped;
  }
  // The number of tests includes that extra run-error testcase, so tests matches the testcase
  // elements written.
  const std::int64_t tests = static_cast<std::int64_t>(run.steps.size()) + (run.error.empty() ? 0 : 1);

  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("UTF-8");
  pugi::xml_node suites = document.append_child("testsuites");
  // The one suite's counts stand on the suites element too, as CI systems read either.
  const auto counts = [&](pugi::xml_node node) {
    set(node, "name", run.plan);
    set(node, "tests", std::to_string(tests));
    set(node, "failures", std::to_string(failures));
    set(node, "errors", std::to_string(errors));
    set(node, "skipped", std::to_string(skipped));
    set(node, "time", junit_seconds(run.ms));
  };
  // The same counts are applied to both elements, so they cannot disagree.
  counts(suites);
  pugi::xml_node suite = suites.append_child("testsuite");
  counts(suite);
  set(suite, "timestamp", iso_time(run.started));
  pugi::xml_node properties = suite.append_child("properties");
  const auto property = [&](const char* name, const std::string& value) {
    pugi::xml_node node = properties.append_child("property");
    set(node, "name", name);
    set(node, "value", value);
  };
  property("verdict", std::string(verdict_name(run.verdict)));
  property("line", run.line);
  if (!run.file.empty()) property("file", run.file);
  // The run error is added before the steps, so it is the first testcase a reader meets.
  if (!run.error.empty()) add_run_error(suite, run);
  for (const StepOutcome& step : run.steps) add_testcase(suite, run.plan, step);

  std::ostringstream out;
  // The declaration node added above is written as the file's first line, with UTF-8 output.
  document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

std::string text_report(const RunOutcome& run) {
  // Starts with the same summary the console shows, then the facts and every step in full,
  // including checks that held.
  std::string text = summary_text(run) + "\n";
  const auto fact = [&](const char* name, const std::string& value) {
    if (!value.empty()) text += std::string(name) + value + "\n";
  };
  fact("Plan:     ", run.plan);
  fact("File:     ", run.file);
  fact("Line:     ", run.line);
  // readable_time never gives an empty string, so Started and Took always appear.
  fact("Started:  ", readable_time(run.started));
  fact("Took:     ", duration_text(run.ms));
  fact("Steps:    ", std::to_string(run.passed()) + " passed, " + std::to_string(run.failed()) + " failed, " +
                         std::to_string(run.steps.size()) + " of " + std::to_string(run.step_count) + " run");
  if (!run.steps.empty()) text += "\n";
  for (const StepOutcome& step : run.steps) {
    text += "[" + std::to_string(step.index) + "/" + std::to_string(run.step_count) + "] " + step.name + " ... " +
            upper(verdict_name(step.verdict)) + " " + duration_text(step.ms) + "\n";
    if (step.where.line > 0) text += "    plan line " + std::to_string(step.where.line) + ", " + std::string(kind_name(step.kind)) + "\n";
    if (!step.message.empty()) text += "    " + step.message + "\n";
    for (const Check& check : step.checks) text += std::string(check.held ? "    held      " : "    NOT HELD  ") + check_text(check) + "\n";
    for (const FrameLine& frame : step.frames) text += "    " + frame_text(frame) + "\n";
  }
  return text;
}

std::string html_report(const RunOutcome& run) {
  pugi::xml_document document;
  // Title and style are built as separate top-level nodes of the document, and each is serialised
  // on its own into the head below.
  pugi::xml_node title = element(document, "title", "Test report: " + run.plan);
  pugi::xml_node style = element(document, "style", STYLE);

  pugi::xml_node body = document.append_child("body");
  element(body, "h1", run.plan);
  pugi::xml_node summary = element(body, "p", "summary", "");
  element(summary, "span", (std::string("badge ") + verdict_class(run.verdict)).c_str(), upper(verdict_name(run.verdict)));
  // Appended directly rather than through element, so clean is applied here by hand. The leading
  // space separates the sentence from the badge.
  summary.append_child(pugi::node_pcdata).set_value((" " + clean(run_sentence(run))).c_str());
  if (!run.hint.empty()) element(body, "p", "hint", run.hint);

  pugi::xml_node facts = element(body, "table", "facts", "");
  add_fact(facts, "File", run.file);
  add_fact(facts, "Line", run.line);
  add_fact(facts, "Started", readable_time(run.started));
  add_fact(facts, "Took", duration_text(run.ms));
  add_fact(facts, "Steps", std::to_string(run.passed()) + " passed, " + std::to_string(run.failed()) + " failed, " +
                               std::to_string(run.steps.size()) + " of " + std::to_string(run.step_count) + " run");

  if (!run.steps.empty()) {
    pugi::xml_node table = element(body, "table", "steps", "");
    pugi::xml_node head = table.append_child("thead").append_child("tr");
    // Seven headings, in the same order as the seven cells add_step_row writes.
    for (const char* name : {"#", "Step", "Kind", "Plan line", "Verdict", "Time", "Result"}) element(head, "th", name);
    pugi::xml_node rows = table.append_child("tbody");
    for (const StepOutcome& step : run.steps) add_step_row(rows, step, run.step_count);
  }

  // Every text above went through pugixml's escaping; only the fixed frame is written here.
  // Empty elements are written with their end tags: HTML reads "<td/>" as an opening tag.
  const unsigned int flags = pugi::format_indent | pugi::format_no_empty_element_tags;
  // Only the doctype, the html, head and meta tags and their ends are written by hand here; every
  // other part comes from pugixml.
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n" + serialised(title, flags) +
         serialised(style, flags) + "</head>\n" + serialised(body, flags) + "</html>\n";
}

}  // namespace tolvane::plan
