#pragma once

// Register values as a user reads them: eleven formats over one, two or four registers, four
// byte orders, optional scale and decimals, and the text of a recorded column's CSV cell. The
// page shows values by the same rules; tests/decode_cases.json holds the cases that both sides
// check, so that screen and recording never disagree.
//
// Pure functions on values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/bytes.hpp"

namespace tolvane {

// The formats and the number of registers (words) each spans.
inline constexpr std::array<std::pair<std::string_view, int>, 11> WORDS{{
    {"u16", 1},
    {"s16", 1},
    {"hex", 1},
    {"bin", 1},
    {"ascii", 1},
    {"u32", 2},
    {"s32", 2},
    {"f32", 2},
    {"u64", 4},
    {"s64", 4},
    {"f64", 4},
}};

// Digits after the point a cell may ask for: more say nothing about a double, and a runaway
// value must not make one cell megabytes long.
inline constexpr std::int64_t DECIMALS_MAX = 20;

// One decoded value: a signed or unsigned integer, a floating-point number, or a text.
using Decoded = std::variant<std::int64_t, std::uint64_t, double, std::string>;

// One recorded column. The record route fills it from the page's request with its defaults and
// bounds; the recorder takes `words` values from `index` on out of the block's latest values.
struct Column {
  std::string block_id;
  std::int64_t index = 0;   // at least 0
  int words = 1;            // 1 to 4
  std::string format = "u16";
  std::string order = "ABCD";
  std::optional<double> scale;
  std::optional<std::int64_t> decimals;
  bool bits = false;        // the block holds coils or inputs: the value as it is
  std::string label;        // at most 120 characters
};

// The bytes, most significant first, that `order` makes of the registers as received: ABCD as
// they came, CDAB registers reversed, BADC bytes swapped in each register, DCBA both. Any other
// order acts as ABCD. Registers are taken modulo 65536.
Bytes ordered_bytes(std::span<const int> registers, std::string_view order);

// The value of `registers` in `format`. One-word formats use the first register (0 when there
// is none); wider ones need exactly 2 or 4 registers. An unknown format or a register count
// that does not fit gives empty text. A finite f32 is reduced to 7 significant digits, so the
// single-precision 0.1 reads as 0.1.
Decoded decode(std::span<const int> registers, std::string_view format, std::string_view order = "ABCD");

// The CSV text of the column's value: texts unchanged; numbers scaled (a scale of 1 is none),
// with fixed decimals when given or derived from the scale for integers, else in general
// notation with up to 10 significant digits; inf, -inf and nan for the non-finite.
std::string cell(std::span<const int> registers, const Column& column);

}  // namespace tolvane
