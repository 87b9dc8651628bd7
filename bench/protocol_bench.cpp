// Protocol functions on typical inputs. The bitwise CRC is the reference the table-driven one
// is compared with in the same run.

#include <benchmark/benchmark.h>

#include "protocol/crc.hpp"
#include "protocol/decoder.hpp"
#include "protocol/hex.hpp"
#include "support/reference_crc.hpp"

namespace tolvane {
namespace {

// Fills the frame with a fixed pattern, byte i being (i * 37 + 11) truncated to eight bits: i = 0
// gives 11, i = 1 gives 48, i = 7 gives 270, which wraps to 14.
Bytes frame_of(std::size_t size) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return frame;
}


void Crc16Table256(benchmark::State& state) {
  const Bytes frame = frame_of(256);
  for (auto _ : state) benchmark::DoNotOptimize(crc16(frame));
  // Throughput counts the 256 frame bytes per call, so this figure and the bitwise reference's
  // read in the same bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(Crc16Table256);

void Crc16Bitwise256Reference(benchmark::State& state) {
  const Bytes frame = frame_of(256);
  for (auto _ : state) benchmark::DoNotOptimize(testing::bitwise_crc(frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(Crc16Bitwise256Reference);

void DecodeRtuReply125Registers(benchmark::State& state) {
  // Unit 1, function 3, then a byte count of 250: 125 registers of two bytes each, filled by the
  // 250 pattern bytes.
  Bytes reply{0x01, 0x03, 250};
  const Bytes data = frame_of(250);
  reply.insert(reply.end(), data.begin(), data.end());
  const Bytes frame = with_crc(reply);
  for (auto _ : state) benchmark::DoNotOptimize(decode_frame(frame, "rtu"));
}
BENCHMARK(DecodeRtuReply125Registers);

void DecodeTcpRequest(benchmark::State& state) {
  // MBAP header (transaction 1, protocol 0, length 6, unit 1), then function 3 reading 10
  // registers from address 0.
  const Bytes frame = parse_hex("00 01 00 00 00 06 01 03 00 00 00 0A");
  for (auto _ : state) benchmark::DoNotOptimize(decode_frame(frame, "tcp"));
}
BENCHMARK(DecodeTcpRequest);

void ParseHex256Bytes(benchmark::State& state) {
  const std::string text = hexdump(frame_of(256));
  for (auto _ : state) benchmark::DoNotOptimize(parse_hex(text));
  // Counts the hex text's characters, not the 256 bytes it decodes to.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ParseHex256Bytes);

}  // namespace
}  // namespace tolvane
