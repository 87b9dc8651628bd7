/*
 * Puts each expectation of a step beside what a transaction returned and turns it into a Check
 * plus a sentence. judge works through the expectations in a fixed order: exception, noReply, an
 * unexpected failed reply, the decoded values, then maxMs. Every result goes through an Adder, so
 * Judgement's checks and sentences stay index-aligned, which message relies on. Values are judged
 * only for a good reply that comes with a decoded Observed. equals, goal_text, failure_text and
 * frames_of share the same wording helpers for until steps, reports and the traffic log.
 */
#include "plan/judge.hpp"

#include <algorithm>
#include <cmath>

#include "protocol/errors.hpp"
#include "util/numbers.hpp"

namespace tolvane::plan {

namespace {

// The allowed difference is 1e-6 of the larger magnitude, so 1000.0005 matches 1000 (0.0005 <=
// 0.001) but 1000.002 does not.
constexpr double RELATIVE_TOLERANCE = 1e-6;

// Exact mode compares with ==. Otherwise two zeros hold (0 <= 0), while zero against any nonzero
// value never holds, because the bound is then far below the difference.
bool close_to(double observed, double expected, bool exact) {
  if (exact) return observed == expected;
  return std::fabs(observed - expected) <= RELATIVE_TOLERANCE * std::max(std::fabs(observed), std::fabs(expected));
}

// One expected element against the value at index i. A boolean must be the number 1 or 0, and a
// number goes through close_to. A text matches the observed text at i, or, for the first element
// only, a non-empty observed name. Any other JSON kind (null, object, nested list) never matches.
// Callers keep i below observed.size().
bool element_equals(const Json& expected, const Observed& observed, std::size_t i) {
  const std::optional<double>& number = observed.numbers[i];
  if (expected.is_boolean()) return number && *number == (expected.get<bool>() ? 1.0 : 0.0);
  if (expected.is_number()) return number && close_to(*number, expected.get<double>(), observed.exact);
  if (expected.is_string()) {
    const std::string& text = expected.get_ref<const std::string&>();
    if (i == 0 && !observed.name.empty() && observed.name == text) return true;
    return observed.texts[i] == text;
  }
  return false;
}

// Gives "exception 2", with the known name added in parentheses when find_exception has an entry
// for the code.
std::string code_text(int code) {
  std::string text = "exception " + std::to_string(code);
  if (const auto* known = find_exception(code)) text += " (" + std::string(known->name) + ")";
  return text;
}

// Digit-only bits print bare ("bit 3"), names quoted ("bit 'running'").
std::string bit_label(const std::string& bit) {
  return whole_number_text(bit) ? "bit " + bit : "bit '" + bit + "'";
}

// The bit's number: digits as they are, else a name of the point's bit list.
std::optional<std::int64_t> bit_number(const std::string& bit, const Target& target) {
  // A name is looked up only when the target resolved to a point, so a named bit on a plain table
  // target yields nothing and is reported as no such bit.
  if (const auto number = whole_number_text(bit)) return number;
  if (target.resolved) {
    for (const auto& [number, name] : target.resolved->bit_names) {
      if (name == bit) return number;
    }
  }
  return std::nullopt;
}

// Appends a check and its sentence together, which keeps the two vectors the same length and order
// for Judgement::message.
struct Adder {
  Judgement& out;
  void operator()(std::string what, std::string expected, std::string observed, bool held, std::string sentence) {
    out.checks.push_back({std::move(what), std::move(expected), std::move(observed), held});
    out.sentences.push_back(std::move(sentence));
  }
};

// Adds one check per value expectation given, in the order equals, between, within, then each
// listed bit.
void judge_values(const Expectation& expect, const Observed& observed, const Target& target, Adder& add) {
  const std::string shown = observed.shown();
  if (expect.equals) {
    const std::string expected = json_text(*expect.equals);
    bool held = false;
    // A list needs exactly as many observed values as elements and at least one value, so [] never
    // holds. A lone expected value needs exactly one observed value, so 700 against a reply
    // decoding to two values fails.
    if (expect.equals->is_array()) {
      held = expect.equals->size() == observed.size() && observed.size() > 0;
      for (std::size_t i = 0; held && i < observed.size(); ++i) held = element_equals((*expect.equals)[i], observed, i);
    } else {
      held = observed.size() == 1 && element_equals(*expect.equals, observed, 0);
    }
    add("equals", expected, shown, held,
        held ? shown + " equals " + expected : "expected equals " + expected + ", observed " + shown);
  }
  // Holds only when there is at least one value and every value is a number inside the bound, so a
  // text value or an empty reply fails between and within.
  const auto every_number = [&](auto inside) {
    if (observed.size() == 0) return false;
    return std::all_of(observed.numbers.begin(), observed.numbers.end(),
                       [&](const std::optional<double>& n) { return n && inside(*n); });
  };
  if (expect.between) {
    // Plain copies rather than a structured binding: clang 14, which builds the fuzz targets,
    // does not let a lambda capture a binding.
    const double low = expect.between->first;
    const double high = expect.between->second;
    const std::string lo = number_text(low);
    const std::string hi = number_text(high);
    const bool held = every_number([&](double n) { return n >= low && n <= high; });
    add("between", lo + " .. " + hi, shown, held,
        held ? shown + " is between " + lo + " and " + hi : "expected between " + lo + " and " + hi + ", observed " + shown);
  }
  if (expect.within) {
    const double value = expect.within->first;
    const double tolerance = expect.within->second;
    const std::string v = number_text(value);
    const std::string t = number_text(tolerance);
    // A hair over the tolerance for the binary form of decimal values: 230.4 is within 0.4 of 230.
    const double slack = tolerance + 1e-9 * std::max(1.0, std::fabs(value));
    // With value 230 and tolerance 0.4 the slack is 0.4 + 2.3e-7, so 230.4 holds even when its
    // binary form lands a hair more than 0.4 away.
    const bool held = every_number([&](double n) { return std::fabs(n - value) <= slack; });
    add("within", v + " \u00b1 " + t, shown, held,
        held ? shown + " is within " + t + " of " + v : "expected within " + t + " of " + v + ", observed " + shown);
  }
  for (const BitExpectation& bit : expect.bits) {
    const std::string label = bit_label(bit.bit);
    const std::string wanted = bit.set ? "set" : "clear";
    const auto number = bit_number(bit.bit, target);
    // Only bit numbers 0 to 63 are tested. Other numbers, and names the point does not list, give
    // a failing "no such bit" check and move on to the next bit.
    if (!number || *number < 0 || *number > 63) {
      add("bits", label + " " + wanted, "no such bit", false, label + " is not a bit of " + describe_target(target));
      continue;
    }
    // Bits count from the least significant, so a raw value of 0b1000 has bit 3 set and bit 2
    // clear.
    const bool is_set = ((observed.raw >> *number) & 1U) != 0;
    const std::string seen = is_set ? "set" : "clear";
    const bool held = is_set == bit.set;
    add("bits", label + " " + wanted, seen, held,
        held ? label + " is " + seen : "expected " + label + " " + wanted + ", observed " + seen);
  }
}

}  // namespace

// True when no check failed, including when there are no checks at all.
bool Judgement::held() const {
  return std::all_of(checks.begin(), checks.end(), [](const Check& check) { return check.held; });
}

std::string Judgement::message() const {
  const bool all = held();
  std::string text;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    // When every check held, all sentences are joined. Otherwise only the failed ones are, so a
    // failure names just what went wrong. With no checks the text is empty.
    if (!all && checks[i].held) continue;
    text += (text.empty() ? "" : "; ") + sentences[i];
  }
  return text;
}

// Applies the same rule as the equals check in judge_values but builds no sentence: a list must be
// non-empty and match element by element, and a single value needs exactly one observed value.
bool equals(const Json& expected, const Observed& observed) {
  if (expected.is_array()) {
    if (expected.size() != observed.size() || observed.size() == 0) return false;
    for (std::size_t i = 0; i < observed.size(); ++i) {
      if (!element_equals(expected[i], observed, i)) return false;
    }
    return true;
  }
  return observed.size() == 1 && element_equals(expected, observed, 0);
}

// The kinds are tested in order. An exception without a code, or any kind not listed, falls back
// to the master's own error sentence.
std::string failure_text(const Result& result) {
  if (result.ok) return "a good reply";
  if (result.kind == "timeout") return "no reply";
  if (result.kind == "crc") return "a garbled reply";
  if (result.kind == "frame") return "a malformed reply";
  if (result.kind == "exception" && result.code) return code_text(*result.code);
  return result.error;
}

// Each block adds at most one check, except for bits, which add one each. A write passes null for
// observed and so gets no value checks.
Judgement judge(const Expectation& expect, const Result& result, const Observed* observed, const Target& target) {
  Judgement out;
  Adder add{out};
  if (expect.exception) {
    const std::string expected = "exception " + std::to_string(*expect.exception);
    // A good reply, another kind of failure, or a different code all fail this check.
    const bool held = !result.ok && result.kind == "exception" && result.code == *expect.exception;
    const std::string seen = failure_text(result);
    add("exception", expected, seen, held,
        held ? code_text(*expect.exception) + ", as expected" : "expected " + expected + ", observed " + seen);
  }
  if (expect.no_reply) {
    const bool held = !result.ok && result.kind == "timeout";
    const std::string seen = failure_text(result);
    add("noReply", "no reply", seen, held, held ? "no reply, as expected" : "expected no reply, observed " + seen);
  }
  // An unexpected failure adds a failing check, so the step cannot pass even when no expectation
  // was given.
  if (!result.ok && !expect.expects_failure()) {
    // The kind ("timeout", "crc", "exception" ...) is what a report or a CI system sorts by.
    add("reply", "a good reply", result.kind, false, result.error);
  }
  if (result.ok && observed) judge_values(expect, *observed, target, add);
  if (expect.max_ms) {
    const std::string limit = number_text(*expect.max_ms) + " ms";
    if (result.ms) {
      // Shown to one decimal: 12.345 ms becomes 123.45, rounds to 123 and prints as 12.3 ms. The
      // comparison uses the unrounded time.
      const std::string seen = number_text(std::round(*result.ms * 10) / 10) + " ms";
      const bool held = *result.ms <= *expect.max_ms;
      add("maxMs", "at most " + limit, seen, held,
          held ? "replied in " + seen + " (at most " + limit + ")" : "expected a reply within " + limit + ", observed " + seen);
    } else if (!expect.expects_failure()) {
      add("maxMs", "at most " + limit, "no reply", false, "expected a reply within " + limit + ", observed none");
    }
  }
  return out;
}

// Joins every given expectation with " and ". For example, between 207 and 253 plus bit running
// set gives "a value between 207 and 253 and bit 'running' set". With none given the goal is "a
// good reply".
std::string goal_text(const Expectation& expect) {
  std::vector<std::string> parts;
  if (expect.equals) parts.push_back(json_text(*expect.equals));
  if (expect.between) parts.push_back("a value between " + number_text(expect.between->first) + " and " +
                                      number_text(expect.between->second));
  if (expect.within) parts.push_back(number_text(expect.within->first) + " \u00b1 " + number_text(expect.within->second));
  for (const BitExpectation& bit : expect.bits) parts.push_back(bit_label(bit.bit) + (bit.set ? " set" : " clear"));
  if (expect.exception) parts.push_back("exception " + std::to_string(*expect.exception));
  if (expect.no_reply) parts.push_back("no reply");
  if (expect.max_ms) parts.push_back("a reply within " + number_text(*expect.max_ms) + " ms");
  if (parts.empty()) return "a good reply";
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " and " : "") + parts[i];
  return text;
}

// The tx and rx lines appear only when their hex is non-empty, and a good reply's rx reads
// "Reply". The error line carries empty hex and the master's sentence.
std::vector<FrameLine> frames_of(const Result& result) {
  std::vector<FrameLine> frames;
  if (!result.tx.empty()) frames.push_back({"tx", result.tx, result.request.describe()});
  if (!result.rx.empty()) frames.push_back({"rx", result.rx, result.ok ? "Reply" : failure_text(result)});
  if (!result.ok) frames.push_back({"error", "", result.error});
  return frames;
}

}  // namespace tolvane::plan
