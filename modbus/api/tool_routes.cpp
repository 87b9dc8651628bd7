// /crc and /decode: the frame tools. A decoded frame names the points it touches when a map is
// bound to its slave; the decoder itself knows nothing of maps.

#include <httplib.h>

#include "api/conventions.hpp"
#include "api/routes.hpp"
#include "maps/frame_points.hpp"
#include "protocol/crc.hpp"
#include "protocol/decoder.hpp"
#include "protocol/hex.hpp"
#include "protocol/request.hpp"

namespace tolvane::api {

namespace {

void crc(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const Bytes bytes = parse_hex(text(body, "hex"));
  const std::uint16_t value = crc16(bytes);
  send_json(response, {{"crc", value}, {"lo", value & 0xFF}, {"hi", value >> 8}, {"frame", hexdump(with_crc(bytes))}});
}

// The optional whole number at `key`: absent or null is none.
std::optional<std::int64_t> optional_int(const Json& body, std::string_view key, std::int64_t low, std::int64_t high) {
  const auto found = body.find(std::string(key));
  if (found == body.end() || found->is_null()) return std::nullopt;
  return _int(body, key, low, high);
}

void decode(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const Bytes bytes = parse_hex(text(body, "hex"));
  const Json framing = body.value("framing", Json());
  const bool tcp = framing.is_string() && framing.get<std::string>() == "tcp";
  // What a reply answers: a reply carries its values but not where they start.
  const maps::AnsweredRequest answered{optional_int(body, "address", 0, 65535),
                                       optional_int(body, "quantity", 1, READ_BITS_MAX)};
  const DecodedFrame decoded = decode_frame(bytes, tcp ? "tcp" : "rtu");
  Json out = decoded.as_json();
  if (auto points = maps::points_of_frame(maps::map_store(), decoded, answered)) out["points"] = std::move(*points);
  send_json(response, out);
}

}  // namespace

void add_tool_routes(httplib::Server& server) {
  server.Post(route("/crc"), crc);
  server.Post(route("/decode"), decode);
}

}  // namespace tolvane::api
