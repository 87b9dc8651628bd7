#pragma once

// Takes a frame apart field by field for the frame tools. The bytes do not say which side of
// the line they came from, so the decoder works out whether they look like a request or a
// reply. It never throws for odd input: what it cannot place is shown as data or noted.
// Pure function; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"
#include "util/json.hpp"

namespace tolvane {

// The parts of a frame that say what it asks or answers, as the decoder read them.
struct FramePdu {
  int unit = 0;      // the RTU slave ID or the MBAP unit ID
  int function = 0;  // as on the wire: an exception reply has bit 7 set
  Bytes data;        // the PDU after the function code
};

struct DecodedFrame {
  std::vector<std::pair<std::string, std::string>> fields;  // label, value
  std::vector<std::string> notes;
  // "request", "reply", "request or reply" or "unknown"; none when the frame is too short.
  std::optional<std::string> kind;
  // None when the frame is too short to hold a function code.
  std::optional<FramePdu> pdu;

  // {"fields": [[label, value], ...], "notes": [...], "kind": ...} without "kind" when none.
  Json as_json() const;
};

// `framing` "tcp" reads an MBAP header; any other value reads an RTU frame with its CRC.
DecodedFrame decode_frame(ByteView frame, std::string_view framing = "rtu");

}  // namespace tolvane
