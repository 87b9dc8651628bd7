/*
 * Carries out a read plan, step by step, on the environment's line and simulator. Runner::run
 * builds a Run over the outcome it returns; Run walks the steps in order, runs each through its
 * kind's method, judges it, appends its StepOutcome and hands it to the callback before the next
 * step begins. Repeats recurse and give each inner step a suffix naming its round. Every wait,
 * whether a pause, an until or poll round or a simulator expectation, goes through pause_until, so
 * setting stopping_ from another thread ends it within one slice and skips every step not yet
 * begun.
 */
#include "plan/runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "maps/map_store.hpp"
#include "maps/sim_fill.hpp"
#include "plan/judge.hpp"
#include "plan/target_values.hpp"
#include "protocol/errors.hpp"
#include "simulator.hpp"
#include "util/clock.hpp"

namespace tolvane::plan {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Clock::time_point after(Clock::time_point from, double ms) {
  // Fractional milliseconds are converted to the steady clock's own tick, so a step can wait 2.5
  // ms.
  return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// Waits for another thread's work (a master under test, a stop) are polled at this pace: short
// enough that a stop or a write is noticed at once for a person, long enough to cost nothing.
constexpr auto SLICE = std::chrono::milliseconds(5);

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double share) {
  // Nearest-rank percentile: with 10 sorted values, 0.95 gives rank ceil(9.5) = 10, the largest
  // value, and 0.5 gives rank 5, the fifth value. The clamp makes share 0 give the first value; an
  // empty list gives 0.
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// "1 round", "3 rounds".
std::string counted(std::int64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// One run: the outcome being built and the steps as they are judged.
class Run {
 public:
  // Holds references only; Runner::run makes the Run as a temporary, so everything it refers to
  // outlives it.
  Run(const Plan& plan, const RunEnvironment& environment, const std::atomic<bool>& stopping,
      const std::function<void(const StepOutcome&)>& on_step, RunOutcome& out)
      : plan_(plan), environment_(environment), stopping_(stopping), on_step_(on_step), out_(out) {}

  // A stop is checked before each step, so a step under way finishes and the steps after it get no
  // outcome at all.
  void steps(const Steps& steps, const std::string& suffix) {
    for (const Step& step : steps) {
      if (stopping_) return;
      if (step.kind == Step::Kind::repeat) {
        repeat(step, suffix);
        continue;
      }
      one(step, suffix);
    }
  }

 private:
  void repeat(const Step& step, const std::string& suffix) {
    if (!step.repeat.steps) return;
    // Rounds are numbered from 1, and the current round goes before the suffix of any outer
    // repeat, so the innermost round reads first.
    for (std::int64_t i = 1; i <= step.repeat.times && !stopping_; ++i) {
      steps(*step.repeat.steps,
            " (" + std::to_string(i) + " of " + std::to_string(step.repeat.times) + ")" + suffix);
    }
  }

  void one(const Step& step, const std::string& suffix) {
    StepOutcome outcome;
    // The index is 1-based and follows the number of outcomes already recorded, so it counts steps
    // in the order they ran, across all repeats.
    outcome.index = static_cast<std::int64_t>(out_.steps.size()) + 1;
    outcome.name = step.name + suffix;
    outcome.kind = step.kind;
    outcome.where = step.where;
    outcome.started = wall_seconds();
    const auto began = Clock::now();
    try {
      switch (step.kind) {
        case Step::Kind::read: read(step.read, outcome); break;
        case Step::Kind::write: write(step.write, outcome); break;
        case Step::Kind::wait: wait(step.wait, outcome); break;
        case Step::Kind::until: until(step.until, outcome); break;
        case Step::Kind::poll: poll(step.poll, outcome); break;
        case Step::Kind::simulator: simulator(step.simulator, outcome); break;
        case Step::Kind::repeat: break;
      }
    } catch (const std::exception& error) {
      outcome.verdict = Verdict::error;
      outcome.message = error.what();
    }
    outcome.ms = ms_between(began, Clock::now());
    // The callback receives the element already stored in the outcome, not the local copy.
    out_.steps.push_back(outcome);
    if (on_step_) on_step_(out_.steps.back());
  }

  Result transact(const Request& request) {
    // The line is asked for anew at each transaction, so a line that closes mid-run turns the next
    // transaction into a TransportError.
    const std::shared_ptr<Master> master = environment_.line ? environment_.line() : nullptr;
    if (!master) throw TransportError("Not connected.");
    return master->execute(request);
  }

  // Sleeps until `until` or a stop; false when stopped.
  bool pause_until(Clock::time_point until) {
    // Sleeps at most SLICE at a time so a stop is seen within about 5 ms. A stop already set
    // returns false even when `until` has passed.
    while (!stopping_) {
      const auto now = Clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, SLICE));
    }
    return false;
  }

  // A failed transaction ends the step in error when the line itself failed, else in a fail.
  static Verdict verdict_of(const Judgement& judgement, const Result& result) {
    if (judgement.held()) return Verdict::pass;
    // Only a failed transaction of kind "transport" makes the step an error; a timeout, a CRC
    // error or an exception reply that the checks did not allow is a fail.
    return !result.ok && result.kind == "transport" ? Verdict::error : Verdict::fail;
  }

  void read(const ReadStep& step, StepOutcome& out) {
    const Result result = transact(read_for(step.target));
    std::optional<Observed> observed;
    // Values are decoded only from a transaction that succeeded and carried values; otherwise the
    // judge gets no observation and works from the result alone.
    if (result.ok && result.values) observed = observe(step.target, *result.values);
    const Judgement judgement = judge(step.expect, result, observed ? &*observed : nullptr, step.target);
    out.checks = judgement.checks;
    out.verdict = verdict_of(judgement, result);
    out.message = judgement.message();
    if (out.message.empty()) out.message = "read " + (observed ? observed->shown() : std::string("nothing"));
    if (observed) out.observed = observed->json;
    // Frames are kept only for a step that did not pass, to show the exchange behind the verdict.
    if (out.verdict != Verdict::pass) out.frames = frames_of(result);
  }

  void write(const WriteStep& step, StepOutcome& out) {
    // The values are encoded to register words first, so the read-back compares the very words
    // that were sent.
    const std::vector<int> words = encode_values(step.target, step.values);
    const Result result = transact(write_for(step.target, words));
    Judgement judgement = judge(step.expect, result, nullptr, step.target);
    std::string done = "wrote " + json_text(step.values) + " to " + describe_target(step.target);
    // `failing` is the transaction the step's frames will show: the write when its own checks did
    // not hold, else, later, the read-back when it did not match.
    const Result* failing = judgement.held() ? nullptr : &result;
    std::optional<Result> back;
    // The read-back runs only after a successful write, when the step asks for it, and never for
    // slave 0, the Modbus broadcast address, which sends no reply.
    if (result.ok && step.read_back && step.target.slave != 0) {
      Target target = step.target;
      target.count = static_cast<std::int64_t>(words.size());
      back = transact(read_for(target));
      const std::string expected = json_text(step.values);
      std::string seen = failure_text(*back);
      bool held = false;
      if (back->ok && back->values) {
        const Observed observed = observe(target, *back->values);
        seen = observed.shown();
        out.observed = observed.json;
        // The table is the target's own, else the resolved point's, else holding registers. Coils
        // compare as on or off; registers compare their low 16 bits, so a written -1 matches 65535
        // read back.
        const bool bits = maps::holds_bits(step.target.table.value_or(
            step.target.resolved ? step.target.resolved->table : maps::Table::holding));
        held = back->values->size() == words.size() &&
               std::equal(words.begin(), words.end(), back->values->begin(), [bits](int w, int v) {
                 return bits ? (w != 0) == (v != 0) : (w & 0xFFFF) == (v & 0xFFFF);
               });
      }
      judgement.checks.push_back({"readBack", expected, seen, held});
      judgement.sentences.push_back(held ? "read back " + seen : "expected to read back " + expected + ", observed " + seen);
      if (!held && !failing) failing = &*back;
      if (held) done += "; read back " + seen;
    }
    out.checks = judgement.checks;
    out.verdict = verdict_of(judgement, failing ? *failing : result);
    // A step that held shows what it wrote, but one that expected the write to fail and held shows
    // the judgement's own text instead.
    out.message = judgement.held() && !step.expect.expects_failure() ? done : judgement.message();
    if (failing) out.frames = frames_of(*failing);
  }

  void wait(const WaitStep& step, StepOutcome& out) {
    const auto began = Clock::now();
    // On a stop the step is marked stopped with how long it actually waited, for example "stopped
    // after 1.2 s of 5 s".
    if (pause_until(after(began, step.ms))) {
      out.message = "waited " + duration_text(step.ms);
      return;
    }
    out.verdict = Verdict::stopped;
    out.message = "stopped after " + duration_text(ms_between(began, Clock::now())) + " of " + duration_text(step.ms);
  }

  void until(const UntilStep& step, StepOutcome& out) {
    const Target& target = step.read.target;
    const Request request = read_for(target);
    const auto began = Clock::now();
    const auto deadline = after(began, step.within_ms);
    Result last;
    std::string last_seen = "nothing";
    // The first attempt runs at once, and each later one is scheduled from the previous attempt's
    // planned time, not from when its reply came, so slow replies do not push the schedule back.
    for (auto attempt = began;; attempt = after(attempt, step.every_ms)) {
      if (!pause_until(attempt)) {
        out.verdict = Verdict::stopped;
        out.message = "stopped after " + duration_text(ms_between(began, Clock::now())) + "; last observed " + last_seen;
        return;
      }
      last = transact(request);
      std::optional<Observed> observed;
      if (last.ok && last.values) observed = observe(target, *last.values);
      const Judgement judgement = judge(step.read.expect, last, observed ? &*observed : nullptr, target);
      last_seen = observed ? observed->shown() : failure_text(last);
      out.checks = judgement.checks;
      out.observed = observed ? observed->json : Json(nullptr);
      if (judgement.held()) {
        out.message = describe_target(target) + " reached " + last_seen + " within " +
                      duration_text(ms_between(began, Clock::now()));
        return;
      }
      // The loop ends when the next attempt would fall after the deadline. Example: within 1000 ms
      // every 300 ms gives attempts at 0, 300, 600 and 900 ms, and stops because 1200 is after
      // 1000.
      if (after(attempt, step.every_ms) > deadline) break;
    }
    out.verdict = Verdict::fail;
    out.message = describe_target(target) + " did not reach " + goal_text(step.read.expect) + " within " +
                  duration_text(step.within_ms) + "; last observed " + last_seen;
    // A fail shows the frames of the last attempt, which is the one its message reports.
    out.frames = frames_of(last);
  }

  void poll(const PollStep& step, StepOutcome& out);
  void simulator(const SimulatorStep& step, StepOutcome& out);
  void expect_requests(Simulator& sim, const RequestsExpectation& expect, StepOutcome& out);
  void expect_written(Simulator& sim, const WrittenExpectation& expect, StepOutcome& out);
  std::shared_ptr<const maps::DeviceMap> find_map(const std::string& name) const;

  const Plan& plan_;
  const RunEnvironment& environment_;
  const std::atomic<bool>& stopping_;
  const std::function<void(const StepOutcome&)>& on_step_;
  RunOutcome& out_;
};

// What a polling stretch counted.
struct Tally {
  std::int64_t rounds = 0;
  std::int64_t requests = 0;
  std::int64_t failed = 0;
  std::int64_t timeouts = 0;
  std::int64_t crc_errors = 0;
  std::int64_t exceptions = 0;
  std::vector<double> reply_ms;
  std::int64_t values = 0;
  std::int64_t outside = 0;  // values outside the expected range
  std::optional<double> lowest;
  std::optional<double> highest;
  std::optional<Result> last_failure;  // of a transaction, or of a value outside the range
};

// Each round reads every target once; rounds start every every_ms until duration_ms has passed,
// and at least one round runs even when the duration is 0.
void Run::poll(const PollStep& step, StepOutcome& out) {
  std::vector<Request> requests;
  for (const Target& target : step.targets) requests.push_back(read_for(target));
  Tally tally;
  const auto began = Clock::now();
  const auto end = after(began, step.duration_ms);
  bool stopped = false;
  for (auto round = began; round < end || tally.rounds == 0; round = after(round, step.every_ms)) {
    if (!pause_until(round)) {
      stopped = true;
      break;
    }
    ++tally.rounds;
    // A stop is also checked between the requests of a round, so a long round ends early.
    for (std::size_t i = 0; i < requests.size() && !stopping_; ++i) {
      const Result result = transact(requests[i]);
      ++tally.requests;
      if (!result.ok) {
        ++tally.failed;
        // A failed request counts towards `failed`, and also towards the counter of its kind when
        // that kind is a timeout, a CRC error or an exception reply.
        tally.timeouts += result.kind == "timeout" ? 1 : 0;
        tally.crc_errors += result.kind == "crc" ? 1 : 0;
        tally.exceptions += result.kind == "exception" ? 1 : 0;
        tally.last_failure = result;
        continue;
      }
      // Reply times come only from requests that succeeded and reported a time.
      if (result.ms) tally.reply_ms.push_back(*result.ms);
      if (!result.values) continue;
      const Observed observed = observe(step.targets[i], *result.values);
      for (const auto& number : observed.numbers) {
        if (!number) continue;
        ++tally.values;
        tally.lowest = std::min(tally.lowest.value_or(*number), *number);
        tally.highest = std::max(tally.highest.value_or(*number), *number);
        const auto& range = step.expect.values_between;
        // The range is inclusive: a value equal to either bound is inside it.
        if (range && (*number < range->first || *number > range->second)) {
          ++tally.outside;
          tally.last_failure = result;
        }
      }
    }
    if (stopping_) {
      stopped = true;
      break;
    }
  }
  std::sort(tally.reply_ms.begin(), tally.reply_ms.end());
  const double p50 = percentile(tally.reply_ms, 0.5);
  const double p95 = percentile(tally.reply_ms, 0.95);
  const double max = tally.reply_ms.empty() ? 0 : tally.reply_ms.back();
  const auto ms_text = [](double ms) { return number_text(std::round(ms * 10) / 10) + " ms"; };

  Judgement judgement;
  const std::string of = " of " + std::to_string(tally.requests);
  // A limit that is not set adds no check; a count equal to its limit still holds.
  const auto count = [&](const char* what, const char* words, std::optional<std::int64_t> limit, std::int64_t seen) {
    if (!limit) return;
    const bool held = seen <= *limit;
    const std::string observed = std::to_string(seen) + of;
    judgement.checks.push_back({what, "at most " + std::to_string(*limit), observed, held});
    judgement.sentences.push_back(held ? observed + " " + words + " (at most " + std::to_string(*limit) + ")"
                                       : "expected at most " + std::to_string(*limit) + " " + words + ", observed " +
                                             observed);
  };
  const PollExpectation& expect = step.expect;
  const bool no_counts = !expect.failed && !expect.timeouts && !expect.crc_errors && !expect.exceptions;
  // A poll that says nothing about failures expects none, as a read does.
  count("failed", "failed", no_counts ? std::optional<std::int64_t>(0) : expect.failed, tally.failed);
  count("timeouts", "timed out", expect.timeouts, tally.timeouts);
  count("crcErrors", "garbled (CRC)", expect.crc_errors, tally.crc_errors);
  count("exceptions", "exception replies", expect.exceptions, tally.exceptions);
  const auto time = [&](const char* what, const char* label, std::optional<double> limit, double seen) {
    if (!limit) return;
    // A reply-time limit never holds when no reply came, whatever the limit.
    const bool held = !tally.reply_ms.empty() && seen <= *limit;
    const std::string observed = tally.reply_ms.empty() ? "no replies" : ms_text(seen);
    const std::string wanted = "at most " + number_text(*limit) + " ms";
    judgement.checks.push_back({what, wanted, observed, held});
    judgement.sentences.push_back(held ? std::string(label) + " " + observed + " (" + wanted + ")"
                                       : "expected " + std::string(label) + " " + wanted + ", observed " + observed);
  };
  time("p50Ms", "p50 reply time", expect.p50_ms, p50);
  time("p95Ms", "p95 reply time", expect.p95_ms, p95);
  time("maxMs", "longest reply time", expect.max_ms, max);
  if (expect.values_between) {
    const std::string range = number_text(expect.values_between->first) + " .. " + number_text(expect.values_between->second);
    const std::string spread = tally.lowest ? "lowest " + number_text(*tally.lowest) + ", highest " + number_text(*tally.highest)
                                            : "no values";
    // The range check also fails when no value at all was read, so a poll that read nothing cannot
    // pass it.
    const bool held = tally.outside == 0 && tally.values > 0;
    const std::string observed = std::to_string(tally.outside) + " of " + std::to_string(tally.values) + " outside (" + spread + ")";
    judgement.checks.push_back({"between", range, observed, held});
    judgement.sentences.push_back(held ? "every value between " + number_text(expect.values_between->first) + " and " +
                                             number_text(expect.values_between->second) + " (" + spread + ")"
                                       : "expected every value between " + number_text(expect.values_between->first) +
                                             " and " + number_text(expect.values_between->second) + ", observed " + observed);
  }

  out.checks = judgement.checks;
  Json observed = {{"rounds", tally.rounds},     {"requests", tally.requests},     {"failed", tally.failed},
                   {"timeouts", tally.timeouts}, {"crcErrors", tally.crc_errors},  {"exceptions", tally.exceptions},
                   {"p50Ms", nullptr},           {"p95Ms", nullptr},               {"maxMs", nullptr}};
  if (!tally.reply_ms.empty()) {
    observed["p50Ms"] = p50;
    observed["p95Ms"] = p95;
    observed["maxMs"] = max;
  }
  if (tally.lowest) {
    observed["lowest"] = *tally.lowest;
    observed["highest"] = *tally.highest;
  }
  out.observed = std::move(observed);
  // Reply times of a stretch without a single reply would read as instant replies.
  const std::string times = tally.reply_ms.empty()
                                ? "no replies"
                                : "replies p50 " + ms_text(p50) + ", p95 " + ms_text(p95) + ", max " + ms_text(max);
  const std::string summary = counted(tally.requests, "request") + " in " + counted(tally.rounds, "round") + ", " +
                              std::to_string(tally.failed) + " failed; " + times;
  // A stopped poll whose checks all held is reported as stopped, not passed; one whose checks
  // failed before the stop is reported as a fail.
  if (stopped && judgement.held()) {
    out.verdict = Verdict::stopped;
    out.message = "stopped after " + duration_text(ms_between(began, Clock::now())) + ": " + summary;
    return;
  }
  out.verdict = judgement.held() ? Verdict::pass : Verdict::fail;
  out.message = judgement.held() ? summary : judgement.message() + " (" + summary + ")";
  // The frames are those of the most recent failed transaction, or of the most recent reply with a
  // value outside the range.
  if (!judgement.held() && tally.last_failure) out.frames = frames_of(*tally.last_failure);
}

// A fill names a map of the plan's own or one the engine keeps; the plan's come first, so a
// plan run elsewhere fills the simulator the same way whatever maps that engine keeps.
std::shared_ptr<const maps::DeviceMap> Run::find_map(const std::string& name) const {
  for (const PlanMap& map : plan_.maps) {
    if (map.map && map.map->name == name) return map.map;
  }
  return maps::map_store().find(name);
}

void Run::simulator(const SimulatorStep& step, StepOutcome& out) {
  // Throws, which one() turns into an error for this step.
  if (!environment_.simulator) throw BadInput("This run has no simulator.");
  Simulator& sim = *environment_.simulator;
  using Action = SimulatorStep::Action;
  switch (step.action) {
    case Action::start:
      sim.start(step.settings);
      out.message = "simulator started: " + sim.summary().value("label", std::string());
      return;
    case Action::stop:
      sim.stop();
      out.message = "simulator stopped";
      return;
    case Action::set: {
      const std::vector<int> words = encode_values(step.target, step.values);
      const maps::Table table = step.target.table.value_or(
          step.target.resolved ? step.target.resolved->table : maps::Table::holding);
      // The address is the target's own when it names a table or no point was resolved, else the
      // resolved point's address.
      const std::int64_t address = step.target.table || !step.target.resolved ? step.target.address : step.target.resolved->address;
      sim.write(std::string(maps::table_name(table)), address, std::vector<std::int64_t>(words.begin(), words.end()));
      out.message = "put " + json_text(step.values) + " in " + std::string(maps::table_name(table)) + " " +
                    std::to_string(address);
      return;
    }
    case Action::faults: {
      sim.set_faults(step.settings);
      const auto faults = sim.faults();
      out.message = "faults: delay " + std::to_string(faults->delay_ms) + " ms, drop " + number_text(faults->drop_percent) +
                    " %, exceptions " + number_text(faults->exception_percent) + " % (code " +
                    std::to_string(faults->exception_code) + ")" + (faults->any_unit ? ", any unit" : "");
      return;
    }
    case Action::fill: {
      const auto map = find_map(step.map);
      if (!map) throw NotFound("There is no map named '" + step.map + "'.");
      // The map comes from find_map(), so a map the plan defines wins over a kept map of the same
      // name.
      const maps::SimFill fill = maps::fill_simulator(sim, *map);
      out.message = "filled from '" + map->name + "': " + std::to_string(fill.points) + " points";
      return;
    }
    case Action::expect_requests: expect_requests(sim, step.requests, out); return;
    case Action::expect_written: expect_written(sim, step.written, out); return;
  }
}

void Run::expect_requests(Simulator& sim, const RequestsExpectation& expect, StepOutcome& out) {
  // Only requests the simulator logs after this sequence number count, so requests made before the
  // step began are ignored.
  const std::int64_t since = sim.request_seq();
  const auto began = Clock::now();
  const auto deadline = after(began, expect.within_ms);
  std::string what = "requests";
  if (expect.function) what += " of function " + std::to_string(*expect.function);
  if (expect.unit) what += " to unit " + std::to_string(*expect.unit);
  what += " touching " + std::to_string(expect.first) + " to " + std::to_string(expect.last);
  const std::string wanted = "at least " + std::to_string(expect.at_least) + " " + what;

  std::int64_t seen = 0;
  std::int64_t read_to = since;
  bool stopped = false;
  while (true) {
    for (const SimRequest& request : sim.requests_since(read_to)) {
      // read_to advances to the last request seen, so each pass reads only the requests that are
      // new since the previous one.
      read_to = request.seq;
      if (expect.function && request.function != *expect.function) continue;
      if (expect.unit && request.unit != *expect.unit) continue;
      // A request counts when any of the addresses it touches overlaps first..last: one at address
      // 10 with quantity 4 touches 10 to 13 and counts for 12 to 20. A quantity of 0 is taken as
      // 1.
      const std::int64_t last = request.address + std::max(request.quantity, 1) - 1;
      if (request.address > expect.last || last < expect.first) continue;
      ++seen;
    }
    if (seen >= expect.at_least || Clock::now() >= deadline) break;
    // The log is checked again about every 5 ms, and never later than the deadline, so the last
    // check falls at the deadline itself.
    if (!pause_until(std::min(after(Clock::now(), 5), deadline))) {
      stopped = true;
      break;
    }
  }
  const double ms = ms_between(began, Clock::now());
  // Enough requests counted before a stop still make the step pass.
  const bool held = seen >= expect.at_least;
  out.checks.push_back({"requests", wanted + " within " + duration_text(expect.within_ms), std::to_string(seen), held});
  out.observed = seen;
  if (held) {
    out.message = std::to_string(seen) + " " + what + " within " + duration_text(ms);
  } else if (stopped) {
    out.verdict = Verdict::stopped;
    out.message = "stopped after " + duration_text(ms) + " with " + std::to_string(seen) + " " + what;
  } else {
    out.verdict = Verdict::fail;
    out.message = "expected " + wanted + " within " + duration_text(expect.within_ms) + ", observed " + std::to_string(seen);
  }
}

void Run::expect_written(Simulator& sim, const WrittenExpectation& expect, StepOutcome& out) {
  const Target& target = expect.target;
  const maps::Table table = target.table.value_or(target.resolved ? target.resolved->table : maps::Table::holding);
  const std::int64_t address = target.table || !target.resolved ? target.address : target.resolved->address;
  const std::int64_t count = count_of(target);
  const std::string where = std::string(maps::table_name(table)) + " " + std::to_string(address);
  const std::string wanted = json_text(expect.value);
  const auto began = Clock::now();
  const auto deadline = after(began, expect.within_ms);
  std::string seen = "nothing";
  bool held = false;
  bool stopped = false;
  while (true) {
    const std::vector<int> values = sim.read(std::string(maps::table_name(table)), address, count);
    // A read that returns fewer values than the target needs leaves the previous observation and
    // verdict in place, and the loop tries again.
    if (static_cast<std::int64_t>(values.size()) == count) {
      const Observed observed = observe(target, values);
      seen = observed.shown();
      out.observed = observed.json;
      held = equals(expect.value, observed);
    }
    if (held || Clock::now() >= deadline) break;
    if (!pause_until(std::min(after(Clock::now(), 5), deadline))) {
      stopped = true;
      break;
    }
  }
  const double ms = ms_between(began, Clock::now());
  out.checks.push_back({"written", wanted + " within " + duration_text(expect.within_ms), seen, held});
  if (held) {
    out.message = where + " holds " + seen + " within " + duration_text(ms);
  } else if (stopped) {
    out.verdict = Verdict::stopped;
    out.message = "stopped after " + duration_text(ms) + "; " + where + " holds " + seen;
  } else {
    out.verdict = Verdict::fail;
    out.message = "expected " + where + " to hold " + wanted + " within " + duration_text(expect.within_ms) +
                  ", observed " + seen;
  }
}

}  // namespace

Runner::Runner(Plan plan, RunEnvironment environment) : plan_(std::move(plan)), environment_(std::move(environment)) {}

// run() returns only after every step has ended or a stop has cut the plan short, so the caller
// runs it on its own thread.
RunOutcome Runner::run(const std::function<void(const StepOutcome&)>& on_step) {
  RunOutcome out;
  out.plan = plan_.name;
  out.file = plan_.file;
  out.line = environment_.line_label;
  out.step_count = plan_.step_count;
  out.started = wall_seconds();
  const auto began = Clock::now();
  Run(plan_, environment_, stopping_, on_step, out).steps(plan_.steps, "");
  out.ms = ms_between(began, Clock::now());
  // A failed step outweighs a stop: a run with any failed step is a fail even when stopped, and a
  // stopped run without failures is stopped, not passed.
  const bool failed = out.failed() > 0;
  if (failed) {
    out.verdict = Verdict::fail;
  } else if (stopping_) {
    out.verdict = Verdict::stopped;
  } else {
    out.verdict = Verdict::pass;
  }
  return out;
}

}  // namespace tolvane::plan
