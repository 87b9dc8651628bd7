// /read, /write, /identify and /raw: one-shot work on the line through the session's master.
// Each holds its worker while the transaction runs; a failed transaction is a 200 reply with
// the result saying what went wrong. Each holds the line's turn from the start (hold_line), so
// that a search switching line settings never closes the line under a request.

#include <httplib.h>

#include "api/conventions.hpp"
#include "api/routes.hpp"
#include "protocol/decoder.hpp"
#include "protocol/errors.hpp"
#include "protocol/framing.hpp"
#include "protocol/hex.hpp"
#include "protocol/crc.hpp"
#include "session.hpp"
#include "util/numbers.hpp"

namespace tolvane::api {

namespace {


void read(const httplib::Request& request, httplib::Response& response) {
  const HeldLine line = session().hold_line();
  const auto& master = line.master;
  const Json body = _body(request);
  const auto slave = _int(body, "slave", 1, 247, "Slave ID");
  const auto function = _int(body, "function", 1, 4, "Function");
  const auto address = _int(body, "address", 0, 65535, "Address");
  const auto quantity = _int(body, "quantity", 1, 2000, "Quantity");
  send_json(response, master->execute(read_request(slave, function, address, quantity)).as_dict());
}

// Signed register values (-32768 to -1) travel as their 16-bit two's complement; anything
// beyond either end reaches the builder's range check unchanged.
std::int64_t as_register(std::int64_t value) { return value >= -32768 && value < 0 ? value & 0xFFFF : value; }

Request write_request(std::int64_t slave, std::int64_t function, std::int64_t address,
                      const std::vector<std::int64_t>& values) {
  switch (function) {
    case WRITE_SINGLE_COIL:
      return write_coil(slave, address, values[0] != 0);
    case WRITE_SINGLE_REGISTER:
      return write_register(slave, address, as_register(values[0]));
    case WRITE_MULTIPLE_COILS: {
      std::vector<std::int64_t> bits;
      for (std::int64_t value : values) bits.push_back(value != 0 ? 1 : 0);
      return write_coils(slave, address, bits);
    }
    case WRITE_MULTIPLE_REGISTERS: {
      std::vector<std::int64_t> registers;
      for (std::int64_t value : values) registers.push_back(as_register(value));
      return write_registers(slave, address, registers);
    }
    case MASK_WRITE_REGISTER:
      if (values.size() != 2) throw BadInput("A mask write needs an AND mask and an OR mask.");
      return mask_write(slave, static_cast<int>(address), static_cast<int>(values[0] & 0xFFFF),
                        static_cast<int>(values[1] & 0xFFFF));
    default:
      throw BadInput("Function " + std::to_string(function) + " is not a write.");
  }
}

void write(const httplib::Request& request, httplib::Response& response) {
  const HeldLine line = session().hold_line();
  const auto& master = line.master;
  const Json body = _body(request);
  const auto slave = _int(body, "slave", 0, 255, "Slave ID");
  const auto function = _int(body, "function", 5, 22, "Function");
  const auto address = _int(body, "address", 0, 65535, "Address");
  const std::vector<std::int64_t> values = write_values(body);
  const Request written = write_request(slave, function, address, values);
  const Result result = master->execute(written);
  // Polled blocks that show the written data are read again at once, so the page sees the
  // device's own view of the write rather than waiting for their next turn.
  if (result.ok) session().poller().refresh(slave, function, address, written.quantity.value_or(1));
  send_json(response, result.as_dict());
}

void identify(const httplib::Request& request, httplib::Response& response) {
  const HeldLine line = session().hold_line();
  const auto& master = line.master;
  const Json body = _body(request);
  const auto slave = _int(body, "slave", 1, 247, "Slave ID");
  const Result identification = master->execute(device_identification(slave, 2, 0));
  const Result server_id = master->execute(report_server_id(slave));
  send_json(response, {{"slave", slave},
                       {"deviceId", identification.ok ? identification.data.value("objects", Json::object()) : Json()},
                       {"deviceIdError", identification.ok ? Json() : Json(identification.error)},
                       {"serverId", server_id.ok ? server_id.data : Json()},
                       {"serverIdError", server_id.ok ? Json() : Json(server_id.error)}});
}

// The wait of a raw exchange: `timeoutMs` when given and not empty, else the session's. It
// holds the line for everyone else, so it is bounded like the connection's own time-out.
std::optional<double> raw_wait(const Json& body) {
  if (!flag(body, "timeoutMs")) return std::nullopt;
  const auto ms = decimal_number(body["timeoutMs"]);
  if (!ms) throw BadInput("timeoutMs must be a number.");
  if (!(*ms >= TIMEOUT_MS_MIN && *ms <= TIMEOUT_MS_MAX)) {
    throw BadInput("timeoutMs must be between " + std::to_string(TIMEOUT_MS_MIN) + " and " +
                   std::to_string(TIMEOUT_MS_MAX) + ".");
  }
  return *ms / 1000.0;
}

void raw(const httplib::Request& request, httplib::Response& response) {
  const HeldLine line = session().hold_line();
  const auto& master = line.master;
  const Json body = _body(request);
  const Bytes typed = parse_hex(text(body, "hex"));
  if (typed.size() < 2) throw BadInput("Type at least a slave ID and a function code.");
  if (typed.size() > RTU_FRAME_MAX) throw BadInput("An RTU frame is at most 256 bytes.");
  Bytes frame = typed;
  if (master->framing() == "tcp") {
    if (flag(body, "addHeader", true)) {
      Request unit_and_pdu;
      unit_and_pdu.slave = typed[0];
      unit_and_pdu.pdu.assign(typed.begin() + 1, typed.end());
      frame = tcp_frame(unit_and_pdu, master->next_tid());
    }
  } else if (flag(body, "addCrc", true)) {
    frame = with_crc(typed);
  }
  const Result result = master->send_raw(frame, raw_wait(body));
  Json reply = result.as_dict();
  reply["sent"] = hexdump(frame);
  if (result.ok && !result.rx.empty()) reply["decoded"] = decode_frame(parse_hex(result.rx), master->framing()).as_json();
  send_json(response, reply);
}

}  // namespace

void add_request_routes(httplib::Server& server) {
  server.Post(route("/read"), read);
  server.Post(route("/write"), write);
  server.Post(route("/identify"), identify);
  server.Post(route("/raw"), raw);
}

}  // namespace tolvane::api
