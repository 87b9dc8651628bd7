#pragma once

// What a slave puts on the wire in answer to one request, and when: pieces of bytes, each sent
// after a wait, and what becomes of the connection afterwards. A bus decides it (the framed
// reply after the device's delay, shaped by whatever fault rules strike); a responder carries
// it out as it stands, whatever its I/O (a thread on a serial line, an event loop for TCP
// connections), and never looks inside. Plain data; any thread.

#include <vector>

#include "util/bytes.hpp"

namespace tolvane {

// How requests and replies are framed on the wire: RTU (slave byte, PDU, CRC), serial or over
// TCP, or Modbus TCP (MBAP header, PDU).
enum class Framing { rtu, mbap };

struct Piece {
  double wait_s = 0;  // seconds to wait before these bytes go out (after the previous piece)
  Bytes bytes;
};

enum class Ending {
  keep,   // the connection stays for the next request
  close,  // closed in order (FIN) after the last piece, or at once when there is none
  reset,  // reset (RST: SO_LINGER 0, then close) after the last piece, or at once
};

struct Delivery {
  std::vector<Piece> pieces;  // in order; none: nothing is sent
  Ending ending = Ending::keep;  // a serial line has no connection: keep is all it can do

  // The reply frame in one piece after `wait_s`; nothing at all when `frame` is empty.
  static Delivery reply(Bytes frame, double wait_s) {
    Delivery delivery;
    if (!frame.empty()) delivery.pieces.push_back({wait_s, std::move(frame)});
    return delivery;
  }
  bool silent() const { return pieces.empty() && ending == Ending::keep; }
  // Every byte of every piece, in order: what the traffic log shows as sent.
  Bytes all_bytes() const {
    Bytes all;
    for (const Piece& piece : pieces) all.insert(all.end(), piece.bytes.begin(), piece.bytes.end());
    return all;
  }
};

}  // namespace tolvane
