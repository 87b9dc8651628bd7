#pragma once

// The cells of a table's CSV file (table_csv.hpp) on their own: an address, and a value in one
// of decode.hpp's formats over its registers, read from the text a user typed and written as
// text that reads back to the same registers. What a cell cannot be is told in a sentence
// without the line's prefix ("'12,5' is not a number."), which the file's reader adds.
//
// Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::plant::cells {

// What a cell reads as, or the sentence saying why it reads as nothing.
template <typename T>
using Read = std::variant<T, std::string>;

// How a value lies over its registers: a format of decode.hpp, an order (ABCD, CDAB, BADC,
// DCBA) and the number of registers the format spans; or "bool" over one bit.
struct Layout {
  std::string format = "u16";
  std::string order = "ABCD";
  int width = 1;
};

// ASCII letters in lower or upper case, other bytes as they are, whatever the process's locale.
std::string lowered(std::string_view text);
std::string uppered(std::string_view text);

// "u16, s16, hex, ...": decode.hpp's formats in its order, for a sentence.
std::string format_list();
// The registers `format` spans, or 0 when it is none of decode.hpp's.
int words_of(std::string_view format);

// An address, 0 to 65535, in decimal or as 0x hex; `text` without blanks at its ends.
Read<std::int64_t> address_of(std::string_view text);

// The registers (or the one bit, 0 or 1) `cell` stands for in `layout`, as table_csv.hpp lists
// the values each format takes; a decimal comma only when `decimal_comma`. Every format but
// ascii reads the cell without the blanks at its ends. `layout` names a format of decode.hpp
// or "bool", and an order of the four.
Read<std::vector<int>> registers_of(std::string_view cell, const Layout& layout, bool decimal_comma);

// The text of the value `registers` (exactly `layout.width` of them; their low 16 bits, or a
// bit as non-zero) hold in `layout`. Floats are written in their shortest form that reads
// back to the same number: decode.hpp's f32 of seven digits would not. registers_of reads the
// text back to the same registers except where the format cannot tell them apart: a float NaN
// with a payload, ascii of a byte that is no printable character.
std::string value_text(std::span<const int> registers, const Layout& layout);

}  // namespace tolvane::plant::cells
