/*
 * Keeps the engine's single plan run: start() reads the plan, claims the run under mutex_ and
 * hands a shared Runner to a detached thread, whose body _run() appends each judged step to
 * outcome_ and, at the end, copies the whole outcome into finished_. The page follows the run
 * through state() with a cursor over the judged steps, stop() passes a request on to the runner,
 * and outcome() gives the last run that ended. outcome_ holds the run under way, or the last one,
 * from the moment start() claims it, so state() never shows an empty gap between runs.
 */
#include "plan/run_service.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "maps/demo_maps.hpp"
#include "maps/map_store.hpp"
#include "plan/plan_store.hpp"
#include "plan/runner.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"
#include "simulator.hpp"
#include "store.hpp"
#include "util/clock.hpp"

namespace tolvane::plan {

namespace {

// The most steps one answer carries; a follower asks again from where it got to.
constexpr std::int64_t STEPS_PER_ANSWER = 500;

// A point's map on the demo line is the instrument's own: that is what answers there, whatever
// the page has bound. Elsewhere the engine's device bindings say.
std::shared_ptr<const maps::DeviceMap> slave_map(std::int64_t slave, bool demo_line) {
  // On the demo line the demo instrument registered for this slave wins, and its map is copied
  // into a fresh shared object.
  if (demo_line) {
    for (const maps::DemoDevice& device : maps::demo_devices()) {
      if (device.slave == slave) return std::make_shared<const maps::DeviceMap>(device.map);
    }
  }
  return maps::map_store().map_of_slave(slave);
}

ReadOptions read_options(const std::map<std::string, std::string>& vars) {
  // The line mode is read once, when the plan is read, and captured by value, so every point
  // resolved for this plan uses the same choice of maps.
  const bool demo_line = session().connection()["settings"].value("mode", "") == "demo";
  ReadOptions options;
  options.folder = store::data_dir() / PLANS_FOLDER;
  options.vars = vars;
  options.kept_map = [](const std::string& name) { return maps::map_store().find(name); };
  options.slave_map = [demo_line](std::int64_t slave) { return slave_map(slave, demo_line); };
  return options;
}


// A repeat counts its inner steps times its rounds, so nested repeats multiply: repeat 3 of [a,
// repeat 2 of [b]] counts (1 + 2) * 3 = 9. Any other step, or a repeat without inner steps, counts
// 1.
std::int64_t counted_steps(const Step& step) {
  if (step.kind != Step::Kind::repeat || !step.repeat.steps) return 1;
  std::int64_t inner = 0;
  for (const Step& child : *step.repeat.steps) inner += counted_steps(child);
  return inner * step.repeat.times;
}

// The name of the step the runner counts as number `index` (0-based), as it names it: each
// repetition's steps carry " (2 of 3)", inner repetitions first. "" past the end.
std::string step_name(const Steps& steps, std::int64_t index) {
  for (const Step& step : steps) {
    const std::int64_t count = counted_steps(step);
    if (index >= count) {
      index -= count;
      continue;
    }
    if (step.kind != Step::Kind::repeat) return step.name;
    // Example with repeat 3 of [a, repeat 2 of [b]] and index 4: count 9, per_round 3, round 1,
    // inner index 1, which names "b (1 of 2)" and gives "b (1 of 2) (2 of 3)", the same order the
    // runner builds its suffixes in. A repeat of zero rounds counts 0 and is always skipped above.
    const std::int64_t per_round = count / std::max<std::int64_t>(step.repeat.times, 1);
    const std::int64_t round = index / per_round;
    return step_name(*step.repeat.steps, index % per_round) + " (" + std::to_string(round + 1) + " of " +
           std::to_string(step.repeat.times) + ")";
  }
  return {};
}

void name_this_thread() { pthread_setname_np(pthread_self(), "plan run"); }

}  // namespace

// Uses the same read options as start(), so a plan that checks clean reads the same way when it is
// started.
Plan RunService::check(const std::string& text, const std::map<std::string, std::string>& vars) const {
  return read_plan(text, read_options(vars));
}

std::int64_t RunService::start(const std::string& text, const std::map<std::string, std::string>& vars) {
  // Must be called with mutex_ held.
  const auto refuse_when_busy = [this] {
    if (running_) throw Busy("A plan is running already - stop it first.");
  };
  {
    // This first check refuses a busy service before the plan text is read. The check under the
    // second lock is still needed, because the lock is free while the plan is read and another
    // start() can claim the run in that time.
    const std::lock_guard lock(mutex_);
    refuse_when_busy();
  }
  auto plan = std::make_shared<Plan>(read_plan(text, read_options(vars)));
  // A plan that reads or writes needs the line now; one that only drives the simulator does not.
  if (uses_line(plan->steps)) session().require();

  RunEnvironment environment;
  // The line is asked for at each transaction, not here, so a plan that only drives the simulator
  // can start with no line open.
  environment.line = [] { return session().require(); };
  environment.line_label = session().connection()["label"].get<std::string>();
  environment.simulator = &tolvane::simulator();

  // This outcome, with no steps judged, becomes outcome_ at once, so state() reports the new run
  // as running before its first step ends.
  RunOutcome begun;
  begun.plan = plan->name;
  begun.file = plan->file;
  begun.line = environment.line_label;
  begun.started = wall_seconds();
  begun.step_count = plan->step_count;

  // The runner is shared by runner_ (for stop()) and the thread; the plan pointer stays alive in
  // the thread's lambda because _run names its steps for current_.
  auto runner = std::make_shared<Runner>(*plan, environment);
  std::int64_t number = 0;
  {
    const std::lock_guard lock(mutex_);
    refuse_when_busy();
    number = ++run_;
    running_ = true;
    runner_ = runner;
    current_ = step_name(plan->steps, 0);
    outcome_ = std::move(begun);
  }
  // If no thread can be made, the claim is undone: outcome_ goes back to the last finished run and
  // run_ is decremented, so the next start() gets this number again.
  try {
    std::thread([this, runner, plan] { _run(*runner, *plan); }).detach();
  } catch (const std::system_error&) {
    const std::lock_guard lock(mutex_);
    running_ = false;
    runner_.reset();
    current_.clear();
    outcome_ = finished_;
    --run_;
    throw Busy("The computer cannot start another thread for the run - try again in a moment.");
  }
  return number;
}

void RunService::_run(Runner& runner, const Plan& plan) {
  name_this_thread();
  RunOutcome outcome;
  try {
    // Each judged step is appended under the lock, and current_ becomes the name of the next step:
    // the number of steps judged so far is that step's 0-based index, and past the last step it is
    // "".
    outcome = runner.run([&](const StepOutcome& step) {
      const std::lock_guard lock(mutex_);
      if (!outcome_) return;
      outcome_->steps.push_back(step);
      current_ = step_name(plan.steps, static_cast<std::int64_t>(outcome_->steps.size()));
    });
  } catch (const std::exception& error) {
    // The runner reports what lines and devices do; anything else is the engine's own fault.
    std::fprintf(stderr, "  The plan run ended with an unexpected error: %s\n", error.what());
    const std::lock_guard lock(mutex_);
    // The steps already judged are kept from outcome_, so the error outcome still shows how far
    // the run got.
    outcome = outcome_.value_or(RunOutcome{});
    outcome.verdict = Verdict::error;
    outcome.error = "The run ended with an unexpected error: " + std::string(error.what());
  }
  const std::lock_guard lock(mutex_);
  // outcome_ stays set to the finished run so state() can report it as "done"; finished_ is what
  // outcome() serves.
  outcome_ = outcome;
  finished_ = std::move(outcome);
  running_ = false;
  runner_.reset();
  current_.clear();
}

bool RunService::stop() {
  const std::lock_guard lock(mutex_);
  if (!running_ || !runner_) return false;
  runner_->stop();
  return true;
}

// The cursor `seen` is clamped to the steps judged, and one reply carries at most STEPS_PER_ANSWER
// of them. Example: 1200 judged and seen 0 give steps 0 to 499 with "seen" 500, then 500 to 999,
// then 1000 to 1199 with "seen" 1200.
Json RunService::state(std::int64_t seen) const {
  const std::lock_guard lock(mutex_);
  if (run_ == 0 || !outcome_) {
    return {{"run", run_}, {"status", "idle"}, {"plan", nullptr}, {"stepCount", 0}, {"index", 0},
            {"current", nullptr}, {"verdict", nullptr}, {"error", ""}, {"hint", ""}, {"passed", 0},
            {"failed", 0}, {"steps", Json::array()}, {"seen", 0}};
  }
  const RunOutcome& run = *outcome_;
  const auto judged = static_cast<std::int64_t>(run.steps.size());
  const std::int64_t from = std::clamp<std::int64_t>(seen, 0, judged);
  const std::int64_t to = std::min(judged, from + STEPS_PER_ANSWER);
  Json steps = Json::array();
  for (std::int64_t i = from; i < to; ++i) steps.push_back(run.steps[static_cast<std::size_t>(i)].as_json());
  Json reply = {{"run", run_},
                {"status", running_ ? "running" : "done"},
                {"plan", run.plan},
                {"stepCount", run.step_count},
                {"index", judged},
                {"current", running_ && !current_.empty() ? Json(current_) : Json(nullptr)},
                {"verdict", running_ ? Json(nullptr) : Json(verdict_name(run.verdict))},
                {"error", running_ ? "" : run.error},
                {"hint", running_ ? "" : run.hint},
                {"passed", run.passed()},
                {"failed", run.failed()},
                {"steps", std::move(steps)},
                {"seen", to}};
  return reply;
}

RunOutcome RunService::outcome() const {
  const std::lock_guard lock(mutex_);
  if (!finished_) throw NotFound("No run has finished yet.");
  return *finished_;
}

RunService& run_service() {
  static RunService* const service = new RunService();  // never destroyed: its run thread may outlive main
  return *service;
}

}  // namespace tolvane::plan
