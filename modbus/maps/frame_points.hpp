#pragma once

// The points of a device that one frame reads or writes, and their values where the frame
// carries them, so that the frame tools and the traffic log speak of `meter.voltage_l1`, not of
// input register 0.
//
// What a frame touches, by its function and the decoder's reading of it:
//   read request (1 to 4)       the points on [address, address + quantity) of the function's
//                               table; no values;
//   read reply (1 to 4)         carries no address: given the address of the request it
//                               answers, the points its registers or bits cover, with their
//                               values (a bit reply is cut to the request's quantity when that
//                               is given too, since its last byte is padded); without the
//                               address, none;
//   single write (5, 6)         the point at the address, with the value written (a coil's
//                               value only when it is FF00 or 0000);
//   multiple write (15, 16)     the points on [address, address + quantity), with their values
//                               in a request; a reply only names them;
//   anything else, exceptions   none.
// A point the range covers only in part is named, marked `partly`, and has no value. Points
// come in address order.
//
// Pure functions; any thread. The map store is asked only by points_of_frame.

#include <cstdint>
#include <optional>
#include <vector>

#include "maps/map_store.hpp"
#include "maps/point.hpp"
#include "protocol/decoder.hpp"
#include "util/json.hpp"

namespace tolvane::maps {

// The request a reply answers, as far as the caller knows it.
struct AnsweredRequest {
  std::optional<std::int64_t> address;   // its first address, 0 to 65535
  std::optional<std::int64_t> quantity;  // how many registers or bits it asked for
};

struct TouchedPoint {
  const Point* point = nullptr;  // into the map given; lives as long as it does
  bool partly = false;           // the frame covers only some of its registers or bits
  Json value;                    // point_value's object, or null when the frame carries none
};

// The points of `map` that `frame` touches (see above). A frame the decoder could not take
// apart touches none.
std::vector<TouchedPoint> frame_points(const DeviceMap& map, const DecodedFrame& frame, const AnsweredRequest& request = {});

// [{"name", "table", "address", "unit"?, "partly"?: true, "value"?, "text"?, "valueName"?,
// "bitsSet"?, "outside"?, "limit"?}]: the point's own name, table and first address, its unit
// when it has one, and point_value's members where there is a value (the enumeration's name
// of the value as "valueName", since "name" is the point's).
Json frame_points_json(const std::vector<TouchedPoint>& points);

// The points of `frame` in the map `store` binds to the frame's slave (or unit) ID, as
// frame_points_json gives them; nothing when no map is bound to it.
std::optional<Json> points_of_frame(const MapStore& store, const DecodedFrame& frame, const AnsweredRequest& request = {});

}  // namespace tolvane::maps
