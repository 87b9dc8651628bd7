/*
 * Tests for the API's input helpers and request guard. They cover how _int turns a JSON member
 * into a bounded integer or a BadInput message, how flag reads JSON truthiness, how _body accepts
 * only a JSON object sent under a JSON media type, and which Host and Origin values count as
 * loopback. Each test walks a table of cases, so a new rule is added as one more row.
 */
#include "api/conventions.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/guard.hpp"
#include "protocol/errors.hpp"

namespace tolvane::api {
namespace {

// Floats are cut toward zero, text is trimmed and may carry a sign, and booleans count as 1 and 0.
// With an empty label the messages use the key name, as the "n must be" rows show. Values too
// large for any integer still report the range, not "whole number".
TEST(Conventions, IntConvertsAndChecks) {
  struct Case {
    std::string_view name;
    std::string body;  // JSON object holding "n" or not
    std::string_view label;
    std::int64_t low;
    std::int64_t high;
    std::int64_t value;        // when accepted
    std::string_view message;  // empty: accepted
  };
  const Case cases[] = {
      {"integer", R"({"n": 12})", "", 0, 100, 12, ""},
      {"float cut toward zero", R"({"n": 12.9})", "", 0, 100, 12, ""},
      {"negative float cut toward zero", R"({"n": -7.9})", "", -10, 10, -7, ""},
      {"text with blanks", R"({"n": " 12 "})", "", 0, 100, 12, ""},
      {"text with sign", R"({"n": "-3"})", "", -10, 10, -3, ""},
      {"text with plus", R"({"n": "+3"})", "", -10, 10, 3, ""},
      {"true", R"({"n": true})", "", 0, 100, 1, ""},
      {"false", R"({"n": false})", "", 0, 100, 0, ""},
      {"both bounds belong to the range", R"({"n": 247})", "Slave ID", 1, 247, 247, ""},
      {"text with fraction", R"({"n": "12.5"})", "", 0, 100, 0, "n must be a whole number."},
      {"text not a number", R"({"n": "abc"})", "Quantity", 0, 100, 0, "Quantity must be a whole number."},
      {"empty text", R"({"n": ""})", "", 0, 100, 0, "n must be a whole number."},
      {"null", R"({"n": null})", "", 0, 100, 0, "n must be a whole number."},
      {"list", R"({"n": [1]})", "", 0, 100, 0, "n must be a whole number."},
      {"object", R"({"n": {}})", "", 0, 100, 0, "n must be a whole number."},
      {"missing key", R"({})", "Slave ID", 1, 247, 0, "Slave ID is missing."},
      {"above range", R"({"n": 70000})", "Address", 0, 65535, 0, "Address must be between 0 and 65535."},
      {"below range", R"({"n": 0})", "Slave ID", 1, 247, 0, "Slave ID must be between 1 and 247."},
      {"huge integer", R"({"n": 18446744073709551615})", "", 0, 10, 0, "n must be between 0 and 10."},
      {"huge float", R"({"n": 1e300})", "", 0, 10, 0, "n must be between 0 and 10."},
      {"huge text", R"({"n": "99999999999999999999999"})", "", 0, 10, 0, "n must be between 0 and 10."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json data = Json::parse(c.body);
    try {
      EXPECT_EQ(_int(data, "n", c.low, c.high, c.label), c.value);
      // Reached only when _int returned, so a row that expects a message fails here with
      // "accepted" instead of passing silently.
      EXPECT_EQ(c.message, "") << "accepted";
    } catch (const BadInput& e) {
      // The whole message is compared, label and both bounds included, e.g. "Slave ID must be
      // between 1 and 247."
      EXPECT_EQ(std::string_view(e.what()), c.message);
    }
  }
}

// Any non-empty string, "no" included, and any non-empty list or object count as on; 0, false, "",
// null and empty containers count as off. Only a missing key yields the fallback.
TEST(Conventions, FlagFollowsJsonTruth) {
  struct Case {
    std::string_view body;
    bool fallback;
    bool on;
  };
  const Case cases[] = {
      {R"({"f": true})", false, true},   {R"({"f": 1})", false, true},     {R"({"f": 0.5})", false, true},
      {R"({"f": "no"})", false, true},   {R"({"f": [0]})", false, true},   {R"({"f": {"a": 0}})", false, true},
      {R"({"f": false})", true, false},  {R"({"f": 0})", true, false},     {R"({"f": ""})", true, false},
      {R"({"f": null})", true, false},   {R"({"f": []})", true, false},    {R"({"f": {}})", true, false},
      {R"({})", true, true},             {R"({})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flag(Json::parse(c.body), "f", c.fallback), c.on) << c.body << " fallback " << c.fallback;
  }
}

// Parsing happens only for a JSON media type, matched in any case, with parameters or a +json
// suffix allowed. Every other type, a missing header, malformed or empty text, a non-object or too
// deep nesting gives an empty object rather than an error.
TEST(Conventions, BodyIsReadOnlyAsAJsonObject) {
  struct Case {
    std::string_view name;
    std::string content_type;
    std::string body;
    std::string parsed;
  };
  // 100000 nested objects, {"a":{"a":...1}...}, closed by as many braces, so the text is well
  // formed and only its depth can cause the rejection.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}');
  const Case cases[] = {
      {"json object", "application/json", R"({"a":1})", R"({"a":1})"},
      {"json with charset", "application/json; charset=utf-8", R"({"a":1})", R"({"a":1})"},
      {"upper-case media type", "Application/JSON", R"({"a":1})", R"({"a":1})"},
      {"suffix +json", "application/merge-patch+json", R"({"a":1})", R"({"a":1})"},
      {"keeps member order", "application/json", R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {"text/plain", "text/plain", R"({"a":1})", "{}"},
      {"form", "application/x-www-form-urlencoded", "a=1", "{}"},
      {"no content type", "", R"({"a":1})", "{}"},
      {"malformed", "application/json", R"({"a":)", "{}"},
      {"not an object", "application/json", "[1,2]", "{}"},
      {"empty", "application/json", "", "{}"},
      {"nested far too deep", "application/json", deep, "{}"},
      {"nested deep but reasonable", "application/json", R"({"a":[[[{"b":1}]]]})", R"({"a":[[[{"b":1}]]]})"},
  };
  for (const auto& c : cases) {
    httplib::Request request;
    if (!c.content_type.empty()) request.headers.emplace("Content-Type", c.content_type);
    request.body = c.body;
    // dump() shows member order, so the "keeps member order" row checks that keys stay as sent.
    EXPECT_EQ(_body(request).dump(), c.parsed) << c.name;
  }
}

TEST(Guard, LoopbackHostsOnly) {
  struct Case {
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         {"127.0.0.1:8790", true},   {"localhost", true},
      {"LOCALHOST:1", true},       {"[::1]", true},            {"[::1]:8790", true},
      {"evil.example", false},     {"evil.example:8790", false}, {"127.0.0.1.evil.example", false},
      {"localhost.evil", false},   {"127.0.0.2:8790", false},  {"127.0.0.1:abc", false},
      {"127.0.0.1:", false},       {"[::1", false},            {"[::2]:80", false},
      {"", false},                 {"0.0.0.0:8790", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host), c.allowed) << c.host;
  }
}

TEST(Guard, LoopbackOriginsOnly) {
  struct Case {
    std::string_view origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8790", true},   {"http://localhost:5173", true}, {"https://localhost", true},
      {"http://[::1]:8790", true},       {"null", false},                 {"http://evil.example", false},
      {"http://127.0.0.1.nip.io", false}, {"file://", false},              {"http://", false},
      {"http://127.0.0.1:8790/path", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_origin(c.origin), c.allowed) << c.origin;
  }
}

}  // namespace
}  // namespace tolvane::api
