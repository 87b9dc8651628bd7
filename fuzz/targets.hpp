#pragma once

// The bodies of the fuzz targets, shared with the tests that replay inputs which once failed.
// Each returns normally for every input; a crash, sanitizer report or abort is a finding.

#include <cstddef>
#include <cstdint>

namespace tolvane::fuzz {

// Typed text: refused with BadInput or parsed; what parses survives a round trip.
void parse_hex_target(const std::uint8_t* data, std::size_t size);

// First byte picks the framing (odd: TCP), the rest is the frame.
void decode_frame_target(const std::uint8_t* data, std::size_t size);

// First byte gives the length of a hand-typed request frame that follows; the remaining bytes
// are the reply PDU checked against it, summarised, and with a device-id reading on top.
void parse_reply_target(const std::uint8_t* data, std::size_t size);

}  // namespace tolvane::fuzz
