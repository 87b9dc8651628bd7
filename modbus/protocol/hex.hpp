#pragma once

// The one text form of bytes in the tool, and the forgiving reader of typed hex.

#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace tolvane {

// Two upper-case hex digits per byte, single blanks between: {0x01, 0x03, 0xAB} gives
// "01 03 AB"; no bytes give "".
std::string hexdump(ByteView data);

// Reads what people type: "01 03 00 00", "0x01,0x03", "010300", "1 3". Commas, semicolons,
// line feeds and tabs separate like spaces; each token may carry many bytes. Text without
// tokens gives no bytes. Throws BadInput naming the offending token as typed.
Bytes parse_hex(std::string_view text);

}  // namespace tolvane
