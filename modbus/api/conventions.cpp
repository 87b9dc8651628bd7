#include "api/conventions.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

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

// The body as an object, or an empty one. A number beyond a double's range is read as plus or
// minus infinity, as an arbitrary-precision reader would, so that the field's own range check
// answers for it and nothing else in the body is lost.
Json parse_limited(const std::string& text) {
  Json body = parse_within_depth(text, MAX_BODY_DEPTH, HugeNumbers::AsInfinity);
  // Not as a conditional expression: that would copy the whole value.
  if (!body.is_object()) return Json::object();
  return body;
}

}  // namespace

Json _body(const httplib::Request& request) {
  if (!declares_json(request)) return Json::object();
  return parse_limited(request.body);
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
