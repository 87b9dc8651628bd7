/*
 * Turns one decoded frame into the stretch of a single table it reads or writes, then finds the
 * map's points on that stretch. stretch_of picks the table from the function code and sends writes
 * to their own readers and everything else to read_stretch, which needs the answered request for a
 * reply's start address and bit count. frame_points keeps the points overlapping the stretch,
 * marks those it covers only in part, asks point_value for the values of whole ones and sorts them
 * by address. frame_points_json flattens the result, and points_of_frame first looks up the map
 * bound to the frame's unit ID.
 */
#include "maps/frame_points.hpp"

#include <algorithm>
#include <span>

#include "maps/point_value.hpp"
#include "protocol/request.hpp"

namespace tolvane::maps {

namespace {

// The stretch of one table a frame reads or writes, and the values it carries there (from
// the stretch's first address on; fewer than `count`, or none, when the frame carries fewer).
struct Stretch {
  Table table = Table::holding;
  std::int64_t address = 0;
  std::int64_t count = 0;
  std::vector<int> values;
};

// Function codes not listed here, exception replies among them, give no table, so such a frame
// touches nothing.
std::optional<Table> table_of(int function) {
  switch (function) {
    case READ_COILS:
    case WRITE_SINGLE_COIL:
    case WRITE_MULTIPLE_COILS:
      return Table::coils;
    case READ_DISCRETE_INPUTS:
      return Table::discrete;
    case READ_HOLDING_REGISTERS:
    case WRITE_SINGLE_REGISTER:
    case WRITE_MULTIPLE_REGISTERS:
      return Table::holding;
    case READ_INPUT_REGISTERS:
      return Table::inputs;
    default:
      return std::nullopt;
  }
}

std::vector<int> registers_of(ByteView bytes, std::size_t most) {
  std::vector<int> values;
  // Big-endian words two bytes at a time, at most `most` of them; an odd trailing byte is dropped,
  // so 5 bytes give 2 values.
  for (std::size_t i = 0; i < bytes.size() / 2 && i < most; ++i) values.push_back(be16(bytes, 2 * i));
  return values;
}

// Bits as the protocol packs them: the first in the least significant bit of the first byte.
std::vector<int> bits_of(ByteView bytes, std::size_t most) {
  std::vector<int> values;
  // Byte i/8, bit i%8: a byte 0x05 gives 1, 0, 1, 0, … Stopping at `most` keeps the padding bits
  // past the asked quantity out.
  for (std::size_t i = 0; i < bytes.size() * 8 && i < most; ++i) values.push_back((bytes[i / 8] >> (i % 8)) & 1);
  return values;
}

std::optional<Stretch> read_stretch(Table table, ByteView data, std::string_view kind, const AnsweredRequest& request) {
  // A read request's first four bytes are its start address and its quantity; it carries no
  // values.
  if (kind == "request") return Stretch{table, be16(data, 0), be16(data, 2), {}};
  // A reply without a known request address, or a frame of any other kind, gives no stretch.
  if (kind != "reply" || !request.address) return std::nullopt;
  // A reply carries its values alone; where they start, and for bits how many are meant
  // rather than padding, is the request's to say.
  const ByteView payload = data.subspan(1);
  // A negative quantity counts as 0 and gives no bits; without a quantity every bit of the payload
  // counts, so 2 bytes give 16. Register replies ignore this and take every whole word.
  const std::size_t asked = request.quantity ? static_cast<std::size_t>(std::max<std::int64_t>(*request.quantity, 0))
                                             : payload.size() * 8;
  std::vector<int> values = holds_bits(table) ? bits_of(payload, asked) : registers_of(payload, payload.size() / 2);
  // The stretch is as long as what the reply actually carries, so an empty payload gives count 0,
  // which frame_points treats as touching nothing.
  const auto count = static_cast<std::int64_t>(values.size());
  return Stretch{table, *request.address, count, std::move(values)};
}

std::optional<Stretch> single_write_stretch(Table table, ByteView data) {
  // The data of a single write is exactly an address and a value; any other length touches
  // nothing.
  if (data.size() != 4) return std::nullopt;
  Stretch stretch{table, be16(data, 0), 1, {}};
  const int value = be16(data, 2);
  if (table == Table::holding) {
    stretch.values = {value};
  } else if (value == 0xFF00 || value == 0x0000) {
    stretch.values = {value == 0xFF00 ? 1 : 0};
  }
  return stretch;
}

std::optional<Stretch> multiple_write_stretch(Table table, ByteView data, std::string_view kind) {
  // Both the request and the reply start with address and quantity. Only the request goes on to a
  // byte count and the values.
  if (data.size() < 4) return std::nullopt;
  Stretch stretch{table, be16(data, 0), be16(data, 2), {}};
  if (kind == "request" && data.size() > 5) {
    // Values begin after address, quantity and the byte count at byte 4, and are cut to the
    // quantity.
    const ByteView payload = data.subspan(5);
    const auto quantity = static_cast<std::size_t>(stretch.count);
    stretch.values = holds_bits(table) ? bits_of(payload, quantity) : registers_of(payload, quantity);
  }
  return stretch;
}

std::optional<Stretch> stretch_of(const DecodedFrame& frame, const AnsweredRequest& request) {
  if (!frame.pdu || !frame.kind) return std::nullopt;
  const int function = frame.pdu->function;
  const auto table = table_of(function);
  if (!table) return std::nullopt;  // exception replies (bit 7 set) land here too
  const ByteView data = frame.pdu->data;
  const std::string_view kind = *frame.kind;
  // table_of has already ruled out every other code, so the default here covers only reads 1 to 4.
  switch (function) {
    case WRITE_SINGLE_COIL:
    case WRITE_SINGLE_REGISTER:
      return single_write_stretch(*table, data);
    case WRITE_MULTIPLE_COILS:
    case WRITE_MULTIPLE_REGISTERS:
      return multiple_write_stretch(*table, data, kind);
    default:
      return read_stretch(*table, data, kind, request);
  }
}

}  // namespace

std::vector<TouchedPoint> frame_points(const DeviceMap& map, const DecodedFrame& frame, const AnsweredRequest& request) {
  std::vector<TouchedPoint> touched;
  const auto stretch = stretch_of(frame, request);
  if (!stretch || stretch->count <= 0) return touched;
  // Address 10 with count 4 gives end 14, covering 10 to 13.
  const std::int64_t end = stretch->address + stretch->count;  // one past the last
  for (const Point& point : map.points) {
    // Keeps points whose span meets the stretch: with 10 to 13, a point on 8 to 9 is skipped,
    // while one on 13 to 14 is kept.
    if (point.table != stretch->table || point.address >= end || point.last_address() < stretch->address) continue;
    // Partly when it starts before the stretch or ends at or past `end`, as 13 to 14 does.
    TouchedPoint entry{&point, point.address < stretch->address || point.last_address() >= end, Json()};
    if (!entry.partly && !stretch->values.empty()) {
      // point_value gets the stretch's first address so it can find the point's own registers or
      // bits among the values.
      entry.value = point_value(point, stretch->values, stretch->address);
    }
    touched.push_back(std::move(entry));
  }
  // The order of map.points need not be address order; points sharing an address may come in any
  // order.
  std::sort(touched.begin(), touched.end(),
            [](const TouchedPoint& a, const TouchedPoint& b) { return a.point->address < b.point->address; });
  return touched;
}

Json frame_points_json(const std::vector<TouchedPoint>& points) {
  Json list = Json::array();
  for (const TouchedPoint& touched : points) {
    const Point& point = *touched.point;
    Json entry = {{"name", point.name}, {"table", table_name(point.table)}, {"address", point.address}};
    if (!point.unit.empty()) entry["unit"] = point.unit;
    if (touched.partly) entry["partly"] = true;
    if (touched.value.is_object()) {
      // "name" is renamed so the enumeration's name does not replace the point's own.
      for (const auto& [key, member] : touched.value.items()) entry[key == "name" ? "valueName" : key] = member;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

std::optional<Json> points_of_frame(const MapStore& store, const DecodedFrame& frame, const AnsweredRequest& request) {
  if (!frame.pdu) return std::nullopt;
  // The map is chosen by the unit ID in the frame itself.
  const auto map = store.map_of_slave(frame.pdu->unit);
  if (!map) return std::nullopt;
  return frame_points_json(frame_points(*map, frame, request));
}

}  // namespace tolvane::maps
