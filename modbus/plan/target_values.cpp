/*
 * Turns plan targets into Modbus requests and turns the values a read returns into Observed
 * results that expectations can be checked against. A target either resolves to a map point, which
 * maps::point_value and maps::encode_point decode and encode, or names a raw table, address,
 * format and count that are decoded here word by word. read_for and write_for build the requests,
 * observe picks point, bit or register decoding, and encode_values produces the words for a write.
 * number_text, json_text and duration_text make the text these results are shown with.
 */
#include "plan/target_values.hpp"

#include <charconv>
#include <cmath>

#include "decode.hpp"
#include "maps/point_value.hpp"
#include "protocol/errors.hpp"

namespace tolvane::plan {

namespace {

// Formats not listed in WORDS count as one register.
int words_of(std::string_view format) {
  for (const auto& [name, words] : WORDS) {
    if (name == format) return words;
  }
  return 1;
}

// A table set on the target wins over the resolved point's table; with neither, holding registers
// are assumed.
maps::Table table_of(const Target& target) {
  if (target.table) return *target.table;
  return target.resolved ? target.resolved->table : maps::Table::holding;
}

// A number as JSON: whole numbers as integers, others cut to what number_text shows, so that
// 650 x 0.1 is recorded as 65 and not 65.00000000000001.
Json number_json(double value) {
  // Non-finite values become JSON null. The value goes through number_text's 10 significant
  // digits, and the 9e15 bound keeps the int64 cast where doubles still hold every whole number
  // exactly.
  if (!std::isfinite(value)) return nullptr;
  const double tidy = std::stod(number_text(value));
  if (std::trunc(tidy) == tidy && std::fabs(tidy) < 9e15) return static_cast<std::int64_t>(tidy);
  return tidy;
}

// One entry in numbers and one in texts per value, so the two lists stay index-aligned.
void add_number(Observed& out, double value) {
  out.numbers.emplace_back(value);
  out.texts.push_back(number_text(value));
}

// A single value is stored bare and several as an array; an empty list gives an empty array.
void finish_json(Observed& out, std::vector<Json> values) {
  if (values.size() == 1) {
    out.json = std::move(values.front());
  } else {
    out.json = Json::array();
    for (Json& value : values) out.json.push_back(std::move(value));
  }
}

// When point_value returns null, numbers and texts stay empty, so shown() reports "nothing".
Observed observe_point(const maps::Point& point, std::span<const int> values, std::int64_t address) {
  Observed out;
  out.unit = point.unit;
  const Json value = maps::point_value(point, values, address);
  if (value.is_null()) {
    out.json = nullptr;
    return out;
  }
  // The point's words start at its offset from the first address read: a read from 100 with a
  // point at 102 starts at index 2.
  const std::span<const int> words = values.subspan(static_cast<std::size_t>(point.address - address));
  for (int i = 0; i < point.width() && i < static_cast<int>(words.size()); ++i)
    out.raw = (out.raw << 16) | static_cast<std::uint64_t>(words[static_cast<std::size_t>(i)] & 0xFFFF);
  // Multi-word points replace the high-first packing above with a decode in the point's own word
  // order.
  if (point.width() > 1) {
    const Decoded raw = decode(words.first(static_cast<std::size_t>(point.width())), point.width() == 2 ? "u32" : "u64", point.order);
    if (const auto* u = std::get_if<std::uint64_t>(&raw)) out.raw = *u;
  }
  const Json& shown = value["value"];
  if (shown.is_number()) {
    out.numbers.emplace_back(shown.get<double>());
    // Exact only for an integer value with no scale applied.
    out.exact = shown.is_number_integer() && !point.scale;
  } else if (point.format == "hex" || point.format == "bin") {
    // Their text is the register in hex or binary: compare numbers with the register itself.
    out.numbers.emplace_back(static_cast<double>(words[0] & 0xFFFF) * point.scale.value_or(1.0));
    out.exact = !point.scale;
  } else {
    out.numbers.emplace_back(std::nullopt);
  }
  // point_value's "text" and "name" may be absent; they then become empty strings.
  out.texts.push_back(value.value("text", std::string()));
  out.name = value.value("name", std::string());
  out.json = shown;
  return out;
}

// Defaults are ABCD word order and a scale of 1. The raw value is the first register unless a
// multi-word format replaces it below.
Observed observe_registers(const Target& target, std::span<const int> values) {
  Observed out;
  const std::string format = format_of(target);
  const std::string order = target.order.empty() ? "ABCD" : target.order;
  const double scale = target.scale.value_or(1.0);
  if (!values.empty()) out.raw = static_cast<std::uint64_t>(values[0] & 0xFFFF);
  if (format == "ascii") {
    std::string text;
    // Each register is decoded on its own and the pieces joined; the result has text but no
    // number.
    for (const int word : values) text += std::get<std::string>(decode(std::span<const int>(&word, 1), "ascii"));
    out.numbers.emplace_back(std::nullopt);
    out.texts.push_back(text);
    out.json = text;
    return out;
  }
  const std::size_t width = static_cast<std::size_t>(words_of(format));
  std::vector<Json> jsons;
  // Values are cut into groups of the format's width, and a short group at the end is dropped:
  // five registers read as u32 give two values.
  for (std::size_t at = 0; at + width <= values.size(); at += width) {
    const auto words = values.subspan(at, width);
    if (at == 0 && width > 1) {
      const Decoded raw = decode(words, width == 2 ? "u32" : "u64", order);
      if (const auto* u = std::get_if<std::uint64_t>(&raw)) out.raw = *u;
    }
    const Decoded value = decode(words, format, order);
    if (std::holds_alternative<std::string>(value)) {  // hex and bin: the register as a number
      const double number = static_cast<double>(words[0] & 0xFFFF) * scale;
      out.numbers.emplace_back(number);
      out.texts.push_back(target.scale ? number_text(number) : std::get<std::string>(value));
      jsons.push_back(target.scale ? number_json(number) : Json(std::get<std::string>(value)));
      out.exact = out.exact && !target.scale;
      continue;
    }
    // Unscaled integers keep their exact integer text and JSON; any scale sends them through the
    // double path below, which clears exact.
    if (!target.scale) {
      if (const auto* i = std::get_if<std::int64_t>(&value)) {
        out.numbers.emplace_back(static_cast<double>(*i));
        out.texts.push_back(std::to_string(*i));
        jsons.emplace_back(*i);
        continue;
      }
      if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        out.numbers.emplace_back(static_cast<double>(*u));
        out.texts.push_back(std::to_string(*u));
        jsons.emplace_back(*u);
        continue;
      }
    }
    double number = 0;
    if (const auto* i = std::get_if<std::int64_t>(&value)) number = static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&value)) number = static_cast<double>(*u);
    if (const auto* d = std::get_if<double>(&value)) number = *d;
    number *= scale;
    out.exact = false;
    add_number(out, number);
    jsons.push_back(number_json(number));
  }
  finish_json(out, std::move(jsons));
  return out;
}

// Any nonzero value counts as 1.
Observed observe_bits(std::span<const int> values) {
  Observed out;
  std::vector<Json> jsons;
  for (const int value : values) {
    const int bit = value != 0 ? 1 : 0;
    out.numbers.emplace_back(bit);
    out.texts.push_back(std::to_string(bit));
    jsons.emplace_back(bit);
  }
  if (!values.empty()) out.raw = values[0] != 0 ? 1 : 0;
  finish_json(out, std::move(jsons));
  return out;
}

// A point standing in for a table and address, so that encode_point does the encoding.
maps::Point point_for(const Target& target) {
  // A resolved point is used as it is; otherwise a point is built from the target, and bit tables
  // always get the bool format.
  if (target.resolved) return *target.resolved;
  maps::Point point;
  point.table = table_of(target);
  point.name = describe_target(target);
  point.address = target.address;
  point.format = maps::holds_bits(point.table) ? "bool" : format_of(target);
  point.order = target.order.empty() ? "ABCD" : target.order;
  point.scale = target.scale;
  return point;
}

// Two characters to a register, high byte first, NUL-filled to the target's count.
std::vector<int> ascii_words(const Target& target, const std::string& text) {
  // "ABC" with a count of 3 gives 0x4142, 0x4300 and 0x0000. Padding only lengthens: a longer text
  // is never cut to the count.
  std::vector<int> words;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const int high = static_cast<unsigned char>(text[at]);
    const int low = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
    words.push_back((high << 8) | low);
  }
  while (static_cast<std::int64_t>(words.size()) < target.count) words.push_back(0);
  return words;
}

}  // namespace

// A single non-numeric value that has a name shows the name alone. Texts are quoted, units follow
// numbers only, and lists show bare texts.
std::string Observed::shown() const {
  if (texts.empty()) return "nothing";
  if (texts.size() == 1) {
    if (!numbers.front() && !name.empty()) return name;
    std::string text = numbers.front() ? texts.front() : "'" + texts.front() + "'";
    if (!unit.empty() && numbers.front()) text += " " + unit;
    if (!name.empty()) text += " (" + name + ")";
    return text;
  }
  std::string text = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) text += (i ? ", " : "") + texts[i];
  return text + "]";
}

// Bit tables force bool; otherwise the target's format, then the resolved point's, then u16.
std::string format_of(const Target& target) {
  if (maps::holds_bits(table_of(target))) return "bool";
  if (!target.format.empty()) return target.format;
  return target.resolved ? target.resolved->format : "u16";
}

// An explicit count above zero wins, then the resolved point's width, then the format's width.
std::int64_t count_of(const Target& target) {
  if (target.count > 0) return target.count;
  if (target.resolved) return target.resolved->width();
  const std::string format = format_of(target);
  return format == "bool" ? 1 : words_of(format);
}

std::string describe_target(const Target& target) {
  const std::string slave = " on slave " + std::to_string(target.slave);
  if (!target.point.empty()) return target.point + slave;
  return std::string(maps::table_name(table_of(target))) + " " + std::to_string(target.address) + slave;
}

// A target with its own table uses its own address even when resolved; otherwise the resolved
// point's address.
Request read_for(const Target& target) {
  const std::int64_t address = target.resolved && !target.table ? target.resolved->address : target.address;
  return read_request(target.slave, maps::read_function(table_of(target)), address, count_of(target));
}

Observed observe(const Target& target, std::span<const int> values) {
  if (target.resolved) {
    const std::int64_t address = target.table ? target.address : target.resolved->address;
    return observe_point(*target.resolved, values, address);
  }
  if (maps::holds_bits(table_of(target))) return observe_bits(values);
  return observe_registers(target, values);
}

// Accepts one value or an array; an empty array throws BadInput. ASCII strings for registers are
// packed here, and everything else goes through encode_point, one value at a time.
std::vector<int> encode_values(const Target& target, const Json& values) {
  const maps::Point point = point_for(target);
  std::vector<Json> list;
  if (values.is_array()) {
    for (const Json& value : values) list.push_back(value);
  } else {
    list.push_back(values);
  }
  if (list.empty()) throw BadInput("There are no values to write.");
  std::vector<int> words;
  for (const Json& value : list) {
    if (point.format == "ascii" && value.is_string() && !maps::holds_bits(point.table)) {
      const std::vector<int> text = ascii_words(target, value.get<std::string>());
      words.insert(words.end(), text.begin(), text.end());
      continue;
    }
    const std::vector<int> encoded = maps::encode_point(point, value);
    words.insert(words.end(), encoded.begin(), encoded.end());
  }
  return words;
}

Request write_for(const Target& target, const std::vector<int>& words) {
  const std::int64_t address = target.resolved && !target.table ? target.resolved->address : target.address;
  if (maps::holds_bits(table_of(target))) {
    // A single word uses the single-write function, and more than one word uses the multiple-write
    // function.
    if (words.size() == 1) return write_coil(target.slave, address, words[0] != 0);
    return write_coils(target.slave, address, std::vector<std::int64_t>(words.begin(), words.end()));
  }
  if (words.size() == 1) return write_register(target.slave, address, words[0]);
  return write_registers(target.slave, address, std::vector<std::int64_t>(words.begin(), words.end()));
}

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[40];
  // General notation with 10 significant digits; if to_chars fails, the result is an empty string.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 10);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

std::string json_text(const Json& value) {
  if (value.is_number()) return number_text(value.get<double>());
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_array()) {
    std::string text = "[";
    for (std::size_t i = 0; i < value.size(); ++i) text += (i ? ", " : "") + json_text(value[i]);
    return text + "]";
  }
  // Null, objects and anything else fall back to dump_json.
  return dump_json(value);
}

// Each unit is shown to one decimal: 1530 ms is round(15.3) / 10 = 1.5 s, and 90000 ms is
// round(15) / 10 = 1.5 min.
std::string duration_text(double ms) {
  if (ms < 1000) return number_text(std::round(ms)) + " ms";
  if (ms < 60000) return number_text(std::round(ms / 100) / 10) + " s";
  if (ms < 3600000) return number_text(std::round(ms / 6000) / 10) + " min";
  return number_text(std::round(ms / 360000) / 10) + " h";
}

}  // namespace tolvane::plan
