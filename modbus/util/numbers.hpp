#pragma once

// Values as users and pages send them in JSON: numbers as integers, floating-point numbers,
// decimal text with blanks around it, and true/false; names as text or as numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tolvane {

// A JSON integer as it is, a floating-point number cut toward zero, a text holding a decimal
// integer (optional sign, surrounding blanks), true and false as 1 and 0. Nothing for anything
// else. Values beyond 64 bits saturate, so range checks still see them as too large.
std::optional<std::int64_t> whole_number(const Json& value);
// The same for a text alone.
std::optional<std::int64_t> whole_number_text(std::string_view text);

// Any finite JSON number, or a text holding a plain decimal number ("1.5", " 2 "). Nothing
// for anything else, booleans included.
std::optional<double> decimal_number(const Json& value);

// The flag rule of requests: true, a non-zero number, or a non-empty text, list or object.
bool truthy(const Json& value);

// A name typed in a settings field (a port, a host): text as it is, anything else in its JSON
// spelling (123 gives "123"), null as empty; blanks at either end removed.
std::string setting_text(const Json& value);

}  // namespace tolvane
