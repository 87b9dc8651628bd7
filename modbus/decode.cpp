/*
 * Turns raw register values into typed values and the text of CSV cells. One-word formats read the
 * first register directly; wider formats go through ordered_bytes, which arranges words and bytes
 * by the order code, then big_endian packs them into one 64-bit integer that is cut to 32 bits or
 * reinterpreted as float or double. cell builds on decode, adding scale and decimals and choosing
 * between exact integer text, fixed notation and general notation. All number text comes from
 * to_chars, so it does not depend on the locale.
 */
#include "decode.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/text.hpp"

namespace tolvane {

namespace {

// Formatting goes through to_chars, which ignores the locale: a cell always has a full stop
// as its decimal separator, whatever the computer's regional settings.
std::string formatted(double value, std::chars_format format, int precision) {
  char buffer[400];  // the widest fixed form: 309 integer digits, the point and 20 decimals
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
  // When to_chars reports an error, the cell gets empty text rather than a partial number.
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

std::uint64_t big_endian(const Bytes& bytes) {
  std::uint64_t value = 0;
  // Each byte shifts in below the earlier ones, so 12 34 56 78 gives 0x12345678; decode only
  // passes 4 or 8 bytes here.
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// The value written with 7 significant digits and read back: what a single-precision number
// means, without the noise digits of its binary form.
double seven_digits(float value) {
  // NaN and the infinities are returned as they are, without the round trip through text.
  if (!std::isfinite(value)) return value;
  // For example, the float 0.1 is 0.100000001490116… in binary; "0.1" is the text with seven
  // digits, and it reads back as the double 0.1.
  const std::string text = formatted(value, std::chars_format::general, 7);
  double reduced = 0;
  std::from_chars(text.data(), text.data() + text.size(), reduced);
  return reduced;
}

std::string ascii_pair(int word) {
  std::string text;
  for (int byte : {word >> 8, word & 0xFF}) {
    // Only printable ASCII (32 to 126) is kept, so the word 0x4100 gives "A" and 0x0000 gives
    // empty text.
    if (byte >= 32 && byte <= 126) text += static_cast<char>(byte);
  }
  return text;
}

std::string binary(int word) {
  std::string text;
  // Bit 15 comes first, so 5 gives "0000000000000101".
  for (int bit = 15; bit >= 0; --bit) text += ((word >> bit) & 1) ? '1' : '0';
  return text;
}

bool is_integer(const Decoded& value) {
  return std::holds_alternative<std::int64_t>(value) || std::holds_alternative<std::uint64_t>(value);
}

double as_double(const Decoded& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
  return std::get<double>(value);
}

std::string integer_text(const Decoded& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  return std::to_string(std::get<std::uint64_t>(value));
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "nan";
  return value < 0 ? "-inf" : "inf";
}

// Digits after the point that a scale implies for an integer: 0.1 gives 1, 0.05 gives 2,
// 10 gives 0, at most 6.
std::int64_t derived_decimals(double scale) {
  // 0.05 gives −log10 = 1.30, rounded up to 2; 10 gives −1, which is clamped to 0. The caller
  // excludes a scale of 0, whose logarithm would be infinite.
  const double digits = std::ceil(-std::log10(std::fabs(scale)));
  return static_cast<std::int64_t>(std::clamp(digits, 0.0, 6.0));
}

}  // namespace

Bytes ordered_bytes(std::span<const int> registers, std::string_view order) {
  std::vector<int> words(registers.begin(), registers.end());
  // Registers 0x1122 and 0x3344 with CDAB give the bytes 33 44 11 22; DCBA also swaps the bytes
  // within each word and gives 44 33 22 11.
  if (order == "CDAB" || order == "DCBA") std::reverse(words.begin(), words.end());
  const bool swap = order == "BADC" || order == "DCBA";
  Bytes bytes;
  bytes.reserve(words.size() * 2);
  for (int word : words) {
    const auto high = static_cast<std::uint8_t>((word >> 8) & 0xFF);
    const auto low = static_cast<std::uint8_t>(word & 0xFF);
    bytes.push_back(swap ? low : high);
    bytes.push_back(swap ? high : low);
  }
  return bytes;
}

Decoded decode(std::span<const int> registers, std::string_view format, std::string_view order) {
  // Masking keeps 16 bits, so a register of −1 reads as 0xFFFF.
  const int r = registers.empty() ? 0 : registers[0] & 0xFFFF;
  if (format == "u16") return std::int64_t{r};
  // 0xFFFF gives −1, and 0x8000 gives −32768.
  if (format == "s16") return std::int64_t{r >= 0x8000 ? r - 0x10000 : r};
  if (format == "hex") return "0x" + hex_digits(r, 4);
  if (format == "bin") return binary(r);
  if (format == "ascii") return ascii_pair(r);

  const Bytes bytes = ordered_bytes(registers, order);
  const bool four = format == "u32" || format == "s32" || format == "f32";
  const bool eight = format == "u64" || format == "s64" || format == "f64";
  if ((four && bytes.size() != 4) || (eight && bytes.size() != 8) || (!four && !eight)) return std::string();
  const std::uint64_t raw = big_endian(bytes);
  // An unsigned 32-bit value always fits in int64, so it is returned as a signed integer.
  if (format == "u32") return std::int64_t{static_cast<std::uint32_t>(raw)};
  if (format == "s32") return std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(raw))};
  if (format == "f32") return seven_digits(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
  if (format == "u64") return raw;
  if (format == "s64") return static_cast<std::int64_t>(raw);
  // Only f64 reaches this line, because every other known format has returned above.
  return std::bit_cast<double>(raw);
}

std::string cell(std::span<const int> registers, const Column& column) {
  // The coil or input value is printed as it is, with no format, scale or decimals.
  if (column.bits) return registers.empty() ? std::string() : std::to_string(registers[0]);
  Decoded value = decode(registers, column.format, column.order);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;

  std::optional<std::int64_t> decimals = column.decimals;
  if (column.scale && *column.scale != 1.0) {
    const double scale = *column.scale;
    // Decimals are derived only for a raw integer when none are given: 123 with a scale of 0.1
    // gets 1 decimal and is printed as "12.3".
    if (!decimals && is_integer(value) && scale != 0.0) decimals = derived_decimals(scale);
    // Adding zero turns -0.0 into 0.0: a scale of 0 shows 0, never -0.
    value = as_double(value) * scale + 0.0;
  }
  if (decimals) {
    // A negative count becomes 0, and a count above DECIMALS_MAX becomes 20.
    const int digits = static_cast<int>(std::clamp<std::int64_t>(*decimals, 0, DECIMALS_MAX));
    // An integer is written exactly: through a double, a 64-bit counter would lose its last
    // digits.
    if (is_integer(value)) return integer_text(value) + (digits > 0 ? "." + std::string(digits, '0') : "");
    const double number = std::get<double>(value);
    // A non-finite number with decimals falls through to the branch below and is printed as inf,
    // -inf or nan.
    if (std::isfinite(number)) return formatted(number, std::chars_format::fixed, digits);
  }
  if (const auto* number = std::get_if<double>(&value)) {
    if (!std::isfinite(*number)) return non_finite(*number);
    return formatted(*number, std::chars_format::general, 10);
  }
  return integer_text(value);
}

}  // namespace tolvane
