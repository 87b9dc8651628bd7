#pragma once

// A run's outcome written for its readers: live progress lines for a terminal, a JUnit XML file
// for CI systems (one testsuite for the plan, one testcase per step, written with pugixml), and
// a plain-text or HTML summary for people.
//
// Pure functions of the outcome; any thread. Every text ends its every line with a line feed.
// Text from a plan or a device that XML cannot carry (control characters, bytes that are not
// UTF-8) is written as U+FFFD in the JUnit and HTML documents.

#include <string>

#include "plan/outcome.hpp"

namespace tolvane::plan {

// One line for a step as it is judged, for the command line:
// "[3/12] controller follows ... PASS 1.2 s" and, for a failure, further indented lines with
// each check that did not hold ("    equals: expected 700, observed 650") and the frames.
std::string progress_text(const StepOutcome& step, std::int64_t step_count);

// The last lines of a run: "PASS energy meter acceptance: 12 of 12 steps passed in 3.4 s" or
// "FAIL ...: 2 of 12 steps failed ..." with the failing steps' names.
std::string summary_text(const RunOutcome& run);

// The JUnit XML document: <testsuites><testsuite name tests failures errors skipped time
// timestamp><testcase name classname time> with <failure message type> (observed and expected
// of every check that failed, and the frames of the failing transaction) or <error> or
// <skipped>, and <system-out> with the step's message. A run that ended in an error of its own
// (the line could not be opened) has one more testcase, "run", with that <error>, so that a
// reader of the file alone sees the run fail. The timestamp is UTC, written without a zone.
std::string junit_xml(const RunOutcome& run);

// A whole text report: the summary, then every step with its verdict, message and checks.
std::string text_report(const RunOutcome& run);

// A self-contained HTML page of the same report (no scripts, no outside resources), every
// text from the plan or the device escaped.
std::string html_report(const RunOutcome& run);

}  // namespace tolvane::plan
