#include "run_command.hpp"

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "api/log_text.hpp"
#include "cli/interrupts.hpp"
#include "cli/usage.hpp"
#include "maps/demo_maps.hpp"
#include "maps/map_store.hpp"
#include "plan/plan_reader.hpp"
#include "plan/report.hpp"
#include "plan/runner.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"
#include "simulator.hpp"

namespace tolvane::cli {

namespace {

namespace fs = std::filesystem;

void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::map<std::string, std::string> vars_of(const std::vector<std::string>& texts) {
  std::map<std::string, std::string> vars;
  for (const std::string& text : texts) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw UsageError("--var takes name=value, such as --var slave=3, not '" + text + "'.");
    }
    vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return vars;
}

// The map of the demo instrument that answers at `slave`, or null.
std::shared_ptr<const maps::DeviceMap> demo_map(std::int64_t slave) {
  for (const maps::DemoDevice& device : maps::demo_devices()) {
    if (device.slave == slave) return std::make_shared<const maps::DeviceMap>(device.map);
  }
  return nullptr;
}

std::string mode_of(const Json& line) {
  if (!line.is_object()) return "";
  const auto mode = line.find("mode");
  return mode != line.end() && mode->is_string() ? mode->get<std::string>() : "";
}

// Writes `text` to `file`; a file that cannot be written is said, and the run's status stays.
void write_file(const std::string& file, const std::string& text, const std::string& what) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
  stream.close();
  if (!stream) std::fprintf(stderr, "Could not write the %s to %s.\n", what.c_str(), file.c_str());
}

void write_log(const std::string& file) {
  const bool csv = fs::path(file).extension() == ".csv";
  api::LogFilePieces pieces(session().log(), csv);
  std::string text;
  for (std::string piece = pieces.next(); !piece.empty(); piece = pieces.next()) text += piece;
  write_file(file, text, "traffic log");
}

bool html_name(const std::string& file) {
  std::string extension = fs::path(file).extension().string();
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".html" || extension == ".htm";
}

}  // namespace

RunCommand::RunCommand(CLI::App& parent) {
  command_ = parent.add_subcommand("run", "run a test plan (YAML) headless and say pass or fail");
  command_->allow_extras();
  command_->add_option("plan", plan_file_, "the plan file (YAML)")->type_name("PLAN");
  command_->add_option("--junit", junit_file_, "write a JUnit XML file for CI systems")->type_name("FILE");
  command_->add_option("--report", report_file_, "write a report: HTML for .html or .htm, else text")->type_name("FILE");
  command_->add_option("--var", vars_, "set a variable of the plan: name=value (repeatable)")->type_name("NAME=VALUE");
  command_->add_option("--log", log_file_, "write the run's traffic log: CSV for .csv, else text")->type_name("FILE");
  line_.add_to(*command_);
}

void RunCommand::write_outputs(const plan::RunOutcome& outcome) const {
  if (!junit_file_.empty()) write_file(junit_file_, plan::junit_xml(outcome), "JUnit file");
  if (!report_file_.empty()) {
    write_file(report_file_, html_name(report_file_) ? plan::html_report(outcome) : plan::text_report(outcome), "report");
  }
  if (!log_file_.empty()) write_log(log_file_);
}

int RunCommand::run() {
  refuse_extras(*command_);
  if (plan_file_.empty()) throw UsageError("Name the plan to run: tolvane run PLAN. " + see_help(*command_));
  plan::ReadOptions options;
  options.vars = vars_of(vars_);
  options.kept_map = [](const std::string& name) { return maps::map_store().find(name); };
  // The demo instruments' maps stand for the slaves of the demo line; which line the plan uses
  // is known only once it is read, so a plan that turns out to use another line is read again
  // without them.
  const auto read = [&](bool demo_maps) {
    options.slave_map = [demo_maps](std::int64_t slave) { return demo_maps ? demo_map(slave) : nullptr; };
    return plan::read_plan_file(plan_file_, options);
  };
  const bool demo_by_options = line_.given() ? line_.demo : true;
  std::optional<plan::Plan> plan;
  try {
    plan = read(demo_by_options);
    if (!line_.given() && mode_of(plan->line.value_or(Json())) != "demo") plan = read(false);
  } catch (const plan::PlanFaults& faults) {
    for (const plan::PlanFault& fault : faults.faults()) out(fault.text(faults.file()));
    const std::size_t count = faults.faults().size();
    out(count == 1 ? "The plan has a fault; nothing was run." : "The plan has " + std::to_string(count) + " faults; nothing was run.");
    return BAD_USAGE;
  }
  // A plan of simulator steps and waits alone tests a master: it runs without a line.
  const bool needs_line = plan::uses_line(plan->steps);
  if (!line_.given() && !plan->line && needs_line) {
    throw UsageError("The plan names no line: add line: to it, or give --demo, --tcp, --rtu-tcp or --serial.");
  }
  const bool opens_line = line_.given() || plan->line.has_value();
  const Json settings = line_.settings_over(plan->line.value_or(Json::object()));
  // Ctrl+C ends the run after the current transaction; the steps run so far are reported.
  static std::atomic<plan::Runner*> running{nullptr};
  watch_interrupts([] {
    if (plan::Runner* runner = running.load()) runner->stop();
  });
  try {
    if (opens_line) session().connect(settings);
  } catch (const BadInput& error) {
    throw UsageError(error.what());
  } catch (const TransportError& error) {
    // The files asked for still say that the run failed, and why, for a CI system that reads
    // only them.
    plan::RunOutcome outcome;
    outcome.plan = plan->name;
    outcome.file = plan->file;
    outcome.verdict = plan::Verdict::error;
    outcome.error = "Could not open the line: " + std::string(error.what());
    outcome.hint = error.hint();
    outcome.started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    outcome.step_count = plan->step_count;
    out(outcome.error);
    if (!outcome.hint.empty()) out(outcome.hint);
    write_outputs(outcome);
    return LINE_CLOSED;
  }
  plan::RunEnvironment environment;
  environment.line = [] { return session().require(); };
  environment.line_label = session().connection().value("label", "");
  // Unkept: a run's simulator steps never change what the page's simulator keeps.
  environment.simulator = new Simulator();
  const std::int64_t step_count = plan->step_count;
  // Never destroyed: the interrupt watcher may reach it until the process ends.
  auto* runner = new plan::Runner(std::move(*plan), environment);
  running.store(runner);
  if (interrupted()) runner->stop();
  const plan::RunOutcome outcome = runner->run([step_count](const plan::StepOutcome& step) {
    out(plan::progress_text(step, step_count));
  });
  out(plan::summary_text(outcome));
  write_outputs(outcome);
  return outcome.verdict == plan::Verdict::pass ? GOOD : FAILED;
}

}  // namespace tolvane::cli
