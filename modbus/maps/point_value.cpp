#include "maps/point_value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "decode.hpp"
#include "device/packing.hpp"
#include "maps/map_check.hpp"
#include "protocol/errors.hpp"
#include "util/numbers.hpp"

namespace tolvane::maps {

namespace {

// Up to 10 significant digits, as a recording's cell writes a number without decimals: the
// bounds of a scaled format read 6553.5, not 6553.500000000001.
std::string tidy(double value) {
  char buffer[40];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 10);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

double scale_of(const Point& point) { return point.scale.value_or(1.0); }

// The point's registers as one unsigned number, in its order: what its bits are numbered in.
std::uint64_t unsigned_raw(std::span<const int> words, const Point& point) {
  if (words.size() == 1) return static_cast<std::uint64_t>(words[0] & 0xFFFF);
  const Decoded raw = decode(words, words.size() == 2 ? "u32" : "u64", point.order);
  if (const auto* u = std::get_if<std::uint64_t>(&raw)) return *u;
  return static_cast<std::uint64_t>(std::get<std::int64_t>(raw));
}

// The raw value as an enumeration numbers it: integers as they are, a float only when whole.
std::optional<std::int64_t> enum_number(const Decoded& raw, std::span<const int> words) {
  if (const auto* i = std::get_if<std::int64_t>(&raw)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&raw)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* d = std::get_if<double>(&raw)) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(words[0] & 0xFFFF);  // hex and bin: the register itself
}

void add_name(const Point& point, std::optional<std::int64_t> number, Json& out) {
  if (!number) return;
  for (const auto& [value, name] : point.value_names) {
    if (value == *number) {
      out["name"] = name;
      return;
    }
  }
}

void add_bits(const Point& point, std::uint64_t raw, Json& out) {
  if (point.bit_names.empty()) return;
  std::vector<NamedValue> names = point.bit_names;
  std::sort(names.begin(), names.end());
  Json set = Json::array();
  for (const auto& [bit, name] : names) {
    if (bit >= 0 && bit < 64 && ((raw >> bit) & 1U) != 0) set.push_back(name);
  }
  out["bitsSet"] = std::move(set);
}

void add_outside(const Point& point, std::optional<double> value, Json& out) {
  if (!value || std::isnan(*value)) return;
  if (point.low && *value < *point.low) {
    out["outside"] = "low";
    out["limit"] = *point.low;
  } else if (point.high && *value > *point.high) {
    out["outside"] = "high";
    out["limit"] = *point.high;
  }
}

Json bit_value(const Point& point, int word) {
  const int bit = word != 0 ? 1 : 0;
  Json out{{"value", bit}, {"text", std::to_string(bit)}};
  add_name(point, bit, out);
  add_outside(point, bit, out);
  return out;
}

// Big-endian bytes of the low `width` x 16 bits of `raw`, laid into registers in `order`.
std::vector<int> laid(std::uint64_t raw, int width, std::string_view order) {
  Bytes image(static_cast<std::size_t>(width) * 2);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[image.size() - 1 - i] = static_cast<std::uint8_t>(raw >> (8 * i));
  const Words words = pack_words(image, order);
  return std::vector<int>(words.begin(), words.end());
}

// The raw number `scaled` stands for: an enumeration's name, true or false for a bit, or the
// value divided by the scale.
double raw_of(const Point& point, const Json& scaled) {
  if (scaled.is_string()) {
    for (const auto& [number, name] : point.value_names) {
      if (name == scaled.get_ref<const std::string&>()) return static_cast<double>(number);
    }
  }
  if (scaled.is_boolean() && holds_bits(point.table)) return scaled.get<bool>() ? 1 : 0;
  const auto number = decimal_number(scaled);
  if (!number || !std::isfinite(*number)) {
    std::string names;
    for (const auto& [value, name] : point.value_names) names += (names.empty() ? "" : ", ") + name;
    const std::string shown =
        detail::quoted(scaled.is_string() ? scaled.get_ref<const std::string&>() : dump_json(scaled));
    if (names.empty()) throw BadInput(shown + " is not a number.");
    throw BadInput(shown + " is not a number nor a name of " + detail::quoted(point.name) + " (" + names + ").");
  }
  return holds_bits(point.table) ? *number : *number / scale_of(point);
}

[[noreturn]] void does_not_fit(const Point& point, const Json& scaled, const detail::RawRange& range) {
  std::string bounds = range.text;
  const double scale = holds_bits(point.table) ? 1.0 : scale_of(point);
  if (scale != 1.0) {
    const double a = range.low * scale;
    const double b = range.high * scale;
    bounds = tidy(std::min(a, b)) + " to " + tidy(std::max(a, b));
  }
  const std::string shown = scaled.is_number() ? tidy(scaled.get<double>()) : dump_json(scaled);
  throw BadInput(shown + " is outside what " + detail::quoted(point.name) + " holds: " + bounds + ".");
}

}  // namespace

Json point_value(const Point& point, std::span<const int> values, std::int64_t block_address) {
  const std::int64_t offset = point.address - block_address;
  const int width = point.width();
  if (offset < 0 || offset + width > static_cast<std::int64_t>(values.size())) return nullptr;
  const auto words = values.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(width));
  if (holds_bits(point.table)) return bit_value(point, words[0]);

  Column column;
  column.words = width;
  column.format = point.format;
  column.order = point.order;
  column.scale = point.scale;
  column.decimals = point.decimals;
  const Decoded raw = decode(words, point.format, point.order);
  const std::string text = cell(words, column);
  const bool unscaled = !point.scale || *point.scale == 1.0;

  Json out = Json::object();
  std::optional<double> number;
  if (std::holds_alternative<std::string>(raw)) {
    out["value"] = text;
    if (point.format != "ascii") number = static_cast<double>(words[0] & 0xFFFF) * scale_of(point);
  } else if (unscaled && std::holds_alternative<std::int64_t>(raw)) {
    out["value"] = std::get<std::int64_t>(raw);  // exactly: a double would lose a 64-bit counter's last digits
    number = static_cast<double>(std::get<std::int64_t>(raw));
  } else if (unscaled && std::holds_alternative<std::uint64_t>(raw)) {
    out["value"] = std::get<std::uint64_t>(raw);
    number = static_cast<double>(std::get<std::uint64_t>(raw));
  } else {
    // The number as its text shows it, rounded to its decimals: what a recorded column holds.
    // Not a number (nan, inf) has no JSON form and gives null beside its text.
    number = detail::number_from(text);
    out["value"] = number ? Json(*number) : Json(nullptr);
  }
  out["text"] = text;
  add_name(point, enum_number(raw, words), out);
  if (point.format != "ascii") add_bits(point, unsigned_raw(words, point), out);
  add_outside(point, number, out);
  return out;
}

std::vector<int> encode_point(const Point& point, const Json& scaled) {
  const std::string format = holds_bits(point.table) ? "bool" : point.format;
  const auto range = detail::raw_range(format);
  if (!range) throw BadInput("The point " + detail::quoted(point.name) + " has no format a value can be written in.");
  double raw = raw_of(point, scaled);
  if (range->whole) raw = std::round(raw);
  const bool beyond = range->whole ? raw >= range->high + 1 : raw > range->high;
  if (!std::isfinite(raw) || raw < range->low || beyond) does_not_fit(point, scaled, *range);

  if (format == "bool") return {static_cast<int>(raw)};
  if (format == "f32") return laid(std::bit_cast<std::uint32_t>(static_cast<float>(raw)), 2, point.order);
  if (format == "f64") return laid(std::bit_cast<std::uint64_t>(raw), 4, point.order);
  // A negative value's two's complement is what its unsigned image holds.
  const std::uint64_t image =
      raw < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(raw)) : static_cast<std::uint64_t>(raw);
  // One register reads the same in every order (decode.hpp), so it is written the same way.
  return laid(image, point.width(), point.width() == 1 ? "ABCD" : point.order);
}

}  // namespace tolvane::maps
