#include "targets.hpp"

#include <cstdlib>
#include <string_view>

#include "protocol/decoder.hpp"
#include "protocol/errors.hpp"
#include "protocol/hex.hpp"
#include "protocol/reply.hpp"
#include "util/json.hpp"

namespace tolvane::fuzz {

void parse_hex_target(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Bytes bytes;
  try {
    bytes = parse_hex(text);
  } catch (const BadInput&) {
    return;
  }
  if (parse_hex(hexdump(bytes)) != bytes) std::abort();
}

void decode_frame_target(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const ByteView frame(data + 1, size - 1);
  const DecodedFrame decoded = decode_frame(frame, (data[0] & 1) ? "tcp" : "rtu");
  // Every text must be valid UTF-8 JSON: the HTTP layer serialises it as it is.
  (void)decoded.as_json().dump();
}

void parse_reply_target(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t request_size = std::min<std::size_t>(data[0] % 16, size - 1);
  if (request_size < 2) return;
  const Request request = raw_request(ByteView(data + 1, request_size));
  const ByteView pdu(data + 1 + request_size, size - 1 - request_size);
  (void)request.describe();
  (void)summarize_reply(&request, pdu);
  (void)summarize_reply(nullptr, pdu);
  try {
    const ParsedReply reply = parse_reply(request, pdu);
    (void)reply.data.dump();
  } catch (const ModbusError&) {
  }
  try {
    (void)parse_device_id(pdu).dump();
  } catch (const FrameError&) {
  }
}

}  // namespace tolvane::fuzz
