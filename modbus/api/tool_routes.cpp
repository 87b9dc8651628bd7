#include <httplib.h>

#include "api/conventions.hpp"
#include "api/routes.hpp"
#include "protocol/crc.hpp"
#include "protocol/decoder.hpp"
#include "protocol/hex.hpp"

namespace tolvane::api {

namespace {

void crc(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const Bytes bytes = parse_hex(text(body, "hex"));
  const std::uint16_t value = crc16(bytes);
  send_json(response, {{"crc", value}, {"lo", value & 0xFF}, {"hi", value >> 8}, {"frame", hexdump(with_crc(bytes))}});
}

void decode(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const Bytes bytes = parse_hex(text(body, "hex"));
  const Json framing = body.value("framing", Json());
  const bool tcp = framing.is_string() && framing.get<std::string>() == "tcp";
  send_json(response, decode_frame(bytes, tcp ? "tcp" : "rtu").as_json());
}

}  // namespace

void add_tool_routes(httplib::Server& server) {
  server.Post(route("/crc"), crc);
  server.Post(route("/decode"), decode);
}

}  // namespace tolvane::api
