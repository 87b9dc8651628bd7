/*
 * Implements the simulated Modbus slave's request handling and the bus that routes requests to it.
 * Device::handle holds the device lock, refreshes live values through update, then dispatches on
 * the function code to one private handler per function; any Refuse or TooShort thrown below is
 * turned into a two-byte exception reply. Bus indexes its devices by unit, applies broadcast
 * writes to every device in list order, and wraps reply PDUs either in RTU form (slave byte plus
 * CRC) or in an MBAP header. respond adds the gateway exception for absent units on Modbus TCP and
 * attaches the reply delay.
 */
#include "device/device.hpp"

#include <algorithm>
#include <random>

#include "device/packing.hpp"
#include "protocol/crc.hpp"
#include "protocol/framing.hpp"
#include "protocol/request.hpp"

namespace tolvane {

namespace {

// Modbus exception codes, sent as the second byte of an exception reply.
constexpr int ILLEGAL_FUNCTION = 1;
constexpr int ILLEGAL_DATA_ADDRESS = 2;
constexpr int ILLEGAL_DATA_VALUE = 3;

// The request is shorter than the fields its function needs.
struct TooShort {};

// The TooShort thrown here is answered by handle with exception 3, the same as a bad value.
void need(ByteView pdu, std::size_t length) {
  if (pdu.size() < length) throw TooShort{};
}

template <typename Table>
void check_span(const Table& table, int address, int quantity) {
  // Both sides are widened to size_t, so address plus quantity, each at most 65535 from be16,
  // cannot overflow. Example: on a 20-entry table, address 17 with quantity 3 reaches 20 and
  // passes, while address 18 with quantity 3 reaches 21 and is refused with exception 2.
  if (static_cast<std::size_t>(address) + static_cast<std::size_t>(quantity) > table.size()) {
    throw Refuse{ILLEGAL_DATA_ADDRESS};
  }
}

// Every caller has already run need(pdu, length), so the copied range is inside the PDU.
Bytes echo_of(ByteView pdu, std::size_t length) { return Bytes(pdu.begin(), pdu.begin() + static_cast<std::ptrdiff_t>(length)); }

}  // namespace

double uniform(double low, double high) {
  // Each thread gets its own generator, seeded once on first use, so concurrent devices never
  // share generator state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(low, high)(generator);
}

// Identity object 4 reads the member `name`, which is declared before `identity` and so is already
// moved in. Object 5 repeats the product string. All tables start zeroed.
Device::Device(int unit_, std::string name_, DeviceOptions options)
    : unit(unit_),
      name(std::move(name_)),
      coils(options.coils, 0),
      discrete(options.discrete, 0),
      holding(options.holding, 0),
      inputs(options.inputs, 0),
      read_only(std::move(options.read_only)),
      identity{{0, options.vendor}, {1, options.product}, {2, options.revision}, {4, name}, {5, options.product}},
      clock_(std::move(options.clock)) {}

// The lock is held across update, dispatch and after_write, so a request sees one consistent
// snapshot. update runs before dispatch, so reads return values as of this request.
Bytes Device::handle(ByteView pdu) {
  std::lock_guard guard(lock);
  update(clock_());
  // The code is read before dispatch so that every exception reply carries it with the high bit
  // set. An empty PDU gives code 0, so the reply becomes {0x80, 3}.
  const std::uint8_t fc = pdu.empty() ? 0 : pdu[0];
  try {
    return _handle(pdu);
  } catch (const Refuse& refusal) {
    // Example: function 0x03 refused with 2 becomes {0x83, 0x02}.
    return {static_cast<std::uint8_t>(fc | 0x80), static_cast<std::uint8_t>(refusal.code)};
  } catch (const TooShort&) {
    return {static_cast<std::uint8_t>(fc | 0x80), ILLEGAL_DATA_VALUE};
  }
}

Bytes Device::_handle(ByteView pdu) {
  need(pdu, 1);
  switch (pdu[0]) {
    case READ_COILS:
    case READ_DISCRETE_INPUTS: return read_bits(pdu);
    case READ_HOLDING_REGISTERS:
    case READ_INPUT_REGISTERS: return read_registers(pdu);
    case WRITE_SINGLE_COIL: return write_coil(pdu);
    case WRITE_SINGLE_REGISTER: return write_register(pdu);
    case WRITE_MULTIPLE_COILS: return write_coils(pdu);
    case WRITE_MULTIPLE_REGISTERS: return write_registers(pdu);
    case MASK_WRITE_REGISTER: return mask_write(pdu);
    case READ_WRITE_MULTIPLE_REGISTERS: return read_write_registers(pdu);
    case DIAGNOSTICS: return diagnostics(pdu);
    case REPORT_SERVER_ID: return report_server_id(pdu);
    case ENCAPSULATED_INTERFACE: return device_identification(pdu);
    default: throw Refuse{ILLEGAL_FUNCTION};
  }
}

Bytes Device::read_bits(ByteView pdu) {
  need(pdu, 5);
  const int address = be16(pdu, 1);
  const int quantity = be16(pdu, 3);
  // The quantity is tested before the span, so an out-of-range quantity at a bad address reports
  // 3, not 2.
  if (quantity < 1 || quantity > READ_BITS_MAX) throw Refuse{ILLEGAL_DATA_VALUE};
  const auto& table = pdu[0] == READ_COILS ? coils : discrete;
  check_span(table, address, quantity);
  // Bits are packed least significant first, bit i into byte i/8 at bit i%8. Example: 10 coils
  // need 2 bytes, and the coil at address+9 lands in bit 1 of the second data byte. Unused high
  // bits stay 0 from the resize.
  const std::size_t count = (static_cast<std::size_t>(quantity) + 7) / 8;
  Bytes reply{pdu[0], static_cast<std::uint8_t>(count)};
  reply.resize(2 + count, 0);
  for (int i = 0; i < quantity; ++i) {
    if (table[static_cast<std::size_t>(address + i)]) reply[2 + static_cast<std::size_t>(i) / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
  }
  return reply;
}

Bytes Device::read_registers(ByteView pdu) {
  need(pdu, 5);
  const int address = be16(pdu, 1);
  const int quantity = be16(pdu, 3);
  if (quantity < 1 || quantity > READ_REGISTERS_MAX) throw Refuse{ILLEGAL_DATA_VALUE};
  const auto& table = pdu[0] == READ_HOLDING_REGISTERS ? holding : inputs;
  check_span(table, address, quantity);
  Bytes reply{pdu[0], static_cast<std::uint8_t>(2 * quantity)};
  // Each register is appended high byte first after the byte count of 2 × quantity.
  for (int i = 0; i < quantity; ++i) put_be16(reply, table[static_cast<std::size_t>(address + i)]);
  return reply;
}

Bytes Device::write_coil(ByteView pdu) {
  need(pdu, 5);
  const int address = be16(pdu, 1);
  const int value = be16(pdu, 3);
  // Only 0xFF00 (on) and 0x0000 (off) are accepted, and this is checked before the address, so a
  // bad value at a bad address reports 3.
  if (value != 0x0000 && value != 0xFF00) throw Refuse{ILLEGAL_DATA_VALUE};
  check_span(coils, address, 1);
  coils[static_cast<std::size_t>(address)] = value == 0xFF00 ? 1 : 0;
  after_write();
  return echo_of(pdu, 5);
}

Bytes Device::write_register(ByteView pdu) {
  need(pdu, 5);
  const int address = be16(pdu, 1);
  check_span(holding, address, 1);
  // The span check runs first, so a write here is refused with 2 both for an address past the
  // table and for a read-only one.
  if (read_only.contains(address)) throw Refuse{ILLEGAL_DATA_ADDRESS};
  holding[static_cast<std::size_t>(address)] = static_cast<std::uint16_t>(be16(pdu, 3));
  after_write();
  return echo_of(pdu, 5);
}

Bytes Device::write_coils(ByteView pdu) {
  need(pdu, 6);
  const int address = be16(pdu, 1);
  const int quantity = be16(pdu, 3);
  const std::size_t count = pdu[5];
  // The byte count must match the quantity exactly, and the PDU may carry no more or fewer bytes
  // than that. Example: 10 coils need count 2 and an 8-byte PDU.
  if (quantity < 1 || quantity > WRITE_BITS_MAX || count != (static_cast<std::size_t>(quantity) + 7) / 8 ||
      pdu.size() != 6 + count) {
    throw Refuse{ILLEGAL_DATA_VALUE};
  }
  check_span(coils, address, quantity);
  for (int i = 0; i < quantity; ++i) {
    // Unpacks the same least-significant-first order that read_bits packs.
    coils[static_cast<std::size_t>(address + i)] = (pdu[6 + static_cast<std::size_t>(i) / 8] >> (i % 8)) & 1;
  }
  after_write();
  // The reply is the first five request bytes: function, start address and quantity.
  return echo_of(pdu, 5);
}

Bytes Device::write_registers(ByteView pdu) {
  need(pdu, 6);
  const int address = be16(pdu, 1);
  const int quantity = be16(pdu, 3);
  const std::size_t count = pdu[5];
  // Example: 3 registers need count 6 and a 12-byte PDU exactly.
  if (quantity < 1 || quantity > WRITE_REGISTERS_MAX || count != 2 * static_cast<std::size_t>(quantity) ||
      pdu.size() != 6 + count) {
    throw Refuse{ILLEGAL_DATA_VALUE};
  }
  check_span(holding, address, quantity);
  // Every target is tested before any write, so a refusal leaves the table untouched.
  for (int i = 0; i < quantity; ++i) {
    if (read_only.contains(address + i)) throw Refuse{ILLEGAL_DATA_ADDRESS};
  }
  for (int i = 0; i < quantity; ++i) {
    holding[static_cast<std::size_t>(address + i)] = static_cast<std::uint16_t>(be16(pdu, 6 + 2 * static_cast<std::size_t>(i)));
  }
  after_write();
  return echo_of(pdu, 5);
}

Bytes Device::mask_write(ByteView pdu) {
  need(pdu, 7);
  const int address = be16(pdu, 1);
  const int and_mask = be16(pdu, 3);
  const int or_mask = be16(pdu, 5);
  check_span(holding, address, 1);
  if (read_only.contains(address)) throw Refuse{ILLEGAL_DATA_ADDRESS};
  auto& value = holding[static_cast<std::size_t>(address)];
  // New value = (value AND and_mask) OR (or_mask AND NOT and_mask). Example: 0x0012 with and
  // 0x00F2 and or 0x0025 gives 0x0012 | 0x0005 = 0x0017. The final mask drops the high bits that ~
  // sets on an int.
  value = static_cast<std::uint16_t>(((value & and_mask) | (or_mask & ~and_mask)) & 0xFFFF);
  after_write();
  return echo_of(pdu, 7);
}

Bytes Device::read_write_registers(ByteView pdu) {
  need(pdu, 10);
  const int read_address = be16(pdu, 1);
  const int read_quantity = be16(pdu, 3);
  const int write_address = be16(pdu, 5);
  const int write_quantity = be16(pdu, 7);
  const std::size_t count = pdu[9];
  if (read_quantity < 1 || read_quantity > READ_REGISTERS_MAX) throw Refuse{ILLEGAL_DATA_VALUE};
  if (write_quantity < 1 || write_quantity > 121) throw Refuse{ILLEGAL_DATA_VALUE};
  if (count != 2 * static_cast<std::size_t>(write_quantity)) throw Refuse{ILLEGAL_DATA_VALUE};
  // Both spans are checked before the payload length. The payload may also run longer than count,
  // unlike in write_registers.
  check_span(holding, write_address, write_quantity);
  check_span(holding, read_address, read_quantity);
  if (pdu.size() < 10 + count) throw Refuse{ILLEGAL_DATA_VALUE};
  // The write comes first and ignores the read-only set, as the function defines it.
  for (int i = 0; i < write_quantity; ++i) {
    holding[static_cast<std::size_t>(write_address + i)] =
        static_cast<std::uint16_t>(be16(pdu, 10 + 2 * static_cast<std::size_t>(i)));
  }
  after_write();
  // The read follows the write, so overlapping ranges return the values just written.
  Bytes reply{READ_WRITE_MULTIPLE_REGISTERS, static_cast<std::uint8_t>(2 * read_quantity)};
  for (int i = 0; i < read_quantity; ++i) put_be16(reply, holding[static_cast<std::size_t>(read_address + i)]);
  return reply;
}

Bytes Device::diagnostics(ByteView pdu) {
  need(pdu, 3);
  // The reply echoes the whole request, so sub-function 0 and its data return unchanged.
  if (be16(pdu, 1) != 0x0000) throw Refuse{ILLEGAL_FUNCTION};  // only Return Query Data
  return Bytes(pdu.begin(), pdu.end());
}

Bytes Device::report_server_id(ByteView) {
  // The reply is function, byte count, unit id, 0xFF run indicator, then the name cut to 40 bytes.
  // Example: "Energy meter" is 12 bytes, giving a count of 14.
  Bytes text = ascii_bytes(name);
  if (text.size() > 40) text.resize(40);
  Bytes reply{REPORT_SERVER_ID, static_cast<std::uint8_t>(2 + text.size()), static_cast<std::uint8_t>(unit), 0xFF};
  reply.insert(reply.end(), text.begin(), text.end());
  return reply;
}

Bytes Device::device_identification(ByteView pdu) {
  // A short PDU or the wrong MEI type is refused with 1, not 3.
  if (pdu.size() < 4 || pdu[1] != MEI_READ_DEVICE_ID) throw Refuse{ILLEGAL_FUNCTION};
  const int code = pdu[2];
  const int first = pdu[3];
  if (code < 1 || code > 4) throw Refuse{ILLEGAL_DATA_VALUE};
  std::vector<std::pair<int, Bytes>> objects;
  // Code 4 asks for one object by id. Codes 1 to 3 list every object from `first` upward, with
  // code 1 stopping at id 2. A `first` above every id yields an empty list, not a refusal.
  if (code == 4) {
    const auto found = identity.find(first);
    if (found == identity.end()) throw Refuse{ILLEGAL_DATA_ADDRESS};
    objects.emplace_back(first, ascii_bytes(found->second));
  } else {
    for (const auto& [id, value] : identity) {
      if (id >= first && (code != 1 || id <= 2)) objects.emplace_back(id, ascii_bytes(value));
    }
  }
  // More-follows and next-object-id are both 0, so the whole list always goes in this one reply.
  // The conformity byte is 0x02 for code 1 and 0x03 otherwise.
  Bytes reply{ENCAPSULATED_INTERFACE, MEI_READ_DEVICE_ID, static_cast<std::uint8_t>(code),
              static_cast<std::uint8_t>(code == 1 ? 0x02 : 0x03), 0x00, 0x00,
              static_cast<std::uint8_t>(objects.size())};
  for (auto& [id, value] : objects) {
    // Each value's length travels in one byte, so values are capped at 255 bytes.
    if (value.size() > 255) value.resize(255);
    reply.push_back(static_cast<std::uint8_t>(id));
    reply.push_back(static_cast<std::uint8_t>(value.size()));
    reply.insert(reply.end(), value.begin(), value.end());
  }
  return reply;
}

Bus::Bus(std::vector<std::shared_ptr<Device>> devices, LineSettings line_settings, std::pair<double, double> turnaround)
    : line(line_settings), devices_(std::move(devices)), turnaround_(turnaround) {
  // If two devices share a unit, the later one wins the lookup, but both stay in devices_ and so
  // both receive broadcasts.
  for (const auto& device : devices_) by_unit_[device->unit] = device;
}

std::shared_ptr<Device> Bus::device_for(int unit) const {
  const auto found = by_unit_.find(unit);
  return found == by_unit_.end() ? nullptr : found->second;
}

bool broadcastable(int fc) {
  static constexpr int BROADCASTABLE[] = {WRITE_SINGLE_COIL, WRITE_SINGLE_REGISTER, WRITE_MULTIPLE_COILS,
                                          WRITE_MULTIPLE_REGISTERS, MASK_WRITE_REGISTER};
  return std::find(std::begin(BROADCASTABLE), std::end(BROADCASTABLE), fc) != std::end(BROADCASTABLE);
}

std::optional<Bytes> Bus::handle_pdu(int unit, ByteView pdu) {
  if (unit == 0) {
    // A broadcast applies only the five write functions, to each device in list order, and
    // discards their replies. Any other function at unit 0 reaches no device, so update is not run
    // either.
    if (!pdu.empty() && broadcastable(pdu[0])) {
      for (const auto& device : devices_) device->handle(pdu);
    }
    return std::nullopt;
  }
  const auto device = device_for(unit);
  if (!device) return std::nullopt;
  return device->handle(pdu);
}

std::optional<Bytes> Bus::handle_frame(ByteView frame) {
  // Four bytes is the smallest frame: slave byte, function code, two CRC bytes. subspan(1, size-3)
  // strips the slave byte and the CRC; an 8-byte read request gives a 5-byte PDU.
  if (frame.size() < 4 || !crc_ok(frame)) return std::nullopt;
  const std::optional<Bytes> reply = handle_pdu(frame[0], frame.subspan(1, frame.size() - 3));
  if (!reply) return std::nullopt;
  // The reply is framed with the request's own slave byte.
  Bytes out{frame[0]};
  out.insert(out.end(), reply->begin(), reply->end());
  return with_crc(out);
}

namespace {

// The exception a gateway answers with when no device behind it answers for the unit.
constexpr std::uint8_t GATEWAY_TARGET_FAILED = 0x0B;

}  // namespace

Delivery Bus::respond(Framing framing, ByteView request, int unit) {
  const ByteView pdu = request_pdu(framing, request);
  std::optional<Bytes> reply = handle_pdu(unit, pdu);
  if (!reply) {
    // A broadcast is owed nothing, nor a request the device chose to leave unanswered; an
    // absent unit gets the gateway's exception only from a gateway, and only on Modbus TCP,
    // where the gateway is the one who answers.
    if (framing != Framing::mbap || unit == 0 || device_for(unit) || !gateway()) return {};
    // The exception echoes the request's function code with the high bit set.
    reply = Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), GATEWAY_TARGET_FAILED};
  }
  // The delay is read when the reply is built, so a change to reply_delay affects the next reply
  // onward.
  return Delivery::reply(framed_reply(framing, request, *reply), reply_delay_for(unit));
}

ByteView request_pdu(Framing framing, ByteView request) {
  // MBAP drops the fixed header. RTU drops the slave byte and the two CRC bytes.
  return framing == Framing::mbap ? request.subspan(MBAP_HEADER_SIZE) : request.subspan(1, request.size() - 3);
}

Bytes framed_reply(Framing framing, ByteView request, ByteView pdu) {
  Bytes out;
  if (framing == Framing::mbap) {
    out.reserve(MBAP_HEADER_SIZE + pdu.size());
    // The transaction id is copied and the protocol id is 0. The length counts the unit byte plus
    // the PDU, so a 5-byte PDU gives 6. request[6] is the request's unit byte.
    out.assign({request[0], request[1], 0, 0});
    put_be16(out, static_cast<int>(pdu.size() + 1));
    out.push_back(request[6]);
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
  }
  // Reserves room for the slave byte, the PDU and two CRC bytes.
  out.reserve(pdu.size() + 3);
  out.push_back(request[0]);
  out.insert(out.end(), pdu.begin(), pdu.end());
  return with_crc(out);
}

// Every call makes a new draw in [first, second), 3 ms to 10 ms by default.
double Bus::turnaround() const { return uniform(turnaround_.first, turnaround_.second); }

double Bus::reply_delay_for(int unit) const {
  (void)unit;
  return reply_delay;
}

std::optional<int> Bus::only_unit() const {
  // Nothing is returned for an empty bus or a bus with two or more devices.
  if (devices_.size() != 1) return std::nullopt;
  return devices_.front()->unit;
}

}  // namespace tolvane
