#include "api/revisions.hpp"

#include <cmath>
#include <limits>

#include "protocol/errors.hpp"

namespace tolvane::api {

namespace {

constexpr const char* BAD_REVISION = "revision must be a whole number of 0 or more.";

// 2^63 as a double: every double below it converts to a 64-bit integer without overflow.
constexpr double BEYOND_INT64 = 9223372036854775808.0;

}  // namespace

// Text and flags are refused even where other routes take them as numbers: a revision only
// ever comes back as the number an earlier reply gave, so anything else is a client's mistake.
std::optional<std::int64_t> based_on_revision(const Json& body) {
  const auto found = body.find("revision");
  if (found == body.end() || found->is_null()) return std::nullopt;
  const Json& value = *found;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw BadInput(BAD_REVISION);
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) throw BadInput(BAD_REVISION);
    return number;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < 0 || number >= BEYOND_INT64 || std::trunc(number) != number) {
      throw BadInput(BAD_REVISION);
    }
    return static_cast<std::int64_t>(number);
  }
  throw BadInput(BAD_REVISION);
}

}  // namespace tolvane::api
