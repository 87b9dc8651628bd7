/*
 * Fuzz targets that each take raw fuzzer bytes and turn them into hex text, frames, reply PDUs,
 * scripted serial or TCP lines, device requests, master transactions, HTTP request heads or JSON
 * bodies. Each target runs the engine's code on that input and checks what came out against stated
 * promises. A broken promise prints its wording and aborts, so the fuzzer records it as a crash.
 * The scripted stream and transport replay chunks cut from the input and never wait, so a silence
 * in the script stands for a timed-out read.
 */
#include "targets.hpp"

#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "api/connections.hpp"
#include "api/conventions.hpp"
#include "api/request_head.hpp"
#include "device/instruments.hpp"
#include "device/mapped.hpp"
#include "master/master.hpp"
#include "protocol/crc.hpp"
#include "protocol/decoder.hpp"
#include "protocol/errors.hpp"
#include "protocol/framing.hpp"
#include "protocol/hex.hpp"
#include "protocol/reply.hpp"
#include "server/mbap_responder.hpp"
#include "server/rtu_responder.hpp"
#include "simulator.hpp"
#include "support/json_reference.hpp"
#include "util/json.hpp"

namespace tolvane::fuzz {

namespace {

// A broken promise: says which, then stops the run the way a sanitizer would.
void check(bool holds, const char* promise) {
  if (holds) return;
  // Aborting instead of throwing keeps the catch blocks in the targets from swallowing a broken
  // promise.
  std::fprintf(stderr, "fuzz target: broken promise: %s\n", promise);
  std::abort();
}

// The longest frame a request's own length fields can announce: function 23 with a byte count
// of 255 behind a slave byte, with its CRC.
constexpr std::size_t LONGEST_ANNOUNCED_FRAME = 1 + 10 + 255 + 2;

// Cuts an input into the chunks a line hands over: a control byte c, then c bytes; 0 is a read
// that brings nothing.
std::deque<Bytes> chunks_of(ByteView input) {
  std::deque<Bytes> chunks;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::uint8_t control = input[at++];
    // A control byte past the end is cut to what remains: the input 2,A,B,0,5,C gives the chunks A
    // B, then an empty one, then C.
    const std::size_t length = std::min<std::size_t>(control, input.size() - at);
    chunks.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return chunks;
}

// A line that hands over its script one chunk per read and keeps what is written to it.
// Reads never wait: a silence in the script is a read that timed out. At the end of the
// script the peer goes (a TCP connection) or, after one last silence, the responder is told
// to stop (a serial line).
class ScriptedStream : public ByteStream {
 public:
  // Closes throws ConnectionClosed once the script is used up; Stops answers with silence and then
  // raises the stop flag.
  enum class End { Closes, Stops };
  ScriptedStream(std::deque<Bytes> chunks, std::atomic<bool>& stop, End end)
      : chunks_(std::move(chunks)), stop_(stop), end_(end) {}

  // Up to `n` bytes of the current chunk; the rest of it stays for the next read.
  Bytes read(std::size_t n, double) override {
    // An empty script goes through read_some, so both kinds of read end the script the same way.
    if (chunks_.empty()) return read_some(0);
    Bytes& front = chunks_.front();
    const std::size_t taken = std::min(n, front.size());
    Bytes got(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(taken));
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(taken));
    // A zero-length chunk is popped here without giving a byte, so it acts as one timed-out read.
    if (front.empty()) chunks_.pop_front();
    return got;
  }
  // The whole current chunk.
  Bytes read_some(double) override {
    if (chunks_.empty()) {
      if (end_ == End::Closes) throw ConnectionClosed();
      // The first read past the end only sets ended_; the second also sets stop_, so the responder
      // always sees one last silence before it is told to stop.
      if (ended_) stop_ = true;
      ended_ = true;
      return {};
    }
    Bytes got = std::move(chunks_.front());
    chunks_.pop_front();
    return got;
  }
  // Each write is kept as its own entry, so written[i] can be compared with the i-th reported
  // reply.
  void write(ByteView data) override { written.emplace_back(data.begin(), data.end()); }

  std::vector<Bytes> written;

 private:
  std::deque<Bytes> chunks_;
  std::atomic<bool>& stop_;
  const End end_;
  bool ended_ = false;
};

// One call of a responder's event callback: its kind ("rx", "tx" or "error"), its text and a copy
// of its bytes.
struct Event {
  std::string kind;
  std::string text;
  Bytes data;
};

// A slave with 100 entries in each of its four tables.
std::shared_ptr<Device> plain_device(int unit) {
  DeviceOptions options;
  options.coils = options.discrete = options.holding = options.inputs = 100;
  return std::make_shared<Device>(unit, "Fuzzed slave", options);
}

}  // namespace

void parse_hex_target(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Bytes bytes;
  try {
    bytes = parse_hex(text);
  } catch (const BadInput&) {
    return;
  }
  // Whatever parses must survive a round trip through hexdump unchanged.
  if (parse_hex(hexdump(bytes)) != bytes) std::abort();
}

void decode_frame_target(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const ByteView frame(data + 1, size - 1);
  // The low bit of the first byte picks the framing, and the rest of the input is the frame.
  const DecodedFrame decoded = decode_frame(frame, (data[0] & 1) ? "tcp" : "rtu");
  // Every text must be valid UTF-8 JSON: the HTTP layer serialises it as it is.
  (void)decoded.as_json().dump();
}

void parse_reply_target(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The first byte sets how many of the following bytes form the request, clipped to what is left:
  // 0x23 gives 3, and the rest becomes the reply PDU.
  const std::size_t request_size = std::min<std::size_t>(data[0] % 16, size - 1);
  if (request_size < 2) return;
  const Request request = raw_request(ByteView(data + 1, request_size));
  const ByteView pdu(data + 1 + request_size, size - 1 - request_size);
  (void)request.describe();
  (void)summarize_reply(&request, pdu);
  (void)summarize_reply(nullptr, pdu);
  // Only ModbusError is tolerated here, so any other exception leaves the target and shows up as a
  // crash.
  try {
    const ParsedReply reply = parse_reply(request, pdu);
    (void)reply.data.dump();
  } catch (const ModbusError&) {
  }
  // The device-id parser gets the same PDU with no request, and may refuse it only with
  // FrameError.
  try {
    (void)parse_device_id(pdu).dump();
  } catch (const FrameError&) {
  }
}

void rtu_responder_target(const std::uint8_t* data, std::size_t size) {
  // Units 1 and 7 are on the bus, so requests for any other unit must be ignored.
  Bus bus({plain_device(1), plain_device(7)});
  std::atomic<bool> stop{false};
  ScriptedStream stream(chunks_of(ByteView(data, size)), stop, ScriptedStream::End::Stops);
  std::vector<Event> events;
  RtuResponder responder(stream, bus, [&events](const std::string& kind, const std::string& text, ByteView bytes) {
    events.push_back({kind, text, Bytes(bytes.begin(), bytes.end())});
  });
  // serve returns once the stream raises stop, after the last silence at the end of the script.
  responder.serve(stop);

  std::size_t replies = 0;
  const Event* request = nullptr;
  // Pairs each rx with at most one following tx; request is reset after a reply, so a second tx
  // for one request fails the check.
  for (const Event& event : events) {
    check(event.data.size() <= LONGEST_ANNOUNCED_FRAME, "no event carries more than the longest frame");
    if (event.kind == "rx") {
      check(event.data.size() >= 4 && crc_ok(event.data), "only whole requests are handled");
      // Unit 0 is a broadcast and is handled even though no device has it.
      check(event.data[0] == 0 || bus.device_for(event.data[0]) != nullptr, "only requests for the bus are handled");
      request = &event;
    } else if (event.kind == "tx") {
      check(request != nullptr, "a reply follows a request");
      check(replies < stream.written.size() && stream.written[replies] == event.data, "the reply reported is the one written");
      check(event.data.size() >= 4 && crc_ok(event.data), "replies carry a good CRC");
      // A reply to a broadcast fails here, because request->data[0] is then 0.
      check(event.data[0] == request->data[0] && request->data[0] != 0, "a reply comes from the slave asked, never to a broadcast");
      ++replies;
      request = nullptr;
    } else {
      check(event.kind == "error", "events are rx, tx or error");
    }
  }
  check(replies == stream.written.size(), "every reply written is reported");
}

void mbap_responder_target(const std::uint8_t* data, std::size_t size) {
  Bus bus({plain_device(1)});
  std::atomic<bool> stop{false};
  ScriptedStream stream(chunks_of(ByteView(data, size)), stop, ScriptedStream::End::Closes);
  std::vector<Event> events;
  MbapResponder responder(stream, bus, [&events](const std::string& kind, const std::string& text, ByteView bytes) {
    events.push_back({kind, text, Bytes(bytes.begin(), bytes.end())});
  });
  bool closed_by_peer = false;
  // With End::Closes the loop ends by ConnectionClosed; if serve returns instead, the last event
  // must be an error.
  try {
    responder.serve(stop);
  } catch (const ConnectionClosed&) {
    closed_by_peer = true;
  }
  check(closed_by_peer || (!events.empty() && events.back().kind == "error"),
        "the loop ends only when the peer goes or the framing is lost");

  std::size_t replies = 0;
  const Event* request = nullptr;
  for (const Event& event : events) {
    if (event.kind == "rx") {
      // Bytes 2–3 hold a protocol id that must be 0, and bytes 4–5 count every byte from offset 6
      // on: a 12-byte frame announces 6.
      check(event.data.size() > MBAP_HEADER_SIZE && be16(event.data, 2) == 0, "only Modbus TCP requests are handled");
      check(be16(event.data, 4) == static_cast<int>(event.data.size()) - 6, "a request is as long as its header says");
      request = &event;
    } else if (event.kind == "tx") {
      check(request != nullptr, "a reply follows a request");
      check(replies < stream.written.size() && stream.written[replies] == event.data, "the reply reported is the one written");
      const Bytes& reply = event.data;
      check(reply.size() >= MBAP_HEADER_SIZE + 2 && be16(reply, 2) == 0 &&
                be16(reply, 4) == static_cast<int>(reply.size()) - 6,
            "a reply is a well-formed Modbus TCP frame");
      // The transaction id is bytes 0–1 and the unit is byte 6; both are echoed from the request.
      check(std::equal(reply.begin(), reply.begin() + 2, request->data.begin()) && reply[6] == request->data[6],
            "a reply carries the request's transaction id and unit");
      // Byte 7 is the function, with its high bit set in an exception reply.
      check(reply[7] == request->data[7] || reply[7] == (request->data[7] | 0x80), "a reply answers the function asked");
      ++replies;
      request = nullptr;
    } else {
      check(event.kind == "error", "events are rx, tx or error");
    }
  }
  check(replies == stream.written.size(), "every reply written is reported");
}

void device_handle_target(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The clock reads a shared value that starts at 1000 s and moves only when the input says so,
  // which keeps time-driven instruments tied to the input.
  auto now = std::make_shared<double>(1000.0);
  const MonotonicClock clock = [now] { return *now; };
  std::shared_ptr<Device> device;
  std::size_t at = 1;
  // The first byte picks one of six instruments, or with 6 a plain SimDevice whose table size
  // comes from the next two bytes.
  switch (data[0] % 7) {
    case 0: device = std::make_shared<EnergyMeter>(1, clock); break;
    case 1: device = std::make_shared<TemperatureController>(2, clock); break;
    case 2: device = std::make_shared<FlowMeter>(3, clock); break;
    case 3: device = std::make_shared<PowerMeter>(4, clock); break;
    case 4: device = std::make_shared<Breaker>(5, clock); break;
    case 5: device = std::make_shared<PanelMonitor>(6, clock); break;
    default: {
      if (size < 3) return;
      // The two bytes are read big-endian and shifted by one into 1..65536: 0x01 0x00 gives 257
      // entries.
      const std::size_t table = 1 + ((static_cast<std::size_t>(data[1]) << 8 | data[2]) % 65536);
      at = 3;
      // The callback checks each write the device reports: only coils or holding registers, at an
      // address and count inside 16 bits.
      device = std::make_shared<SimDevice>(1, table, [](const std::string& name, int address, int count) {
        check(name == "coils" || name == "holding", "writes land in a writable table");
        check(address >= 0 && address <= 0xFFFF && count >= 0 && count <= 0xFFFF, "a write's place is a protocol address");
      });
      break;
    }
  }
  while (at < size) {
    const std::uint8_t control = data[at++];
    // A control byte with its high bit set advances the clock by up to four following bytes of
    // big-endian milliseconds: 0x80 00 00 03 E8 adds 1 s. Any other control byte is a PDU length
    // from 0 to 127.
    if (control & 0x80) {
      std::uint32_t ms = 0;
      for (int i = 0; i < 4 && at < size; ++i) ms = ms << 8 | data[at++];
      *now += ms / 1000.0;
      continue;
    }
    const std::size_t length = std::min<std::size_t>(control, size - at);
    const ByteView pdu(data + at, length);
    at += length;
    const Bytes reply = device->handle(pdu);
    check(!reply.empty(), "a device always answers");
    // An empty PDU counts as function 0, so its exception reply must be 0x80 and a code.
    const std::uint8_t fc = pdu.empty() ? 0 : pdu[0];
    if (reply[0] & 0x80) {
      check(reply.size() == 2 && reply[0] == (fc | 0x80), "an exception reply is the function with the high bit and a code");
      continue;
    }
    check(reply[0] == fc, "a reply answers the function asked");
    // 253 is the Modbus PDU limit: a 256-byte RTU frame minus the slave byte and the two CRC
    // bytes.
    check(reply.size() <= 253, "a reply fits an RTU frame");
    // A device ignores bytes past the fields its function needs, and a line cuts a request at
    // the length its function announces: the master meets only requests of that length.
    if (const PduLength announced = request_pdu_length(pdu); announced && *announced >= 0 &&
                                                            *announced != static_cast<int>(pdu.size())) {
      continue;
    }
    // The tool's own master must take what its own devices say.
    Bytes typed{static_cast<std::uint8_t>(device->unit)};
    typed.insert(typed.end(), pdu.begin(), pdu.end());
    const Request request = raw_request(typed);
    // An empty prediction means the master cannot tell the length ahead, and then nothing is
    // checked.
    const PduLength predicted = reply_pdu_length(reply, &request);
    check(!predicted || *predicted == static_cast<int>(reply.size()), "a reply is as long as its master predicts");
    try {
      const ParsedReply parsed = parse_reply(request, reply);
      (void)parsed.data.dump();
    } catch (const FrameError& error) {
      // The request and reply are printed before aborting, so the crash log shows the failing
      // pair.
      std::fprintf(stderr, "request %s, reply %s: %s\n", hexdump(typed).c_str(), hexdump(reply).c_str(), error.what());
      check(false, "the master accepts a device's normal reply");
    }
  }
}

namespace {

// A line for the master that hands over its script without waiting. The script is a list of
// steps; bytes of a data step are read across as many reads as ask for them.
class ScriptedTransport : public Transport {
 public:
  // The top two bits of a script byte pick the step. Data bytes are read out; one read consumes a
  // Silence; a Waiting step is taken only by discard_input; a Failure makes every later call
  // throw.
  enum class Step { Data, Silence, Waiting, Failure };
  struct Chunk {
    Step step;
    Bytes bytes;
  };

  explicit ScriptedTransport(std::deque<Chunk> script) : script_(std::move(script)) { label_ = "scripted"; }

  void open() override {}
  // The line is always open, so the master never reopens it between attempts.
  bool is_open() const override { return true; }
  void write(ByteView data) override {
    fail_if_due();
    written.emplace_back(data.begin(), data.end());
  }
  Bytes read(std::size_t n, double) override {
    fail_if_due();
    // Running out of script, or asking for nothing, reads nothing, which the master meets as a
    // timeout.
    if (script_.empty() || n == 0) return {};
    Chunk& front = script_.front();
    if (front.step != Step::Data) {
      // A Waiting step is not popped by a read, so the reads stay empty until the master discards
      // input.
      if (front.step == Step::Silence) script_.pop_front();
      return {};
    }
    const std::size_t taken = std::min(n, front.bytes.size());
    Bytes got(front.bytes.begin(), front.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    if (front.bytes.empty()) script_.pop_front();
    return got;
  }
  Bytes discard_input() override {
    fail_if_due();
    if (script_.empty() || script_.front().step != Step::Waiting) return {};
    Bytes got = std::move(script_.front().bytes);
    script_.pop_front();
    return got;
  }

  std::vector<Bytes> written;

 private:
  void fail_if_due() {
    // The failing step is never popped, so once the line fails it keeps failing.
    if (!script_.empty() && script_.front().step == Step::Failure) throw TransportError("The scripted line failed.");
  }
  std::deque<Chunk> script_;
};

Request fuzzed_request(std::uint8_t choice, int slave) {
  // The high nibble scales the quantity and the value modulo 12 picks the builder: 0x30 gives 48 %
  // 12 = 0 and q = 3, a read of 301 coils.
  const int q = choice >> 4;
  switch (choice % 12) {
    case 0: return read_request(slave, READ_COILS, 0, 1 + q * 100);
    case 1: return read_request(slave, READ_DISCRETE_INPUTS, 10, 1 + q);
    case 2: return read_request(slave, READ_HOLDING_REGISTERS, 0, 1 + q * 8);
    case 3: return read_request(slave, READ_INPUT_REGISTERS, 100, 1 + q);
    case 4: return write_coil(slave, 5, q & 1);
    case 5: return write_register(slave, 6, q * 1000);
    case 6: return write_coils(slave, 0, std::vector<std::int64_t>(static_cast<std::size_t>(1 + q), 1));
    case 7: return write_registers(slave, 0, std::vector<std::int64_t>(static_cast<std::size_t>(1 + q), 0x1234));
    case 8: return mask_write(slave, 1, 0xF0F0, 0x0F0F);
    case 9: return report_server_id(slave);
    case 10: return device_identification(slave, 1 + q % 3, 0);
    default: return echo_test(slave);
  }
}

}  // namespace

void master_receive_target(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  // The setup byte packs the options: bit 0 TCP, bit 1 echo, bits 2–3 retries, bit 4 raw send, bit
  // 5 a second transaction. For example, 0x2D is TCP, 3 retries, not raw, two transactions.
  const std::uint8_t setup = data[0];
  const bool tcp = setup & 1;
  const bool echo = setup & 2;
  const int retries = (setup >> 2) & 3;
  const bool raw = setup & 0x10;
  const int transactions = 1 + ((setup >> 5) & 1);
  // A unit the request builders take (1 to 247): slave 0 is a broadcast, which waits a tenth
  // of a second and reads nothing, and the builders refuse 248 and above.
  const int slave = 1 + data[2] % 247;
  const Request request = fuzzed_request(data[1], slave);

  std::deque<ScriptedTransport::Chunk> script;
  for (std::size_t at = 3; at < size;) {
    const std::uint8_t control = data[at++];
    // Each control byte gives a step in its top two bits and a length of up to 63 in the rest:
    // 0x43 is a Silence carrying 3 bytes, which the read ignores.
    const auto step = static_cast<ScriptedTransport::Step>(control >> 6);
    const std::size_t length = std::min<std::size_t>(control & 0x3F, size - at);
    script.push_back({step, Bytes(data + at, data + at + length)});
    at += length;
  }
  auto transport = std::make_shared<ScriptedTransport>(std::move(script));
  // The one-second timeout never costs time, since the scripted reads return at once.
  Master master(transport, MasterOptions{.framing = tcp ? "tcp" : "rtu", .timeout = 1.0, .retries = retries, .echo = echo});

  for (int t = 0; t < transactions; ++t) {
    // Stats are cumulative over the master's life, so each transaction is judged by the difference
    // from before it.
    const std::int64_t requests_before = master.stats().requests;
    const std::int64_t settled_before = master.stats().replies + master.stats().timeouts + master.stats().crc_errors +
                                        master.stats().frame_errors;
    Result result;
    if (raw) {
      // In a raw send the frame is built here, with transaction id 0x0100 for TCP.
      result = master.send_raw(tcp ? tcp_frame(request, 0x0100) : rtu_frame(request));
    } else {
      result = master.execute(request);
    }
    (void)result.as_dict().dump();
    const std::int64_t requests = master.stats().requests - requests_before;
    const std::int64_t settled = master.stats().replies + master.stats().timeouts + master.stats().crc_errors +
                                 master.stats().frame_errors - settled_before;
    // A line failure leaves the master broken, so no further transaction is tried.
    if (result.kind == "transport") {
      check(master.broken() != nullptr, "a line failure marks the master broken");
      check(requests == settled || requests == settled + 1, "only the attempt the line failed in stays unsettled");
      break;
    }
    check(requests == result.attempts && settled == requests, "every attempt is counted once as sent and once as settled");
    check(result.attempts >= 1 && result.attempts <= (raw ? 1 : 1 + retries), "attempts stay within the retries");
    check(result.ok == result.kind.empty(), "a result is ok exactly when it has no kind");
    // Only plain reads (functions up to READ_INPUT_REGISTERS) are held to returning exactly their
    // quantity.
    if (result.ok && result.values && !raw && request.quantity && request.function() <= READ_INPUT_REGISTERS) {
      check(result.values->size() == static_cast<std::size_t>(*request.quantity), "a read returns what it asked for");
    }
  }
  // Every log entry the transactions left must serialise.
  for (const LogEntry& entry : master.log().all()) (void)entry.as_json().dump();
}

void request_head_target(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The first byte sets the step size for the stepped feed, and 0 means everything in one read.
  const std::size_t step = data[0] % 17;
  const std::string sent(reinterpret_cast<const char*>(data) + 1, size - 1);
  using Progress = api::HeadReader::Progress;

  // read gets the buffer itself and may edit the head in place, so the kept head is taken from
  // whole or stepped afterwards.
  std::string whole = sent;
  api::HeadReader at_once;
  const Progress progress = at_once.read(whole);

  std::string stepped;
  api::HeadReader in_steps;
  Progress stepped_progress = Progress::Incomplete;
  // The buffer grows by step bytes until the reader stops asking for more: with step 5 and 12
  // bytes, the reader sees 5, 10, then 12 bytes.
  for (std::size_t at = 0; at < sent.size() && stepped_progress == Progress::Incomplete; at += step == 0 ? sent.size() : step) {
    stepped += sent.substr(at, step == 0 ? sent.size() : step);
    stepped_progress = in_steps.read(stepped);
  }
  check(progress == stepped_progress, "a head reads the same in one read and in steps");

  if (progress == Progress::Refused) {
    check(at_once.refusal().status == in_steps.refusal().status && at_once.refusal().error == in_steps.refusal().error,
          "a head is refused for the same reason however it arrives");
  } else if (progress == Progress::Whole) {
    const std::string head = whole.substr(0, at_once.head_size());
    check(stepped.substr(0, in_steps.head_size()) == head, "a whole head is edited the same however it arrives");
    check(at_once.body().kind == in_steps.body().kind && at_once.body().length == in_steps.body().length &&
              at_once.body().expects_continue == in_steps.body().expects_continue,
          "a body is framed the same however the head arrives");
    check(head.size() <= api::MAX_HEAD_BYTES && head.ends_with("\r\n\r\n"), "a whole head is bounded and ends in an empty line");
    std::size_t fields = 0;
    // Walks each line after the request line and stops before the final empty line; every kept
    // field must have a name right before its colon, and no Range field may stay.
    for (std::size_t line = head.find("\r\n") + 2; line + 2 < head.size(); line = head.find("\r\n", line) + 2) {
      ++fields;
      const std::string_view field(head.data() + line, head.find("\r\n", line) - line);
      const std::size_t colon = field.find(':');
      check(colon != std::string_view::npos && colon > 0 && field[colon - 1] != ' ' && field[colon - 1] != '\t',
            "every field kept has a name directly before its colon");
      std::string name(field.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      check(name != "range", "no Range field is kept");
    }
    check(fields <= api::MAX_HEADER_FIELDS, "a whole head has at most the field limit");
  } else {
    check(whole.size() <= api::MAX_HEAD_BYTES, "an unfinished head holds no more than the head limit");
  }

  // A server without routes: every request it serves is answered 404, with nothing to change.
  static auto* const server = new api::EngineServer();
  // answer serves raw request text without a socket, and the server is shared by every input.
  const std::string reply = server->answer(sent);
  if (progress == Progress::Refused) {
    check(reply.starts_with("HTTP/1.1 " + std::to_string(at_once.refusal().status) + " "), "the server sends the refusal");
  }
  std::string_view answered = reply;
  constexpr std::string_view go_ahead = "HTTP/1.1 100 Continue\r\n\r\n";
  // An interim 100 Continue is stripped first, so the final status is the one checked.
  if (answered.starts_with(go_ahead)) answered.remove_prefix(go_ahead.size());
  check(!answered.starts_with("HTTP/1.1 206") && !answered.starts_with("HTTP/1.1 416"), "no reply is a range reply");
}

namespace {

constexpr int BODY_DEPTH = 64;  // as the routes read bodies

// True when the library's parser gives up on `text` at a number beyond a double's range.
bool refused_for_a_huge_number(const std::string& text) {
  try {
    [[maybe_unused]] const Json value = Json::parse(text);
  } catch (const Json::out_of_range& error) {
    // The library reports a number it cannot hold as a double with id 406; any other parse failure
    // counts as not huge.
    return error.id == 406;
  } catch (const Json::exception&) {
  }
  return false;
}

}  // namespace

void json_body_target(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The engine's reader is compared with a reference parse that uses the library at the same depth
  // limit.
  const Json read = parse_within_depth(text, BODY_DEPTH);
  const Json reference = testing::library_parse(text, BODY_DEPTH);
  check(read.is_discarded() == reference.is_discarded(), "the reader refuses exactly what the library refuses");
  if (!read.is_discarded()) check(read == reference, "the reader reads what the library reads, in its order");

  // AsInfinity reads numbers beyond a double's range instead of refusing the text, so it may
  // accept only texts that hold such a number.
  const Json lenient = parse_within_depth(text, BODY_DEPTH, HugeNumbers::AsInfinity);
  if (!read.is_discarded()) check(lenient == read, "allowing huge numbers changes nothing without them");
  if (read.is_discarded() && !lenient.is_discarded()) {
    check(refused_for_a_huge_number(text), "a text read only with huge numbers allowed has one");
  }
  if (!lenient.is_discarded()) (void)dump_json(lenient);

  // The body goes through the same helper the routes use, with a JSON content type; any text that
  // is not an object must come out as {}.
  httplib::Request request;
  request.set_header("Content-Type", "application/json");
  request.body = text;
  const Json body = api::_body(request);
  check(body == (lenient.is_object() ? lenient : Json::object()), "a route's body is the text's object, or {}");
}

}  // namespace tolvane::fuzz
