#include "api/conventions.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <mutex>

#include "protocol/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tolvane::api {

namespace {

// Deeper bodies are refused: serialising them again would recurse once per level.
constexpr int MAX_BODY_DEPTH = 64;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool declares_json(const httplib::Request& request) {
  const std::string header = request.get_header_value("Content-Type");
  const std::string media = lower(trimmed(std::string_view(header).substr(0, header.find(';'))));
  return media == "application/json" || (media.size() > 5 && media.ends_with("+json"));
}

// Made once and never destroyed, so a worker still running at exit never meets a dead lock.
struct HookSlots {
  std::mutex mutex;  // guards hooks; taken briefly, never while another lock is held
  Hooks hooks;
};

HookSlots& slots() {
  static auto* the_slots = new HookSlots;
  return *the_slots;
}

// Stands in for a number too large for a double while the text is parsed; turned into an
// infinity afterwards.
constexpr std::string_view HUGE_STAND_IN = "1.7976931348623157e308";

// `text` with every number too large for a double (1e400) replaced by HUGE_STAND_IN, or
// nothing when it has none. Texts inside strings are left alone.
std::optional<std::string> with_huge_numbers_replaced(const std::string& text) {
  std::string out;
  bool replaced = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                 std::string_view(".eE+-").find(text[end]) != std::string_view::npos)) {
      ++end;
    }
    const std::string number = text.substr(i, end - i);
    const double value = std::strtod(number.c_str(), nullptr);
    if (std::isinf(value)) {
      out += value < 0 ? "-" : "";
      out += HUGE_STAND_IN;
      replaced = true;
    } else {
      out += number;
    }
    i = end;
  }
  if (!replaced) return std::nullopt;
  return out;
}

void stand_ins_to_infinity(Json& value) {
  if (value.is_number_float() && std::fabs(value.get<double>()) == std::numeric_limits<double>::max()) {
    value = std::copysign(std::numeric_limits<double>::infinity(), value.get<double>());
  } else if (value.is_structured()) {
    for (auto& item : value) stand_ins_to_infinity(item);
  }
}

// The body as an object, or an empty one.
Json parse_limited(const std::string& text) {
  Json body = parse_within_depth(text, MAX_BODY_DEPTH);
  return body.is_object() ? body : Json::object();
}

}  // namespace

Json _body(const httplib::Request& request) {
  if (!declares_json(request)) return Json::object();
  Json body = parse_limited(request.body);
  if (!body.empty()) return body;
  // The parser refuses a whole text for one number beyond a double's range. Read such a
  // number as plus or minus infinity instead, as an arbitrary-precision reader would, so
  // that the field's own range check answers for it and nothing else is lost.
  if (const auto replaced = with_huge_numbers_replaced(request.body)) {
    body = parse_limited(*replaced);
    stand_ins_to_infinity(body);
  }
  return body;
}

std::int64_t _int(const Json& data, std::string_view key, std::int64_t low, std::int64_t high,
                  std::string_view label) {
  const std::string name(label.empty() ? key : label);
  const auto found = data.find(std::string(key));
  if (found == data.end()) throw BadInput(name + " is missing.");
  const std::optional<std::int64_t> number = whole_number(*found);
  if (!number) throw BadInput(name + " must be a whole number.");
  if (*number < low || *number > high) {
    throw BadInput(name + " must be between " + std::to_string(low) + " and " + std::to_string(high) + ".");
  }
  return *number;
}

QueryNumber query_number(const httplib::Request& request, const char* name) {
  if (!request.has_param(name)) return {};
  return {true, whole_number(Json(request.get_param_value(name)))};
}

std::vector<std::int64_t> write_values(const Json& body) {
  const auto found = body.find("values");
  if (found == body.end() || !found->is_array() || found->empty()) throw BadInput("Nothing to write.");
  std::vector<std::int64_t> values;
  values.reserve(found->size());
  for (const Json& item : *found) {
    const auto value = whole_number(item);
    if (!value) throw BadInput("Values must be whole numbers.");
    values.push_back(*value);
  }
  return values;
}

bool flag(const Json& data, std::string_view key, bool fallback) {
  const auto found = data.find(std::string(key));
  if (found == data.end()) return fallback;
  return truthy(*found);
}

std::string text(const Json& data, std::string_view key, std::string_view fallback) {
  const auto found = data.find(std::string(key));
  if (found == data.end() || found->is_null()) return std::string(fallback);
  if (!found->is_string()) throw BadInput(std::string(key) + " must be a text.");
  return found->get<std::string>();
}

void send_json(httplib::Response& response, const Json& body, int status) {
  response.status = status;
  response.set_content(dump_json(body), "application/json");
}

void _fail(httplib::Response& response, const std::string& message, int status, const std::string& hint,
           const Json& extras) {
  Json body = {{"ok", false}, {"error", message}, {"hint", hint}};
  for (const auto& [key, value] : extras.items()) body[key] = value;
  send_json(response, body, status);
}

void set_hooks(Hooks hooks) {
  std::lock_guard lock(slots().mutex);
  slots().hooks = std::move(hooks);
}

Hooks hooks() {
  std::lock_guard lock(slots().mutex);
  return slots().hooks;
}

}  // namespace tolvane::api
