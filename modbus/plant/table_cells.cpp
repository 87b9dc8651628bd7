#include "plant/table_cells.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

#include "decode.hpp"
#include "device/packing.hpp"
#include "plant/table_csv.hpp"
#include "util/text.hpp"

namespace tolvane::plant::cells {

namespace {

// The user's text as a sentence shows a number that is one but out of range: bare while it is
// short, else quoted and cut.
std::string shown(std::string_view text) {
  constexpr std::size_t BARE_MAX = 40;
  return text.size() <= BARE_MAX ? std::string(text) : quoted_input(text);
}

bool all_of_digits(std::string_view text, int base) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [base](char c) {
    const bool decimal = c >= '0' && c <= '9' && c - '0' < base;
    const bool hex = base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    return decimal || hex;
  });
}

// The value of digits in `base` (checked by all_of_digits), or nothing when it is past 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view digits, int base) {
  std::uint64_t value = 0;
  const auto step = static_cast<std::uint64_t>(base);
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / step) return std::nullopt;
    value = value * step + digit;
  }
  return value;
}

// `text` after a leading 0x or 0b (either case), or nothing when it has none.
std::optional<std::string_view> after_prefix(std::string_view text, char letter) {
  if (text.size() < 2 || text[0] != '0' || (text[1] | 0x20) != letter) return std::nullopt;
  return text.substr(2);
}

// The registers of a number's big-endian image of `layout.width` words, laid in its order. One
// register reads the same in every order (decode.hpp), so it is laid the same way.
std::vector<int> laid(std::uint64_t image, const Layout& layout) {
  Bytes bytes(static_cast<std::size_t>(layout.width) * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[bytes.size() - 1 - i] = static_cast<std::uint8_t>(image >> (8 * i));
  }
  const Words words = pack_words(bytes, layout.width == 1 ? "ABCD" : layout.order);
  return std::vector<int>(words.begin(), words.end());
}

Read<std::vector<int>> bit_of(std::string_view text) {
  const std::string word = lowered(text);
  if (word == "1" || word == "true" || word == "on") return std::vector<int>{1};
  if (word == "0" || word == "false" || word == "off") return std::vector<int>{0};
  return quoted_input(text) + " is not a bit: 0 or 1 (true or false, on or off).";
}

// u16, s16, u32, s32, u64 and s64 take digits only: "1.000" means a thousand in the locales
// that write a decimal comma, so a whole number in any other spelling is refused, not guessed.
Read<std::vector<int>> whole_of(std::string_view text, const Layout& layout, bool decimal_comma) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (!all_of_digits(digits, 10)) {
    std::string number(text);
    if (decimal_comma) std::replace(number.begin(), number.end(), ',', '.');
    double ignored = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), ignored);
    if (error == std::errc() && end == number.data() + number.size()) {
      return quoted_input(text) + " is not a whole number: " + layout.format + " takes digits only, such as 1200.";
    }
    return quoted_input(text) + " is not a number.";
  }
  const std::optional<std::uint64_t> magnitude = digits_value(digits, 10);
  const int bits = layout.width * 16;
  const bool is_signed = layout.format.front() == 's';
  const std::uint64_t top = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  const std::uint64_t half = top / 2;  // the largest positive signed value
  const bool fits = magnitude && (is_signed ? *magnitude <= (negative ? half + 1 : half)
                                            : (!negative || *magnitude == 0) && *magnitude <= top);
  if (!fits) {
    const std::string range = is_signed ? "-" + std::to_string(half + 1) + " to " + std::to_string(half)
                                        : "0 to " + std::to_string(top);
    return shown(text) + " is outside what " + layout.format + " holds: " + range + ".";
  }
  const std::uint64_t image = negative ? (0 - *magnitude) & top : *magnitude;
  return laid(image, layout);
}

template <typename Floating>
std::string floating_text(Floating value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// A number, inf or nan in the float of `layout`, read straight into that type, so that an f32
// is rounded once, as a device would round it, and its shortest text reads back to the same bits.
template <typename Floating>
Read<std::vector<int>> floating_of(std::string_view text, const Layout& layout, bool decimal_comma) {
  std::string number(text);
  if (decimal_comma && number.find('.') == std::string::npos) std::replace(number.begin(), number.end(), ',', '.');
  const bool plus = number.size() > 1 && number[0] == '+' && number[1] != '-' && number[1] != '+';
  const char* begin = number.data() + (plus ? 1 : 0);
  const char* const end = number.data() + number.size();
  Floating value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
    return quoted_input(text) + " is not a number.";
  }
  if (error == std::errc::result_out_of_range) {
    using Limits = std::numeric_limits<Floating>;
    return shown(text) + " is outside what " + layout.format + " holds: 0 and numbers of size " +
           floating_text(Limits::denorm_min()) + " to " + floating_text(Limits::max()) + ", either sign.";
  }
  if constexpr (sizeof(Floating) == 4) {
    return laid(std::bit_cast<std::uint32_t>(value), layout);
  } else {
    return laid(std::bit_cast<std::uint64_t>(value), layout);
  }
}

Read<std::vector<int>> hex_of(std::string_view text) {
  const std::string_view digits = after_prefix(text, 'x').value_or(text);
  if (!all_of_digits(digits, 16)) return quoted_input(text) + " is not a hex number such as 0x1A2B.";
  const std::optional<std::uint64_t> value = digits_value(digits, 16);
  if (!value || *value > 0xFFFF) return shown(text) + " is outside what hex holds: 0x0000 to 0xFFFF.";
  return std::vector<int>{static_cast<int>(*value)};
}

Read<std::vector<int>> bin_of(std::string_view text) {
  const std::string_view digits = after_prefix(text, 'b').value_or(text);
  if (!all_of_digits(digits, 2)) return quoted_input(text) + " is not a binary number such as 0000000000000101.";
  const std::optional<std::uint64_t> value = digits_value(digits, 2);
  if (!value || *value > 0xFFFF) return shown(text) + " is outside what bin holds: 16 binary digits.";
  return std::vector<int>{static_cast<int>(*value)};
}

// The characters as they are, blanks included: decode.hpp reads a register of two blanks as
// two blanks.
Read<std::vector<int>> ascii_of(std::string_view text) {
  const bool printable =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
  if (text.empty() || text.size() > 2 || !printable) {
    return quoted_input(text) + " is not one or two ASCII characters, such as AB.";
  }
  const int high = static_cast<unsigned char>(text[0]);
  const int low = text.size() == 2 ? static_cast<unsigned char>(text[1]) : 0;
  return std::vector<int>{(high << 8) | low};
}

}  // namespace

std::string lowered(std::string_view text) {
  std::string out(text);
  // By hand rather than std::tolower, which follows the process's locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string uppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string format_list() {
  std::string list;
  for (const auto& [name, words] : WORDS) list += (list.empty() ? "" : ", ") + std::string(name);
  return list;
}

int words_of(std::string_view format) {
  for (const auto& [name, words] : WORDS) {
    if (name == format) return words;
  }
  return 0;
}

Read<std::int64_t> address_of(std::string_view text) {
  if (text.empty()) return std::string("a row needs an address.");
  const auto hex = after_prefix(text, 'x');
  const std::string_view digits = hex ? *hex : text;
  const int base = hex ? 16 : 10;
  if (!all_of_digits(digits, base)) {
    if (text.front() == '-' && all_of_digits(text.substr(1), 10)) {
      return shown(text) + " is not an address: they run from 0 to 65535.";
    }
    return quoted_input(text) + " is not an address: a whole number such as 17, or 0x11 in hex.";
  }
  const std::optional<std::uint64_t> address = digits_value(digits, base);
  if (!address || *address >= static_cast<std::uint64_t>(TABLE_ADDRESSES)) {
    return shown(text) + " is past the last address " + std::to_string(TABLE_ADDRESSES - 1) + ".";
  }
  return static_cast<std::int64_t>(*address);
}

Read<std::vector<int>> registers_of(std::string_view cell, const Layout& layout, bool decimal_comma) {
  const std::string_view text = trimmed(cell);
  if (layout.format == "ascii" ? cell.empty() : text.empty()) return std::string("a row needs a value.");
  if (layout.format == "bool") return bit_of(text);
  if (layout.format == "f32") return floating_of<float>(text, layout, decimal_comma);
  if (layout.format == "f64") return floating_of<double>(text, layout, decimal_comma);
  if (layout.format == "hex") return hex_of(text);
  if (layout.format == "bin") return bin_of(text);
  if (layout.format == "ascii") return ascii_of(cell);
  return whole_of(text, layout, decimal_comma);
}

std::string value_text(std::span<const int> registers, const Layout& layout) {
  if (layout.format == "bool") return registers[0] != 0 ? "1" : "0";
  if (layout.format == "f32" || layout.format == "f64") {
    std::uint64_t image = 0;
    for (std::uint8_t byte : ordered_bytes(registers, layout.order)) image = (image << 8) | byte;
    if (layout.format == "f32") return floating_text(std::bit_cast<float>(static_cast<std::uint32_t>(image)));
    return floating_text(std::bit_cast<double>(image));
  }
  const Decoded value = decode(registers, layout.format, layout.width == 1 ? "ABCD" : layout.order);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return std::to_string(*u);
  return std::get<std::string>(value);
}

}  // namespace tolvane::plant::cells
