/*
 * Builds Modbus request PDUs from numbers a user typed, checking the slave ID, address range,
 * quantity and register values before anything is packed. Each builder starts from addressed(),
 * which sets the slave and the function byte, then appends big-endian 16-bit fields and fills the
 * descriptive address, quantity and values that describe() and the reply parser read. raw_request
 * goes the other way, reading those fields back out of a typed frame so that it can be described
 * too.
 */
#include "protocol/request.hpp"

#include "protocol/errors.hpp"
#include "util/text.hpp"

namespace tolvane {

// A linear scan of the constant table; the returned view points into that table, so it stays valid
// for the whole program.
std::optional<std::string_view> function_name(int code) noexcept {
  for (const auto& row : FUNCTION_NAMES) {
    if (row.code == code) return row.name;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view REGISTER_RANGE_MESSAGE =
    "A register holds 0 to 65535 (or -32768 to 32767 signed).";

// Only functions whose request carries a quantity have a unit here. mask_write and the single
// writes set quantity to 1, but get no unit, so describe() leaves their quantity out.
std::optional<std::string_view> quantity_unit(int function) {
  switch (function) {
    case READ_COILS:
    case WRITE_MULTIPLE_COILS: return "coil";
    case READ_DISCRETE_INPUTS: return "input";
    case READ_HOLDING_REGISTERS:
    case READ_INPUT_REGISTERS:
    case WRITE_MULTIPLE_REGISTERS: return "register";
    default: return std::nullopt;
  }
}

// Address and quantity are bounded before they are added, so the sum cannot overflow. Example:
// address 65500 with quantity 100 gives 65600 and is refused, while address 65535 with quantity 1
// gives exactly 65536 and passes.
void check_range(std::int64_t address, std::int64_t quantity, int limit, std::string_view what) {
  if (address < 0 || address > 65535) throw BadInput("The address must be between 0 and 65535.");
  if (quantity < 1 || quantity > limit) {
    throw BadInput(std::string(what) + " must be between 1 and " + std::to_string(limit) + " in one request.");
  }
  if (address + quantity > 65536) throw BadInput("The range runs past address 65535.");
}

// The broadcast refusal comes first, so a read to slave 0 gets the message about broadcasting
// rather than the range message. Slave 255 passes for reads and writes alike, while 248 to 254 are
// always refused.
void check_slave(std::int64_t slave, bool broadcast_ok) {
  if (slave == 0 && !broadcast_ok) {
    throw BadInput("Reads cannot be broadcast - pick a slave ID from 1 to 247.");
  }
  if (slave == 255) return;  // the "any unit" address many gateways and TCP devices expect
  const std::int64_t lowest = broadcast_ok ? 0 : 1;
  if (slave < lowest || slave > 247) {
    throw BadInput(std::string("The slave ID must be between 1 and 247") +
                   (broadcast_ok ? " (0 broadcasts to every device)." : "."));
  }
}

// Only the unsigned form passes: 65535 is accepted, but -1 is refused here.
void check_register_value(std::int64_t value) {
  if (value < 0 || value > 65535) throw BadInput(std::string(REGISTER_RANGE_MESSAGE));
}

// The slave has already been checked by the caller, so the narrowing cast cannot lose information.
Request addressed(std::int64_t slave, int function) {
  Request request;
  request.slave = static_cast<int>(slave);
  request.pdu.push_back(static_cast<std::uint8_t>(function));
  return request;
}

}  // namespace

std::string Request::describe() const {
  const int fc = function();
  const auto name = function_name(fc);
  std::string text = name ? std::string(*name) : "Function " + std::to_string(fc);
  // Parts are joined with a middle dot between spaces, as in "Write Single Register · address 10
  // (0x000A) · = 5".
  constexpr std::string_view SEPARATOR = " \u00b7 ";
  if (address) {
    text += std::string(SEPARATOR) + "address " + std::to_string(*address) + " (0x" + hex_digits(*address, 4) + ")";
  }
  if (quantity) {
    if (const auto unit = quantity_unit(fc)) text += std::string(SEPARATOR) + counted(*quantity, std::string(*unit));
  }
  if (values && !values->empty()) {
    if (fc == WRITE_SINGLE_COIL) text += std::string(SEPARATOR) + ((*values)[0] != 0 ? "ON" : "OFF");
    if (fc == WRITE_SINGLE_REGISTER) text += std::string(SEPARATOR) + "= " + std::to_string((*values)[0]);
  }
  return text;
}

Request read_request(std::int64_t slave, std::int64_t function, std::int64_t address, std::int64_t quantity) {
  // Function codes 1 to 4 are exactly the four reads; the two bit reads share the larger 2000
  // limit.
  if (function < READ_COILS || function > READ_INPUT_REGISTERS) {
    throw BadInput("Function " + std::to_string(function) + " is not a read.");
  }
  check_slave(slave, false);
  const bool bits = function == READ_COILS || function == READ_DISCRETE_INPUTS;
  check_range(address, quantity, bits ? READ_BITS_MAX : READ_REGISTERS_MAX, "The quantity");
  Request request = addressed(slave, static_cast<int>(function));
  put_be16(request.pdu, static_cast<int>(address));
  put_be16(request.pdu, static_cast<int>(quantity));
  request.address = static_cast<int>(address);
  request.quantity = static_cast<int>(quantity);
  return request;
}

Request write_coil(std::int64_t slave, std::int64_t address, bool on) {
  check_slave(slave, true);
  // With quantity and limit both 1, only the address can fail this check.
  check_range(address, 1, 1, "The quantity");
  Request request = addressed(slave, WRITE_SINGLE_COIL);
  put_be16(request.pdu, static_cast<int>(address));
  // The wire encodes ON as 0xFF00 and OFF as 0x0000.
  put_be16(request.pdu, on ? 0xFF00 : 0x0000);
  request.address = static_cast<int>(address);
  request.quantity = 1;
  request.values = std::vector<int>{on ? 1 : 0};
  return request;
}

Request write_register(std::int64_t slave, std::int64_t address, std::int64_t value) {
  check_slave(slave, true);
  check_range(address, 1, 1, "The quantity");
  check_register_value(value);
  Request request = addressed(slave, WRITE_SINGLE_REGISTER);
  put_be16(request.pdu, static_cast<int>(address));
  put_be16(request.pdu, static_cast<int>(value));
  request.address = static_cast<int>(address);
  request.quantity = 1;
  request.values = std::vector<int>{static_cast<int>(value)};
  return request;
}

Request write_coils(std::int64_t slave, std::int64_t address, const std::vector<std::int64_t>& bits) {
  check_slave(slave, true);
  const auto count = static_cast<std::int64_t>(bits.size());
  check_range(address, count, WRITE_BITS_MAX, "The number of coils");
  Request request = addressed(slave, WRITE_MULTIPLE_COILS);
  put_be16(request.pdu, static_cast<int>(address));
  put_be16(request.pdu, static_cast<int>(count));
  // The byte count is rounded up. For example, 10 coils need 2 bytes, and coil 9 lands in byte 1
  // at bit 1. The most a request can need is 1968 coils, which is 246 bytes and fits the count
  // byte.
  const std::size_t byte_count = (bits.size() + 7) / 8;
  request.pdu.push_back(static_cast<std::uint8_t>(byte_count));
  const std::size_t packed_at = request.pdu.size();
  // The bytes are zero-filled first because the loop only ORs the set bits into them.
  request.pdu.resize(packed_at + byte_count, 0);
  std::vector<int> as_bits;
  as_bits.reserve(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const int bit = bits[i] != 0 ? 1 : 0;
    // Coils go least significant bit first, as the standard packs them.
    request.pdu[packed_at + i / 8] |= static_cast<std::uint8_t>(bit << (i % 8));
    as_bits.push_back(bit);
  }
  request.address = static_cast<int>(address);
  request.quantity = static_cast<int>(count);
  request.values = std::move(as_bits);
  return request;
}

Request write_registers(std::int64_t slave, std::int64_t address, const std::vector<std::int64_t>& values) {
  check_slave(slave, true);
  const auto count = static_cast<std::int64_t>(values.size());
  check_range(address, count, WRITE_REGISTERS_MAX, "The number of registers");
  for (std::int64_t value : values) check_register_value(value);
  Request request = addressed(slave, WRITE_MULTIPLE_REGISTERS);
  put_be16(request.pdu, static_cast<int>(address));
  put_be16(request.pdu, static_cast<int>(count));
  // Since count is at most 123, 2 * count is at most 246 and fits in one byte.
  request.pdu.push_back(static_cast<std::uint8_t>(2 * count));
  std::vector<int> copy;
  copy.reserve(values.size());
  for (std::int64_t value : values) {
    put_be16(request.pdu, static_cast<int>(value));
    copy.push_back(static_cast<int>(value));
  }
  request.address = static_cast<int>(address);
  request.quantity = static_cast<int>(count);
  request.values = std::move(copy);
  return request;
}

Request mask_write(std::int64_t slave, int address, int and_mask, int or_mask) {
  check_slave(slave, true);
  // No range check is done here, and the wire format has no quantity field; quantity 1 only
  // describes the request.
  Request request = addressed(slave, MASK_WRITE_REGISTER);
  put_be16(request.pdu, address);
  put_be16(request.pdu, and_mask);
  put_be16(request.pdu, or_mask);
  request.address = address;
  request.quantity = 1;
  return request;
}

Request report_server_id(std::int64_t slave) {
  check_slave(slave, false);
  return addressed(slave, REPORT_SERVER_ID);
}

Request device_identification(std::int64_t slave, int category, int object_id) {
  check_slave(slave, false);
  Request request = addressed(slave, ENCAPSULATED_INTERFACE);
  request.pdu.push_back(MEI_READ_DEVICE_ID);
  request.pdu.push_back(static_cast<std::uint8_t>(category));
  request.pdu.push_back(static_cast<std::uint8_t>(object_id));
  return request;
}

Request echo_test(std::int64_t slave, int data) {
  check_slave(slave, false);
  Request request = addressed(slave, DIAGNOSTICS);
  put_be16(request.pdu, 0x0000);  // sub-function 0: return query data
  // Diagnostics sub-function 0 echoes these two bytes back, so the reply can be compared with
  // them.
  put_be16(request.pdu, data);
  return request;
}

Request raw_request(ByteView frame) {
  if (frame.size() < 2) throw BadInput("A frame needs at least a slave ID and a function code.");
  Request request;
  // The slave byte is taken as it stands, without check_slave, so 248 to 254 can be sent from a
  // raw frame.
  request.slave = frame[0];
  request.pdu.assign(frame.begin() + 1, frame.end());
  const int fc = request.function();
  // Only functions 1 to 6, 15 and 16 have a 16-bit address at PDU offsets 1 and 2 and a second
  // 16-bit field at offsets 3 and 4.
  const bool addressed_function = (fc >= READ_COILS && fc <= WRITE_SINGLE_REGISTER) ||
                                  fc == WRITE_MULTIPLE_COILS || fc == WRITE_MULTIPLE_REGISTERS;
  // Five bytes are the function code plus two 16-bit fields; a shorter frame is kept but left
  // undescribed.
  if (addressed_function && request.pdu.size() >= 5) {
    request.address = be16(request.pdu, 1);
    const int second = be16(request.pdu, 3);
    if (fc == WRITE_SINGLE_COIL) {
      // Any value other than 0xFF00 reads as OFF here, even though it is not a valid coil value on
      // the wire.
      request.values = std::vector<int>{second == 0xFF00 ? 1 : 0};
    } else if (fc == WRITE_SINGLE_REGISTER) {
      request.values = std::vector<int>{second};
    } else {
      request.quantity = second;
    }
  }
  return request;
}

}  // namespace tolvane
