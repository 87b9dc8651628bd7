/*
 * Decodes one RTU or Modbus TCP frame into labelled text fields and notes for display.
 * decode_frame builds a Decoder that is used once and runs the header reader for the chosen
 * framing. When that reader yields a PDU, pdu() dispatches on the function code to the read,
 * single-write, multiple-write or exception formatter. The header reader must run first, because
 * it records the unit byte that pdu() stores in the result. Every step appends to one
 * DecodedFrame, which take() moves out at the end.
 */
#include "protocol/decoder.hpp"

#include "protocol/crc.hpp"
#include "protocol/errors.hpp"
#include "protocol/hex.hpp"
#include "protocol/request.hpp"
#include "util/text.hpp"

namespace tolvane {

namespace {

// Display caps: a long read reply shows its first 64 registers or 128 bits, then MORE.
constexpr std::size_t REGISTERS_SHOWN = 64;
constexpr std::size_t BITS_SHOWN = 128;
constexpr std::string_view MORE = " \u2026";

std::string address_text(int address) {
  return std::to_string(address) + " (0x" + hex_digits(address, 4) + ")";
}

// Bits are taken least significant first within each byte: byte 0x05 with count 3 gives "101".
std::string bit_text(ByteView bytes, std::size_t count) {
  std::string text;
  text.reserve(count);
  for (std::size_t i = 0; i < count; ++i) text.push_back(((bytes[i / 8] >> (i % 8)) & 1) ? '1' : '0');
  return text;
}

// Whole big-endian registers among `bytes`, in decimal, at most `shown` of them.
std::string register_text(ByteView bytes, std::size_t shown) {
  // A trailing odd byte is ignored: 5 bytes give 2 registers.
  const std::size_t count = bytes.size() / 2;
  std::string text;
  for (std::size_t i = 0; i < count && i < shown; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(be16(bytes, 2 * i));
  }
  if (count > shown) text += MORE;
  return text;
}

class Decoder {
 public:
  // Moves the result out, so a Decoder yields one frame.
  DecodedFrame take() { return std::move(out_); }

  // Returns the PDU, or nothing when the frame is too short for its framing.
  std::optional<ByteView> tcp_header(ByteView frame) {
    if (frame.size() < 8) {
      out_.notes.emplace_back("A Modbus TCP frame is at least 8 bytes.");
      return std::nullopt;
    }
    const int protocol = be16(frame, 2);
    const int length = be16(frame, 4);
    // The MBAP length counts everything after the first 6 bytes (unit byte and PDU), so a 12-byte
    // frame should say 6.
    const auto actual = static_cast<int>(frame.size()) - 6;
    field("Transaction", std::to_string(be16(frame, 0)));
    field("Protocol", std::to_string(protocol) + (protocol != 0 ? " (should be 0)" : ""));
    field("Length", std::to_string(length) + (length != actual ? " (frame has " + std::to_string(actual) + ")" : ""));
    field("Unit ID", std::to_string(frame[6]));
    // Kept for pdu(), which runs after the header.
    unit_ = frame[6];
    // At least 1 byte, because the frame has 8 or more, so pdu() can read a function code.
    return frame.subspan(7);
  }

  std::optional<ByteView> rtu_header(ByteView frame) {
    if (frame.size() < 4) {
      out_.notes.emplace_back("An RTU frame is at least 4 bytes: slave, function and a 2-byte CRC.");
      return std::nullopt;
    }
    field("Slave ID", std::to_string(frame[0]) + (frame[0] == 0 ? " (broadcast)" : ""));
    unit_ = frame[0];
    // The last two bytes are the received CRC, and `body` is everything before them.
    const std::size_t body = frame.size() - 2;
    const std::string received = hexdump(frame.subspan(body));
    if (crc_ok(frame)) {
      field("CRC", received + " (correct)");
    } else {
      // Recomputing over the body and taking the two appended bytes gives the CRC the frame should
      // have ended with.
      const Bytes expected = with_crc(frame.first(body));
      field("CRC", received + " (wrong - should be " + hexdump(ByteView(expected).subspan(body)) + ")");
      out_.notes.emplace_back("The CRC does not match. If this is the whole frame, it was corrupted on the line.");
    }
    // Drops the slave byte and the CRC. With at least 4 bytes this leaves 1 or more bytes for the
    // function code.
    return frame.subspan(1, body - 1);
  }

  void pdu(ByteView pdu) {
    const int fc = pdu[0];
    const ByteView data = pdu.subspan(1);
    // Recorded before the exception check, so exception replies carry their PDU too.
    out_.pdu = FramePdu{unit_, fc, Bytes(data.begin(), data.end())};
    if (fc & 0x80) return exception_reply(fc, data);

    const auto name = function_name(fc);
    field("Function", zero_padded(fc, 2) + " " + std::string(name ? *name : "Unknown function"));
    // Set before dispatch; read, write and exception handlers overwrite it when they recognise the
    // shape.
    out_.kind = "unknown";
    switch (fc) {
      case READ_COILS:
      case READ_DISCRETE_INPUTS:
      case READ_HOLDING_REGISTERS:
      case READ_INPUT_REGISTERS:
        return read(fc, data);
      case WRITE_SINGLE_COIL:
      case WRITE_SINGLE_REGISTER:
        // A write of the wrong length falls through and is shown as raw Data.
        if (data.size() == 4) return single_write(fc, data);
        break;
      case WRITE_MULTIPLE_COILS:
      case WRITE_MULTIPLE_REGISTERS:
        if (data.size() >= 4) return multiple_write(fc, data);
        break;
      default:
        break;
    }
    // Reached only for functions without a formatter or for writes of the wrong length.
    if (!data.empty()) field("Data", hexdump(data));
  }

 private:
  void field(std::string label, std::string value) { out_.fields.emplace_back(std::move(label), std::move(value)); }

  void exception_reply(int fc, ByteView data) {
    // A reply with no code byte is shown as code 0.
    const int code = data.empty() ? 0 : data[0];
    const ExceptionText* row = find_exception(code);
    // Masking bit 7 recovers the function the exception answers: 0x83 names function 03.
    const auto name = function_name(fc & 127);
    std::string function = hex_digits(fc, 2) + " = exception reply to " + zero_padded(fc & 127, 2);
    if (name) function += " " + std::string(*name);
    field("Function", function);
    field("Exception", zero_padded(code, 2) + " " + std::string(row ? row->name : "Unknown"));
    if (row && !row->hint.empty()) out_.notes.emplace_back(row->hint);
    out_.kind = "reply";
  }

  void read(int fc, ByteView data) {
    // Checked first, so four data bytes are always read as address and quantity.
    if (data.size() == 4) {
      out_.kind = "request";
      field("Address", address_text(be16(data, 0)));
      field("Quantity", std::to_string(be16(data, 2)));
    } else if (!data.empty() && data[0] == data.size() - 1) {
      out_.kind = "reply";
      const ByteView values = data.subspan(1);
      field("Byte count", std::to_string(data[0]));
      if (fc == READ_HOLDING_REGISTERS || fc == READ_INPUT_REGISTERS) {
        field("Registers", register_text(values, REGISTERS_SHOWN));
      } else {
        // A reply does not say how many bits were asked for, so every bit of every byte is shown,
        // padding included.
        const std::size_t count = values.size() * 8;
        field("Bits", bit_text(values, std::min(count, BITS_SHOWN)) + (count > BITS_SHOWN ? std::string(MORE) : ""));
      }
    }
  }

  void single_write(int fc, ByteView data) {
    out_.kind = "request or reply";  // a single write and its echo look the same
    field("Address", address_text(be16(data, 0)));
    const int value = be16(data, 2);
    if (fc == WRITE_SINGLE_REGISTER) {
      field("Value", std::to_string(value) + " (0x" + hex_digits(value, 4) + ")");
    } else if (value == 0xFF00) {
      field("Value", "ON (FF00)");
    } else if (value == 0x0000) {
      field("Value", "OFF (0000)");
    } else {
      field("Value", hex_digits(value, 4) + " (not valid - must be FF00 or 0000)");
    }
  }

  void multiple_write(int fc, ByteView data) {
    const int quantity = be16(data, 2);
    field("Address", address_text(be16(data, 0)));
    field("Quantity", std::to_string(quantity));
    // A reply to a multiple write is just address and quantity, while a request adds a byte count
    // and values.
    if (data.size() == 4) {
      out_.kind = "reply";
      return;
    }
    out_.kind = "request";
    const int byte_count = data[4];
    const ByteView payload = data.subspan(5);
    std::string count_text = std::to_string(byte_count);
    // A mismatch between the declared count and the bytes present is noted, not rejected.
    if (static_cast<std::size_t>(byte_count) != payload.size()) {
      count_text += " (but " + std::to_string(payload.size()) + " follow)";
    }
    field("Byte count", count_text);
    if (fc == WRITE_MULTIPLE_REGISTERS) {
      // Every register present is shown, because the cap equals the byte count.
      field("Values", register_text(payload, payload.size()));
    } else {
      // Coil bits stop at the quantity or at the bits actually present, whichever is fewer.
      field("Bits", bit_text(payload, std::min(static_cast<std::size_t>(quantity), payload.size() * 8)));
    }
  }

  DecodedFrame out_;
  // Unit byte from the header; 0 until a header reader sets it.
  int unit_ = 0;
};

}  // namespace

Json DecodedFrame::as_json() const {
  Json fields_json = Json::array();
  // Each field becomes a two-element array so the label order survives in JSON.
  for (const auto& [label, value] : fields) fields_json.push_back(Json::array({label, value}));
  Json out = {{"fields", std::move(fields_json)}, {"notes", notes}};
  if (kind) out["kind"] = *kind;
  return out;
}

DecodedFrame decode_frame(ByteView frame, std::string_view framing) {
  Decoder decoder;
  // Only the exact string "tcp" picks MBAP framing.
  const std::optional<ByteView> pdu = framing == "tcp" ? decoder.tcp_header(frame) : decoder.rtu_header(frame);
  // A frame too short for its framing gets only the header note, with no kind and no pdu.
  if (pdu) decoder.pdu(*pdu);
  return decoder.take();
}

}  // namespace tolvane
