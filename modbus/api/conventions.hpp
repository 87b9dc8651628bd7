#pragma once

// What every JSON route shares: reading the body, checking whole numbers, flags, the failure
// envelope, and the hook slots through which routes reach the desktop window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tolvane::api {

inline constexpr std::string_view PREFIX = "/api/modbus";

// A route path under PREFIX: route("/crc") is "/api/modbus/crc".
inline std::string route(std::string_view path) { return std::string(PREFIX) + std::string(path); }

// A whole-number query argument: nothing when absent, `invalid` when it does not spell one.
struct QueryNumber {
  bool present = false;
  std::optional<std::int64_t> value;
};
QueryNumber query_number(const httplib::Request& request, const char* name);

// The request body as a JSON object, read as parse_within_depth reads (members in the order
// sent, a key given twice taking its last value). Only a declared JSON content type
// (application/json or a media type ending in +json) is read; anything missing, malformed,
// nested more than 64 levels below the body or not an object gives an empty object. A number
// beyond a double's range is read as plus or minus infinity. Never throws.
Json _body(const httplib::Request& request);

// A whole number from `data[key]`, checked against [low, high] (both included). Integers as
// they are, floating-point numbers cut toward zero, decimal text with optional sign and
// surrounding blanks, true and false as 1 and 0. Throws BadInput naming `label` (or `key`).
std::int64_t _int(const Json& data, std::string_view key, std::int64_t low, std::int64_t high,
                  std::string_view label = {});

// A request flag: on for true, a non-zero number, or a non-empty text, list or object; off
// for false, 0, "", null, empty containers; `fallback` when the key is absent.
bool flag(const Json& data, std::string_view key, bool fallback = false);

// The `values` list of a write: a non-empty list ("Nothing to write."), each element a whole
// number by the rule of _int ("Values must be whole numbers.").
std::vector<std::int64_t> write_values(const Json& body);

// A text member, or `fallback` when absent or null. Other types are refused as bad input.
std::string text(const Json& data, std::string_view key, std::string_view fallback = {});

// A success reply: `body` as JSON with status 200.
void send_json(httplib::Response& response, const Json& body, int status = 200);

// A failure reply: {"ok": false, "error": message, "hint": hint, ...extras}.
void _fail(httplib::Response& response, const std::string& message, int status = 400,
           const std::string& hint = {}, const Json& extras = Json::object());

// Slots filled by the entry point only while a desktop window is open; empty otherwise.
// `types` are filter texts such as "CSV (*.csv)".
struct Hooks {
  std::function<std::string(const std::string& filename, const std::vector<std::string>& types)> save_dialog;
  std::function<std::string(const std::vector<std::string>& types)> open_dialog;
  std::function<void()> on_quit;
};

// Thread-safe: set by the entry point, read by HTTP workers; readers get a copy.
void set_hooks(Hooks hooks);
Hooks hooks();

}  // namespace tolvane::api
