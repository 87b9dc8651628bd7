// What the strikes make of one reply on the wire, and the log line that tells the user why.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "device/device.hpp"
#include "faults/fault_rules.hpp"
#include "faults/rule_text.hpp"
#include "protocol/crc.hpp"
#include "protocol/framing.hpp"
#include "protocol/hex.hpp"

namespace tolvane::faults {

namespace {

using detail::number_text;

const Rule DEFAULT_RULE;

const Rule& parameters_of(const Strike& strike) { return strike.parameters ? *strike.parameters : DEFAULT_RULE; }

// The smallest whole frame of each framing: slave, function code, CRC; or header and function code.
bool framed(Framing framing, ByteView frame) {
  return frame.size() >= (framing == Framing::rtu ? 4U : static_cast<std::size_t>(MBAP_HEADER_SIZE) + 1);
}

// Where a frame's PDU starts, and where it ends (before an RTU frame's CRC).
std::size_t pdu_at(Framing framing) { return framing == Framing::rtu ? 1 : MBAP_HEADER_SIZE; }
std::size_t pdu_end(Framing framing, ByteView frame) {
  return framing == Framing::rtu ? frame.size() - 2 : frame.size();
}
std::size_t unit_at(Framing framing) { return framing == Framing::rtu ? 0 : MBAP_HEADER_SIZE - 1; }

// The functions whose normal reply carries a byte count after the function code: one byte,
// but two for 24 (Read FIFO Queue).
constexpr std::array<int, 10> BYTE_COUNT_FUNCTIONS{1, 2, 3, 4, 12, 17, 20, 21, 23, 24};

// Whether the normal reply to a request with function code `fc` carries a byte count.
bool reply_has_byte_count(int fc) {
  return std::find(BYTE_COUNT_FUNCTIONS.begin(), BYTE_COUNT_FUNCTIONS.end(), fc) != BYTE_COUNT_FUNCTIONS.end();
}

// The byte count a reply PDU carries: its offset in the PDU and its width in bytes. Nothing for
// an exception reply or a function whose reply has none.
std::optional<std::pair<std::size_t, int>> byte_count_field(ByteView pdu) {
  if (pdu.size() < 2 || (pdu[0] & 0x80) || !reply_has_byte_count(pdu[0])) return std::nullopt;
  if (pdu[0] != 24) return std::pair{std::size_t{1}, 1};
  return pdu.size() >= 3 ? std::optional(std::pair{std::size_t{1}, 2}) : std::nullopt;
}

int next_unit(int unit) { return unit < 247 ? unit + 1 : 1; }
int next_function(int fc) { return (fc & 0x7F) % 127 + 1; }

int request_tid(const ShapeContext& context, ByteView reply) {
  const ByteView from = context.request.size() >= 2 ? context.request : reply;
  return be16(from, 0);
}

void set_be16(Bytes& frame, std::size_t at, int value) {
  frame[at] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  frame[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// One change of the frame's bytes that keeps it well formed (an RTU CRC is made anew by the
// caller). False when the fault means nothing on this frame.
bool change_bytes(Bytes& frame, const Strike& strike, const ShapeContext& context) {
  const Rule& rule = parameters_of(strike);
  const Framing framing = context.framing;
  const bool mbap = framing == Framing::mbap;
  switch (strike.fault) {
    case Fault::wrongUnit:
      frame[unit_at(framing)] = static_cast<std::uint8_t>(rule.unit_id.value_or(next_unit(frame[unit_at(framing)])));
      return true;
    case Fault::wrongFunction: {
      std::uint8_t& fc = frame[pdu_at(framing)];
      fc = static_cast<std::uint8_t>((fc & 0x80) | rule.function_code.value_or(next_function(fc)));
      return true;
    }
    case Fault::wrongByteCount: {
      const ByteView pdu = ByteView(frame).subspan(pdu_at(framing), pdu_end(framing, frame) - pdu_at(framing));
      const auto field = byte_count_field(pdu);
      if (!field) return false;
      const std::size_t at = pdu_at(framing) + field->first;
      if (field->second == 1) {
        frame[at] = static_cast<std::uint8_t>((frame[at] + rule.delta) & 0xFF);
      } else {
        set_be16(frame, at, (be16(frame, at) + rule.delta) & 0xFFFF);
      }
      return true;
    }
    case Fault::wrongTid:
      if (mbap) set_be16(frame, 0, (request_tid(context, frame) + (rule.tid_next ? 1 : -1)) & 0xFFFF);
      return mbap;
    case Fault::wrongProtocol:
      if (mbap) set_be16(frame, 2, rule.protocol_id);
      return mbap;
    case Fault::wrongLength:
      if (mbap) set_be16(frame, 4, (be16(frame, 4) + rule.delta) & 0xFFFF);
      return mbap;
    default: return false;
  }
}

// Stage one: the frame's own bytes. On RTU the CRC is made anew after the changes, so that the
// master sees a good frame that is wrong, and inverted last when a badCrc struck.
void change_frame(Bytes& frame, const std::vector<Strike>& strikes, const ShapeContext& context) {
  if (!framed(context.framing, frame)) return;
  bool spoil_crc = false;
  for (const Strike& strike : strikes) {
    if (strike.fault == Fault::badCrc) spoil_crc = true;
    change_bytes(frame, strike, context);
  }
  if (context.framing != Framing::rtu) return;
  const std::uint16_t crc = crc16(ByteView(frame).first(frame.size() - 2)) ^ (spoil_crc ? 0xFFFF : 0);
  frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

// The offsets where a split cuts `size` bytes: those given inside the reply, or half of it.
std::vector<std::size_t> cuts(const Rule& rule, std::size_t size) {
  std::vector<std::size_t> offsets;
  if (rule.at_bytes.empty()) {
    if (size >= 2) offsets.push_back(size / 2);
    return offsets;
  }
  for (const int at : rule.at_bytes) {
    if (at > 0 && static_cast<std::size_t>(at) < size) offsets.push_back(static_cast<std::size_t>(at));
  }
  return offsets;
}

// The reply's bytes with, for each byte that starts a piece, the wait before it.
struct Timed {
  Bytes bytes;
  std::vector<std::optional<double>> starts;  // one per byte
};

// Stage four, the timing, in its fixed order: split, slowChars, twice. A byte that starts a
// piece keeps its wait when a later fault cuts there again.
void time_pieces(Timed& reply, const std::vector<Strike>& strikes, const ShapeContext& context) {
  for (const Fault fault : {Fault::split, Fault::slowChars, Fault::twice}) {
    for (const Strike& strike : strikes) {
      if (strike.fault != fault || reply.bytes.empty()) continue;
      const Rule& rule = parameters_of(strike);
      const double gap = rule.gap_chars * context.char_s;
      if (fault == Fault::split) {
        for (const std::size_t at : cuts(rule, reply.bytes.size())) {
          if (!reply.starts[at]) reply.starts[at] = gap;
        }
      } else if (fault == Fault::slowChars) {
        for (auto& start : reply.starts) {
          if (!start) start = gap;
        }
      } else {
        const Timed again = reply;
        reply.bytes.insert(reply.bytes.end(), again.bytes.begin(), again.bytes.end());
        reply.starts.insert(reply.starts.end(), again.starts.begin(), again.starts.end());
        reply.starts[again.bytes.size()] = rule.gap_ms / 1000;
      }
    }
  }
}

void add_pieces(Delivery& delivery, const Timed& reply) {
  for (std::size_t i = 0; i < reply.bytes.size(); ++i) {
    if (reply.starts[i] || delivery.pieces.empty()) delivery.pieces.push_back({reply.starts[i].value_or(0), {}});
    delivery.pieces.back().bytes.push_back(reply.bytes[i]);
  }
}

bool strikes_with(const std::vector<Strike>& strikes, Fault fault) {
  return std::any_of(strikes.begin(), strikes.end(), [fault](const Strike& s) { return s.fault == fault; });
}

std::string signed_text(int delta) { return (delta > 0 ? "+" : "") + std::to_string(delta); }

std::string bytes_words(const Bytes& bytes) {
  constexpr std::size_t SHOWN = 16;
  if (bytes.size() <= SHOWN) return hexdump(bytes);
  return hexdump(ByteView(bytes).first(SHOWN)) + " \u2026 (" + std::to_string(bytes.size()) + " bytes)";
}

std::string characters(double count) { return number_text(count) + (count == 1 ? " character" : " characters"); }

// The fault in words; with a context, the values a default takes for this request.
std::string words(const Strike& strike, const ShapeContext* context) {
  const Rule& rule = parameters_of(strike);
  const bool known = context && framed(context->framing, context->request);
  switch (strike.fault) {
    case Fault::noReply: return "no reply";
    case Fault::late: return "late reply (" + number_text(std::round(strike.late_ms * 10) / 10) + " ms)";
    case Fault::exception: return "exception " + std::to_string(rule.exception_code);
    case Fault::badCrc: return "bad CRC";
    case Fault::wrongUnit: {
      std::optional<int> unit = rule.unit_id;
      if (!unit && known) unit = next_unit(context->request[unit_at(context->framing)]);
      return unit ? "wrong unit (" + std::to_string(*unit) + ")" : "wrong unit";
    }
    case Fault::wrongFunction: {
      std::optional<int> fc = rule.function_code;
      if (!fc && known) fc = next_function(context->request[pdu_at(context->framing)]);
      return fc ? "wrong function code (" + std::to_string(*fc) + ")" : "wrong function code";
    }
    case Fault::wrongByteCount: return "wrong byte count (" + signed_text(rule.delta) + ")";
    case Fault::truncate:
      return "reply cut after " + std::to_string(rule.after_bytes) + (rule.after_bytes == 1 ? " byte" : " bytes");
    case Fault::trailing: return "trailing bytes (" + bytes_words(rule.bytes) + ")";
    case Fault::leading: return "leading bytes (" + bytes_words(rule.bytes) + ")";
    case Fault::echo: return "echo of the request";
    case Fault::split: {
      std::string at = "in half";
      if (!rule.at_bytes.empty()) {
        at = rule.at_bytes.size() == 1 ? "at byte " : "at bytes ";
        for (std::size_t i = 0; i < rule.at_bytes.size(); ++i)
          at += (i > 0 ? ", " : "") + std::to_string(rule.at_bytes[i]);
      }
      return "reply split " + at + " (gap " + characters(rule.gap_chars) + ")";
    }
    case Fault::slowChars: return "slow characters (gap " + characters(rule.gap_chars) + ")";
    case Fault::twice:
      return rule.gap_ms > 0 ? "reply sent twice (" + number_text(rule.gap_ms) + " ms apart)" : "reply sent twice";
    case Fault::wrongTid: return std::string("wrong transaction id (") + (rule.tid_next ? "next" : "previous") + ")";
    case Fault::wrongProtocol: return "wrong protocol id (" + std::to_string(rule.protocol_id) + ")";
    case Fault::wrongLength: return "wrong length field (" + signed_text(rule.delta) + ")";
    case Fault::closeBefore: return "connection closed before the reply";
    case Fault::closeAfter: return "connection closed after the reply";
    case Fault::reset: return "connection reset";
  }
  return "fault";
}

// Why the fault left the reply as it was here, or "" when it acted.
std::string meant_nothing(const Strike& strike, const ShapeContext& context) {
  const Rule& rule = parameters_of(strike);
  const bool rtu = context.framing == Framing::rtu;
  const ByteView reply = context.reply;
  const bool reply_known = framed(context.framing, reply);
  const std::string only = reply_known ? "the reply is only " + std::to_string(reply.size()) + " bytes: " : "";
  switch (strike.fault) {
    case Fault::badCrc: return rtu ? "" : "no CRC on Modbus TCP: sent as it was";
    case Fault::wrongTid: return rtu ? "no transaction id on RTU: sent as it was" : "";
    case Fault::wrongProtocol: return rtu ? "no protocol id on RTU: sent as it was" : "";
    case Fault::wrongLength: return rtu ? "no length field on RTU: sent as it was" : "";
    case Fault::wrongByteCount: {
      bool has = false;
      if (reply_known) {
        has = byte_count_field(
                  reply.subspan(pdu_at(context.framing), pdu_end(context.framing, reply) - pdu_at(context.framing)))
                  .has_value();
      } else if (framed(context.framing, context.request)) {
        has = reply_has_byte_count(context.request[pdu_at(context.framing)]);
      }
      return has ? "" : "no byte count in this reply: sent as it was";
    }
    case Fault::truncate:
      return reply_known && static_cast<std::size_t>(rule.after_bytes) >= reply.size() ? only + "nothing cut" : "";
    case Fault::split: return reply_known && cuts(rule, reply.size()).empty() ? only + "sent in one piece" : "";
    default: return "";
  }
}

}  // namespace

Bytes exception_frame(const ShapeContext& context, int code) {
  if (!framed(context.framing, context.request)) return {};
  const int fc = request_pdu(context.framing, context.request)[0];
  const Bytes pdu{static_cast<std::uint8_t>(fc | 0x80), static_cast<std::uint8_t>(code)};
  return framed_reply(context.framing, context.request, pdu);
}

Delivery shape(const Delivery& normal, const std::vector<Strike>& strikes, const ShapeContext& context) {
  const double wait = normal.pieces.empty() ? 0 : normal.pieces.front().wait_s;
  Bytes frame = normal.all_bytes();
  if (const Strike* first = pre_device(strikes)) {
    switch (first->fault) {
      case Fault::noReply: return {};
      case Fault::closeBefore: return {{}, Ending::close};
      case Fault::reset: return {{}, Ending::reset};
      default: frame = exception_frame(context, parameters_of(*first).exception_code); break;
    }
  }
  change_frame(frame, strikes, context);

  Timed reply;
  reply.bytes = std::move(frame);
  for (const Strike& strike : strikes) {
    if (reply.bytes.empty()) break;  // nothing to glue to, or to cut
    const Bytes& glue = parameters_of(strike).bytes;
    if (strike.fault == Fault::leading) reply.bytes.insert(reply.bytes.begin(), glue.begin(), glue.end());
    if (strike.fault == Fault::trailing) reply.bytes.insert(reply.bytes.end(), glue.begin(), glue.end());
  }
  for (const Strike& strike : strikes) {
    if (strike.fault != Fault::truncate) continue;
    reply.bytes.resize(std::min(reply.bytes.size(), static_cast<std::size_t>(parameters_of(strike).after_bytes)));
  }
  reply.starts.assign(reply.bytes.size(), std::nullopt);
  time_pieces(reply, strikes, context);

  Delivery delivery;
  delivery.ending = normal.ending;
  // An adapter that hears itself gives the request back whether or not a reply follows; the
  // reply's wait comes before the echo, and the reply at once after it.
  if (strikes_with(strikes, Fault::echo) && !context.request.empty()) {
    delivery.pieces.push_back({wait, Bytes(context.request.begin(), context.request.end())});
    if (!reply.starts.empty()) reply.starts[0] = 0.0;
  } else if (!reply.starts.empty()) {
    reply.starts[0] = wait;
  }
  add_pieces(delivery, reply);
  double late_s = 0;
  for (const Strike& strike : strikes) {
    if (strike.fault == Fault::late) late_s += strike.late_ms / 1000;
  }
  if (!delivery.pieces.empty()) delivery.pieces.front().wait_s += late_s;
  if (strikes_with(strikes, Fault::closeAfter) && delivery.ending == Ending::keep) delivery.ending = Ending::close;
  return delivery;
}

std::string fault_words(const Strike& strike) { return words(strike, nullptr); }

std::string log_text(const Strike& strike, const ShapeContext& context) {
  const std::string nothing = meant_nothing(strike, context);
  return "fault: " + words(strike, &context) + " - " + strike.why + (nothing.empty() ? "" : " (" + nothing + ")");
}

}  // namespace tolvane::faults
