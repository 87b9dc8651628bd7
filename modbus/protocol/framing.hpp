#pragma once

// The two wire wrappings (RTU with CRC, Modbus TCP with the MBAP header) and the rules that
// tell how long a request or reply PDU is from its first bytes. Pure functions; any thread.

#include <optional>

#include "protocol/request.hpp"
#include "util/bytes.hpp"

namespace tolvane {

// Slave byte, PDU, CRC low, CRC high.
Bytes rtu_frame(const Request& request);

// MBAP header (transaction id masked to 16 bits, protocol 0, length, unit) then the PDU.
Bytes tcp_frame(const Request& request, long long transaction);

inline constexpr int MBAP_HEADER_SIZE = 7;

// The MBAP length field counts the unit byte and the PDU: a function code at least, and no
// more than an RTU frame could carry.
inline constexpr int MBAP_LENGTH_MIN = 2;
inline constexpr int MBAP_LENGTH_MAX = 254;

// Slave ID, at most 253 bytes of PDU, CRC.
inline constexpr std::size_t RTU_FRAME_MAX = 256;

// A predicted PDU length: the full length; NEED_MORE while the bytes so far cannot tell yet;
// or no value when the bytes will never tell, and the reader must wait for the line to go
// quiet instead.
using PduLength = std::optional<int>;
inline constexpr int NEED_MORE = -1;

// For the master reading replies. `request` may be null.
PduLength reply_pdu_length(ByteView pdu_so_far, const Request* request = nullptr);

// For the slave side cutting requests out of a byte stream.
PduLength request_pdu_length(ByteView pdu_so_far);

}  // namespace tolvane
