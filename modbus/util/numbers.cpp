/*
 * Turns JSON values and text into whole numbers, decimals, flags and setting names. Text is
 * trimmed and may carry one leading plus sign. Integers beyond 64 bits saturate instead of
 * failing, so a range check still sees them as too large. Anything that is not a number, boolean
 * or text gives nothing.
 */
#include "util/numbers.hpp"

#include "util/text.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace tolvane {

namespace {

std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // std::from_chars takes no plus sign, so one is stripped here; "++5" still starts with a plus
  // after that and is refused.
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters refuse the whole text: "12x" gives nothing.
  if (end != text.data() + text.size()) return std::nullopt;
  // An out-of-range result still consumed every digit, so "99999999999999999999" gives INT64_MAX
  // and its negative gives INT64_MIN.
  if (error == std::errc::result_out_of_range) return text.front() == '-' ? INT64_MIN : INT64_MAX;
  if (error != std::errc()) return std::nullopt;
  return value;
}

std::int64_t saturated(double value) {
  // The bounds sit just inside the int64 range, where the cast is still defined: 1e19 gives
  // INT64_MAX, and -3.7 gives -3.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // An unsigned value above INT64_MAX, such as 18446744073709551615, is capped at INT64_MAX.
    return number > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return saturated(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) return parse_integer(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::int64_t> whole_number_text(std::string_view text) { return parse_integer(text); }

std::optional<double> decimal_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = trimmed(value.get_ref<const std::string&>());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // std::from_chars also reads "inf" and "nan"; the isfinite check refuses them, and "1e400" fails
  // as out of range.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

std::string setting_text(const Json& value) {
  // Only strings are taken as they are; any other value is dumped, so 123 gives "123" and true
  // gives "true".
  const std::string text = value.is_null() ? "" : value.is_string() ? value.get<std::string>() : value.dump();
  return std::string(trimmed(text));
}

}  // namespace tolvane
