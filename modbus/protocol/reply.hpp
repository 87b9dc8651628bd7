#pragma once

// The reply side of the protocol: checking a reply PDU against the request it answers,
// reading device identification objects, and the one-line summary for traffic logs.
// Pure functions; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/request.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace tolvane {

struct DeviceIdName {
  int id;
  std::string_view name;
};

// Objects of basic and regular device identification.
inline constexpr std::array<DeviceIdName, 7> DEVICE_ID_NAMES{{
    {0, "Vendor name"},
    {1, "Product code"},
    {2, "Revision"},
    {3, "Vendor URL"},
    {4, "Product name"},
    {5, "Model name"},
    {6, "User application name"},
}};

// What a good reply carried. `values` is what a read returns; everything else sits in
// `data`, an object: {"echo": true}, {"bytes": [...], "text": "..."}, {"objects": {...}} or
// {"bytes": [...]}.
struct ParsedReply {
  std::optional<std::vector<int>> values;
  Json data = Json::object();
};

// Checks `pdu` (function code first; no slave byte, CRC or header) against `request`.
// Throws FrameError for a malformed reply and ExceptionReply for an exception reply.
ParsedReply parse_reply(const Request& request, ByteView pdu);

// `count` bits, least significant bit of the first byte first. The caller guarantees that
// `data` holds at least `count` bits.
std::vector<int> _bits(ByteView data, std::size_t count);

// The objects of one Read Device Identification reply as an ordered object from name to
// text (Latin-1, trimmed of white space). No follow-up request is implied. Throws FrameError.
Json parse_device_id(ByteView pdu);

// One line on what a reply carries, such as "10 registers" or "Write confirmed".
// `request` may be null.
std::string summarize_reply(const Request* request, ByteView pdu);

}  // namespace tolvane
