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

// The stream scripts of the two responders are read as chunks: a control byte c, then c bytes
// that the line hands over at once (c == 0: a read that times out with nothing, a silence).

// The RTU responder's frame cutter fed a byte stream in those chunks. Every reply it writes
// answers a request it reported, and nothing it reports is longer than an RTU frame.
void rtu_responder_target(const std::uint8_t* data, std::size_t size);

// The Modbus TCP server's loop fed a stream in those chunks; the script's end is the peer
// closing. Every reply carries the header of the request it answers.
void mbap_responder_target(const std::uint8_t* data, std::size_t size);

// First byte picks a device (the six demo instruments, or the simulator's device with a table
// size from the next two bytes); then operations: a control byte with the high bit set moves
// the device's clock on by the next four bytes in milliseconds, otherwise it gives the length
// of a request PDU that follows. Every reply is one the tool's own master accepts.
void device_handle_target(const std::uint8_t* data, std::size_t size);

// First byte picks framing, echo, retries, raw or typed request and how many transactions run;
// the next two a request and its slave; the rest scripts what the line brings back (chunk
// control byte: bits 7-6 0 data, 1 a read that times out, 2 bytes already waiting before the
// transaction, 3 the line failing). Line trouble always ends in a result, never an escape,
// and the counters add up.
void master_receive_target(const std::uint8_t* data, std::size_t size);

// First byte: how many bytes each read brings (1 to 16; 0: all at once, as one read); the rest
// is what a client sends. The head is read twice, in one read and in those steps, and both
// agree: the same progress, refusal, edited head and body framing. A whole head stays within
// the field and size limits, ends in an empty line, and keeps no Range field and no name with
// a blank before its colon; an unfinished one holds no more than the head limit. The engine's
// server (without routes) answers the request as sent with the same refusal, and never with a
// range reply (206, 416).
void request_head_target(const std::uint8_t* data, std::size_t size);

// A request body, read by the engine's JSON reader as the routes read it (the depth limit, a
// number beyond a double's range as infinity, anything but an object as {}) and as files are
// read (such a number refused). Without numbers beyond range the reader means exactly what the
// JSON library's own parser means: the same refusals, the same values, members in the same
// order. A text read only when such numbers are allowed is one the library gives up on at
// such a number.
void json_body_target(const std::uint8_t* data, std::size_t size);

}  // namespace tolvane::fuzz
