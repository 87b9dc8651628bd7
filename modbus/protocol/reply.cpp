/*
 * Checks a reply PDU against the request that produced it and turns it into values or a JSON
 * detail object. parse_reply rejects empty replies, raises exception replies and mismatched
 * function codes, then dispatches by function to the bit, register, echo, server-ID or device-ID
 * readers, each of which throws FrameError when the length disagrees with what the request
 * implies. summarize_reply gives a one-line label without checking anything.
 */
#include "protocol/reply.hpp"

#include <algorithm>

#include "protocol/errors.hpp"
#include "util/text.hpp"

namespace tolvane {

namespace {

// Text bytes as UTF-8, one character per byte (Latin-1).
std::string latin1_to_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      // Each byte at or above 0x80 becomes two UTF-8 bytes: 0xE9 becomes C3 A9.
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// White space as a Unicode-aware trim sees it within Latin-1; NUL is not among it, so
// padding with zero bytes stays visible.
bool is_trimmed(std::uint8_t b) {
  return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20) || b == 0x85 || b == 0xA0;
}

ByteView trimmed(ByteView value) {
  while (!value.empty() && is_trimmed(value.front())) value = value.subspan(1);
  while (!value.empty() && is_trimmed(value.back())) value = value.first(value.size() - 1);
  return value;
}

std::string device_id_name(int id) {
  for (const auto& row : DEVICE_ID_NAMES) {
    if (row.id == id) return std::string(row.name);
  }
  // Ids without a row are keyed as "Object N".
  return "Object " + std::to_string(id);
}

Json byte_list(ByteView bytes) {
  Json list = Json::array();
  for (std::uint8_t b : bytes) list.push_back(b);
  return list;
}

// Used in error messages, so a reply too short to hold a byte count reports 0.
int byte_or_zero(ByteView pdu, std::size_t at) { return pdu.size() > at ? pdu[at] : 0; }

ParsedReply parse_bits(const Request& request, ByteView pdu) {
  const int count = request.quantity.value_or(0);
  // Bits pack eight per byte, rounded up: 10 coils need 2 bytes, so the PDU must be 4 bytes long.
  const int need = (count + 7) / 8;
  if (pdu.size() < 2 || pdu[1] != need || pdu.size() != static_cast<std::size_t>(2 + need)) {
    throw FrameError("Expected " + std::to_string(need) + " data bytes for " + std::to_string(count) +
                     " bits, got " + std::to_string(byte_or_zero(pdu, 1)) + ".");
  }
  // Only `count` bits are unpacked, so the padding bits in the last byte are dropped.
  return {_bits(pdu.subspan(2), static_cast<std::size_t>(count)), Json::object()};
}

ParsedReply parse_registers(const Request& request, ByteView pdu) {
  int count = request.quantity.value_or(0);
  if (request.function() == READ_WRITE_MULTIPLE_REGISTERS) {
    // For read/write multiple registers the read quantity is the 16-bit field at offset 3 of the
    // request PDU, after the read address.
    count = request.pdu.size() >= 5 ? be16(request.pdu, 3) : 0;
  }
  // Two bytes per register: 3 registers need 6 data bytes and an 8-byte PDU.
  const std::size_t need = 2 * static_cast<std::size_t>(count);
  if (pdu.size() < 2 || pdu[1] != need || pdu.size() != 2 + need) {
    throw FrameError("Expected " + std::to_string(need) + " data bytes for " + std::to_string(count) +
                     " registers, got " + std::to_string(byte_or_zero(pdu, 1)) + ".");
  }
  std::vector<int> values;
  values.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) values.push_back(be16(pdu, 2 + 2 * i));
  return {std::move(values), Json::object()};
}

// Echo replies carry no values, only the flag.
ParsedReply echo() { return {std::nullopt, Json{{"echo", true}}}; }

}  // namespace

std::vector<int> _bits(ByteView data, std::size_t count) {
  std::vector<int> bits(count);
  // Least significant bit first. The caller must supply at least (count + 7) / 8 bytes.
  for (std::size_t i = 0; i < count; ++i) bits[i] = (data[i / 8] >> (i % 8)) & 1;
  return bits;
}

ParsedReply parse_reply(const Request& request, ByteView pdu) {
  if (pdu.empty()) throw FrameError("The reply is empty.");
  const int fc = pdu[0];
  const int want = request.function();
  // Only an exception for the requested function counts; any other high-bit code falls to the
  // mismatch check below.
  if (fc == (want | 0x80)) {
    if (pdu.size() < 2) throw FrameError("The exception reply is cut short.");
    throw ExceptionReply(want, pdu[1]);
  }
  if (fc != want) {
    // The code is masked, so an exception for a different function names that function's base
    // number.
    throw FrameError("The reply is for function " + std::to_string(fc & 127) + ", not " + std::to_string(want) + ".",
                     "Another master may be talking on the same line, or the reply belongs to an earlier "
                     "request that timed out.");
  }
  switch (fc) {
    case READ_COILS:
    case READ_DISCRETE_INPUTS:
      return parse_bits(request, pdu);
    case READ_HOLDING_REGISTERS:
    case READ_INPUT_REGISTERS:
    case READ_WRITE_MULTIPLE_REGISTERS:
      return parse_registers(request, pdu);
    case WRITE_SINGLE_COIL:
    case WRITE_SINGLE_REGISTER:
    case MASK_WRITE_REGISTER:
    case DIAGNOSTICS:
      // The whole reply, function byte included, must equal the request PDU byte for byte.
      if (!std::equal(pdu.begin(), pdu.end(), request.pdu.begin(), request.pdu.end())) {
        throw FrameError("The device answered with different values than were sent.",
                         "It may have clamped or rejected the value without raising an exception.");
      }
      return echo();
    case WRITE_MULTIPLE_COILS:
    case WRITE_MULTIPLE_REGISTERS:
      // Only bytes 1 to 4 (address and quantity) are compared, after checking that both PDUs hold
      // them.
      if (pdu.size() != 5 || request.pdu.size() < 5 ||
          !std::equal(pdu.begin() + 1, pdu.begin() + 5, request.pdu.begin() + 1)) {
        throw FrameError("The confirmation does not match the address and quantity written.");
      }
      return echo();
    case REPORT_SERVER_ID: {
      // The byte count at offset 1 must account for every remaining byte.
      if (pdu.size() < 2 || pdu.size() != static_cast<std::size_t>(2 + pdu[1])) {
        throw FrameError("The server ID reply is the wrong length.");
      }
      const ByteView data = pdu.subspan(2);
      std::string text;
      for (std::uint8_t b : data) {
        // Only printable ASCII is kept for the text; the raw bytes go alongside.
        if (b >= 32 && b <= 126) text.push_back(static_cast<char>(b));
      }
      return {std::nullopt, Json{{"bytes", byte_list(data)}, {"text", text}}};
    }
    case ENCAPSULATED_INTERFACE:
      return {std::nullopt, Json{{"objects", parse_device_id(pdu)}}};
    default:
      // Replies to other functions are returned as the bytes after the function code, unparsed.
      return {std::nullopt, Json{{"bytes", byte_list(pdu.subspan(1))}}};
  }
}

Json parse_device_id(ByteView pdu) {
  // Seven bytes reach the object count at offset 6.
  if (pdu.size() < 7 || pdu[1] != MEI_READ_DEVICE_ID) throw FrameError("Not a device identification reply.");
  // Bytes 2 to 5 (read code, conformity, more follows, next object) are not followed up:
  // the objects of this one reply are what the user gets.
  const int count = pdu[6];
  Json objects = Json::object();
  std::size_t at = 7;
  for (int i = 0; i < count; ++i) {
    // Each object needs at least its id and length bytes.
    if (pdu.size() - at < 2) throw FrameError("The device identification reply is cut short.");
    const int id = pdu[at];
    const std::size_t length = pdu[at + 1];
    // A value claiming more bytes than remain is cut to what is there.
    const ByteView value = pdu.subspan(at + 2, std::min(length, pdu.size() - at - 2));
    // A repeated object id overwrites the earlier value under the same key.
    objects[device_id_name(id)] = latin1_to_utf8(trimmed(value));
    at += 2 + length;
    // Clamping keeps pdu.size() - at from wrapping; if objects remain, the next pass then throws
    // "cut short".
    if (at > pdu.size()) at = pdu.size();
  }
  return objects;
}

// Never throws; short or odd replies still get a label.
std::string summarize_reply(const Request* request, ByteView pdu) {
  if (pdu.empty()) return "Empty reply";
  const int fc = pdu[0];
  if (fc & 0x80) {
    const int code = byte_or_zero(pdu, 1);
    const ExceptionText* row = find_exception(code);
    return "Exception " + zero_padded(code, 2) + ": " + (row ? std::string(row->name) : "Unknown");
  }
  if ((fc == READ_COILS || fc == READ_DISCRETE_INPUTS) && pdu.size() >= 2) {
    // The request's quantity is used only when it is for the same function; otherwise the byte
    // count times 8 is shown, so 2 bytes give 16.
    const int count = request && request->function() == fc && request->quantity ? *request->quantity : pdu[1] * 8;
    return counted(count, fc == READ_COILS ? "coil" : "input");
  }
  if ((fc == READ_HOLDING_REGISTERS || fc == READ_INPUT_REGISTERS || fc == READ_WRITE_MULTIPLE_REGISTERS) &&
      pdu.size() >= 2) {
    // Two bytes per register: a byte count of 6 gives 3 registers.
    return counted(pdu[1] / 2, "register");
  }
  switch (fc) {
    case WRITE_SINGLE_COIL:
    case WRITE_SINGLE_REGISTER:
    case WRITE_MULTIPLE_COILS:
    case WRITE_MULTIPLE_REGISTERS:
    case MASK_WRITE_REGISTER:
      return "Write confirmed";
    case DIAGNOSTICS:
      return "Echo";
    default: {
      const auto name = function_name(fc);
      // Falls back to the bare function number when the code has no name.
      return name ? std::string(*name) : "Function " + std::to_string(fc);
    }
  }
}

}  // namespace tolvane
