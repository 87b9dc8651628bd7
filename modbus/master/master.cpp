#include "master/master.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "protocol/crc.hpp"
#include "protocol/framing.hpp"
#include "protocol/hex.hpp"
#include "protocol/reply.hpp"
#include "util/text.hpp"

namespace tolvane {

namespace {

using Seconds = std::chrono::duration<double>;

// How many stray bytes a log entry shows; the entry's text gives the full count.
constexpr std::size_t STRAY_BYTES_SHOWN = 64;

// Milliseconds as the messages show them: whole, rounded.
std::string whole_ms(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.0f", seconds * 1000.0);
  return buffer;
}

std::string plural(std::size_t n, const std::string& word) { return word + (n == 1 ? "" : "s"); }

Bytes joined(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Sets the time a transaction ended when it goes out of scope, whatever the outcome: when the
// reply's last byte came, where one came whole, else the moment of leaving.
class MarkDone {
 public:
  explicit MarkDone(std::chrono::steady_clock::time_point& last_done) : last_done_(last_done) {}
  MarkDone(const MarkDone&) = delete;
  MarkDone& operator=(const MarkDone&) = delete;
  ~MarkDone() {
    last_done_ = reply_end_ == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : reply_end_;
  }

  // The quiet time before the next frame counts from here; the look for bytes running on
  // after the reply is part of it.
  void reply_ended(std::chrono::steady_clock::time_point at) { reply_end_ = at; }

 private:
  std::chrono::steady_clock::time_point& last_done_;
  std::chrono::steady_clock::time_point reply_end_{};  // the clock's epoch while no reply came whole
};

// A request to show for a raw frame in the log and the result.
Request raw_frame_request(ByteView frame, bool tcp) {
  ByteView body = frame;
  if (tcp) {
    body = frame.size() > 6 ? frame.subspan(6) : ByteView();
  } else if (crc_ok(frame)) {
    body = frame.first(frame.size() - 2);
  }
  try {
    return raw_request(body);
  } catch (const BadInput&) {
    Request request;
    request.slave = body.empty() ? 0 : body[0];
    if (body.size() > 1) request.pdu = {body[1]};
    return request;
  }
}

}  // namespace

Master::Master(std::shared_ptr<Transport> transport, MasterOptions options)
    : transport_(std::move(transport)),
      framing_(options.framing == "tcp" ? "tcp" : "rtu"),
      log_(options.log ? options.log : std::make_shared<TrafficLog>()),
      stats_(options.stats ? options.stats : std::make_shared<Stats>()),
      timeout_(options.timeout),
      retries_(options.retries),
      gap_(options.gap),
      echo_(options.echo) {}

int Master::next_tid() {
  std::lock_guard guard(lock_);
  tid_ = (tid_ + 1) & 0xFFFF;
  return tid_;
}

Result Master::execute(const Request& request, std::optional<double> timeout, std::optional<int> retries, bool quiet) {
  const double wait = timeout.value_or(timeout_);
  const int tries = 1 + std::max(0, retries.value_or(retries_));
  std::lock_guard guard(lock_);
  Result result;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    result = _once(request, wait, quiet);
    result.attempts = attempt;
    const bool retryable = result.kind == "timeout" || result.kind == "crc" || result.kind == "frame";
    if (result.ok || !retryable) break;
    if (attempt < tries && !quiet) {
      log_->add("info", "Retrying (" + std::to_string(attempt + 1) + " of " + std::to_string(tries) + ")");
    }
  }
  return result;
}

void Master::_settle() {
  // RTU needs 3.5 characters of silence between frames; Modbus TCP only what the user asked.
  const double quiet = framing_ == "tcp" ? gap_.load() : std::max(gap_.load(), 3.5 * transport_->char_time());
  std::this_thread::sleep_until(last_done_ + std::chrono::duration_cast<Clock::duration>(Seconds(quiet)));
}

void Master::_discard_stray() {
  const Bytes stray = transport_->discard_input();
  if (stray.empty()) return;
  std::string text = "Discarded " + std::to_string(stray.size()) + " " + plural(stray.size(), "byte") +
                     " that arrived between requests";
  // A peer that floods the line must not flood the log: the count says how much, the first
  // bytes show what it looked like.
  ByteView shown = stray;
  if (stray.size() > STRAY_BYTES_SHOWN) {
    shown = shown.first(STRAY_BYTES_SHOWN);
    text += " (the first " + std::to_string(STRAY_BYTES_SHOWN) + " shown)";
  }
  log_->add("info", text, shown);
}

void Master::_swallow_echo(const Bytes& sent) {
  const double wait = std::max(0.2, 3.0 * static_cast<double>(sent.size()) * transport_->char_time());
  const Bytes heard = transport_->read(sent.size(), wait);
  if (heard != sent) log_->add("info", "Echo expected but the adapter sent back something else", heard);
}

Result Master::_once(const Request& request, double wait, bool quiet) {
  const bool tcp = framing_ == "tcp";
  Bytes frame;
  if (tcp) {
    tid_ = (tid_ + 1) & 0xFFFF;
    frame = tcp_frame(request, tid_);
  } else {
    frame = rtu_frame(request);
  }
  _settle();
  MarkDone done(last_done_);

  Result result;
  result.request = request;
  result.tx = hexdump(frame);
  const LogExtras about_slave{request.slave, std::nullopt, std::nullopt, std::nullopt};
  Bytes received;
  Clock::time_point started;
  try {
    _discard_stray();
    try {
      _reconnect_if_ended();
    } catch (const TransportError& error) {
      return transport_failure(error, std::move(result), false);
    }
    // Timed from just before the write: a thread put aside between the write and a clock read
    // after it would time a reply shorter than it can be. This way a late thread only ever makes
    // a reply look slower than it was, never faster.
    started = Clock::now();
    transport_->write(frame);
    ++stats_->requests;
    if (!quiet) log_->add("tx", request.describe(), frame, {request.slave, request.function(), std::nullopt, std::nullopt});
    if (echo_ && !tcp) _swallow_echo(frame);

    if (request.broadcast()) {
      std::this_thread::sleep_for(Seconds(std::max(0.1, gap_.load())));
      log_->add("info", "Broadcast sent - devices do not reply to slave 0");
      result.ok = true;
      result.data = Json{{"broadcast", true}};
      return result;
    }

    Received reply = tcp ? _receive_tcp(request, wait) : _receive_rtu(request, frame, wait);
    received = reply.frame;
    unanswered_reconnect_ = false;
    done.reply_ended(reply.at);
    const double ms = std::chrono::duration<double, std::milli>(reply.at - started).count();
    ParsedReply parsed = parse_reply(request, reply.pdu);
    stats_->reply(ms);
    if (!quiet) {
      log_->add("rx", summarize_reply(&request, reply.pdu), received, {request.slave, request.function(), ms, std::nullopt});
    }
    result.ok = true;
    result.ms = ms;
    result.values = std::move(parsed.values);
    result.data = std::move(parsed.data);
    result.rx = hexdump(received);
    return result;
  } catch (const TransportError& error) {
    return transport_failure(error, std::move(result));
  } catch (const ExceptionReply& error) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    stats_->reply(ms);
    ++stats_->exceptions;
    if (!quiet) log_->add("rx", error.what(), received, {request.slave, request.function(), ms, "exception"});
    result.ms = ms;
    result.code = error.code();
    result.rx = hexdump(received);
    result.kind = "exception";
    result.error = error.what();
    result.hint = error.hint();
    return result;
  } catch (const NoResponse& error) {
    ++stats_->timeouts;
    if (!quiet) log_->add("error", error.what(), {}, {request.slave, std::nullopt, std::nullopt, "timeout"});
    result.kind = "timeout";
    result.error = error.what();
    result.hint = error.hint();
    return result;
  } catch (const CrcError& error) {
    ++stats_->crc_errors;
    if (!quiet) log_->add("error", error.what(), error.frame(), {request.slave, std::nullopt, std::nullopt, "crc"});
    result.kind = "crc";
    result.error = error.what();
    result.hint = error.hint();
    result.rx = hexdump(error.frame());
    return result;
  } catch (const FrameError& error) {
    ++stats_->frame_errors;
    const Bytes& about = error.frame().empty() ? received : error.frame();
    if (!quiet) log_->add("error", error.what(), about, {request.slave, std::nullopt, std::nullopt, "frame"});
    result.kind = "frame";
    result.error = error.what();
    result.hint = error.hint();
    result.rx = hexdump(about);
    return result;
  }
}

void Master::_reconnect_if_ended() {
  if (!transport_->ended_by_peer()) return;
  if (unanswered_reconnect_) {
    throw TransportError(transport_->label() + " closed the connection again before answering anything.",
                         "The device or gateway may allow only one connection at a time, or is shutting down.");
  }
  _reconnect();
}

void Master::_reconnect() {
  transport_->reconnect();
  unanswered_reconnect_ = true;
  log_->add("info", "Reconnected - " + transport_->label());
}

Result Master::transport_failure(const TransportError& error, Result result, bool reconnect) {
  log_->add("error", error.what(), {}, {std::nullopt, std::nullopt, std::nullopt, "transport"});
  std::shared_ptr<const TransportError> broken = std::make_shared<const TransportError>(error);
  // A server that ends a connection (an idle time-out, a limit on clients, a restart) mostly
  // takes a new one at once: connecting again right away keeps the line for the next request,
  // and only a line that does not come back is broken, for the session to rebuild. A failure
  // of the reconnect itself (`reconnect` false) is not tried a second time, and neither is a
  // server that ends each new connection before it answers anything: that line is broken too.
  if (reconnect && transport_->ended_by_peer() && !unanswered_reconnect_) {
    try {
      _reconnect();
      broken.reset();
    } catch (const TransportError& again) {
      log_->add("error", again.what(), {}, {std::nullopt, std::nullopt, std::nullopt, "transport"});
      broken = std::make_shared<const TransportError>(again);
    }
  }
  if (broken) broken_.store(broken);
  result.ok = false;
  result.kind = "transport";
  result.error = error.what();
  result.hint = error.hint();
  result.tx.clear();
  result.rx.clear();
  result.ms.reset();
  return result;
}

namespace {

// Before a reply, bytes that are not part of it: most often the line settling as a device
// switches its RS-485 driver on.
constexpr const char* STRAY_HINT =
    "Bytes came before the reply - often the line settling as the device switches its RS-485 driver on. Check "
    "the bias (fail-safe) resistors and termination, or give the device more time to turn the line around.";

// Where the bytes of a reply start at a good frame from `slave` after some that are not part
// of it: the offset of that frame, or none.
std::optional<std::size_t> frame_after_stray(ByteView bytes, int slave) {
  for (std::size_t at = 1; at + 4 <= bytes.size(); ++at) {
    if (bytes[at] == slave && crc_ok(bytes.subspan(at))) return at;
  }
  return std::nullopt;
}

}  // namespace

// A reply carries nothing that ties it to its request on RTU. The quiet-time discard before
// each request throws away a late reply that came before the request went out; one that comes
// after it is read as the answer. When it cannot be that answer (another function, another
// length, another slave) it is a frame error and retried, and when the real answer runs
// straight into it the run-on refuses both; but a late reply to an identical request, alone
// on the line, looks exactly like the real one and is taken - only the time-out being long
// enough for the device avoids that, and the real answer is then thrown away as stray bytes
// before the next request.
Master::Received Master::_receive_rtu(const Request& request, const Bytes& sent, double wait) {
  const double c = transport_->char_time();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(wait));
  Bytes bytes = transport_->read(1, wait + static_cast<double>(sent.size()) * c);
  if (bytes.empty()) {
    throw NoResponse("No reply from slave " + std::to_string(request.slave) + " within " + whole_ms(wait) + " ms",
                     TIMEOUT_HINT);
  }
  // How long the next bytes of a reply under way may keep the reader waiting. On a serial line
  // a frame ends with silence: a pause longer than silence() ends it, and bytes after such a
  // pause are not part of it. silence() is 3.5 characters but at least the bursts a USB adapter
  // hands bytes on in, so shorter pauses than those bursts are taken for one frame: the master
  // cannot tell them from the adapter's own. A TCP stream (no character time) has no such
  // timing, and gateways forward a reply in pieces as the serial side delivers it: there the
  // rest is awaited until the time-out. Each wait starts from the bytes seen last, and bytes
  // already waiting are taken at once, so a reader that was put aside never refuses a frame
  // because of its own delay.
  const bool stream = c == 0;
  const auto pause_allowed = [&] {
    return stream ? std::max(Seconds(deadline - Clock::now()).count(), 0.05) : transport_->silence();
  };
  const auto take_more = [&](Bytes& into) {
    const Bytes more = transport_->read_some(pause_allowed());
    into.insert(into.end(), more.begin(), more.end());
    return !more.empty();
  };

  // Read by the predicted length; when the bytes cannot tell, wait for the line to go quiet.
  std::optional<std::size_t> total;
  for (;;) {
    const PduLength predicted = reply_pdu_length(ByteView(bytes).subspan(1), &request);
    if (!predicted) {
      const Bytes rest = transport_->read_to_silence(1.0);
      bytes.insert(bytes.end(), rest.begin(), rest.end());
      break;
    }
    if (*predicted != NEED_MORE) {
      total = 1 + static_cast<std::size_t>(*predicted) + 2;
      if (bytes.size() >= *total) break;
    }
    if (!take_more(bytes)) break;
  }

  Received received;
  Bytes reply;
  if (total && bytes.size() >= *total && crc_ok(ByteView(bytes).first(*total))) {
    received.at = Clock::now();
    reply.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*total));
    Bytes run_on(bytes.begin() + static_cast<std::ptrdiff_t>(*total), bytes.end());
    const Bytes after = _run_on();
    run_on.insert(run_on.end(), after.begin(), after.end());
    // A copy of the reply may still be coming in: it is judged whole.
    while (!run_on.empty() && run_on.size() < reply.size() && std::equal(run_on.begin(), run_on.end(), reply.begin())) {
      if (!take_more(run_on)) break;
    }
    _refuse_run_on(reply, run_on);
  } else {
    const Bytes whole = joined(bytes, transport_->read_to_silence(1.0));
    received.at = Clock::now();
    reply = whole;
    const ByteView after_echo = whole.size() > sent.size() ? ByteView(whole).subspan(sent.size()) : ByteView();
    if (!echo_ && whole.size() > sent.size() && std::equal(sent.begin(), sent.end(), whole.begin()) &&
        crc_ok(after_echo)) {
      log_->add("info",
                "The adapter echoed the request back before the reply. Turn on 'Adapter echoes what it sends' in "
                "the connection settings to skip this.",
                sent);
      reply.assign(after_echo.begin(), after_echo.end());
    } else if (whole == sent) {
      // Checked before the CRC: the echo of a request carries a good CRC of its own.
      throw NoResponse("No reply from slave " + std::to_string(request.slave) +
                           " - only the adapter's own echo came back",
                       TIMEOUT_HINT);
    } else if (whole.size() >= 4 && crc_ok(whole)) {
      // Not the predicted length, but whole: the reply's own checks say what is wrong with it.
    } else if (const auto at = frame_after_stray(whole, request.slave)) {
      throw FrameError("The reply came after " + std::to_string(*at) + " stray " + plural(*at, "byte") + ".",
                       STRAY_HINT, whole);
    } else if (whole.size() < 4 || (total && whole.size() < *total)) {
      throw FrameError("The reply was cut short: " + std::to_string(whole.size()) + " " + plural(whole.size(), "byte") + ".",
                       CRC_HINT, whole);
    } else {
      const std::size_t body = whole.size() - 2;
      const Bytes expected = with_crc(ByteView(whole).first(body));
      throw CrcError("CRC error: the reply ends " + hexdump(ByteView(whole).subspan(body)) +
                         ", the bytes before it need " + hexdump(ByteView(expected).subspan(body)),
                     CRC_HINT, whole);
    }
  }
  if (reply[0] != request.slave) {
    throw FrameError("The reply came from slave " + std::to_string(reply[0]) + ", not " + std::to_string(request.slave) +
                         ".",
                     "Two devices may share this slave ID, or another master is on the line.", reply);
  }
  received.pdu.assign(reply.begin() + 1, reply.end() - 2);
  received.frame = std::move(reply);
  return received;
}

Bytes Master::_run_on() {
  const double c = transport_->char_time();
  // A stream has no pauses to end a frame: what came in with the reply is all there is to go by.
  if (c == 0) return transport_->read(SILENCE_READ_MAX, 0);
  return transport_->read_some(3.5 * c);
}

void Master::_refuse_run_on(const Bytes& frame, const Bytes& run_on) {
  if (run_on.empty()) return;
  if (run_on == frame) {
    log_->add("info", "Discarded a second copy of the reply", run_on);
    return;
  }
  throw FrameError("The reply ran on: " + std::to_string(run_on.size()) + " more " + plural(run_on.size(), "byte") +
                       " came straight after it.",
                   "Two devices may be answering at once, or a late reply ran into this one.", joined(frame, run_on));
}

Master::Received Master::_receive_tcp(const Request& request, double wait) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(wait));
  // The rest of a reply under way may take what is left of the time-out; a part that came
  // just as it ran out gets a moment more, as TCP may hand a reply over in pieces.
  const auto rest_allowed = [&] { return std::max(Seconds(deadline - Clock::now()).count(), 0.05); };
  for (;;) {
    const double left = std::max(Seconds(deadline - Clock::now()).count(), 0.001);
    Bytes header = transport_->read(MBAP_HEADER_SIZE, left);
    if (header.empty()) {
      throw NoResponse("No reply from unit " + std::to_string(request.slave) + " within " + whole_ms(wait) + " ms",
                       "Check the unit ID - many devices only answer 1 or 255 - and that nothing else is using the "
                       "connection.");
    }
    if (header.size() < MBAP_HEADER_SIZE) {
      const Bytes more = transport_->read(MBAP_HEADER_SIZE - header.size(), rest_allowed());
      header.insert(header.end(), more.begin(), more.end());
      if (header.size() < MBAP_HEADER_SIZE) throw FrameError("The reply header was cut short.", "", header);
    }
    const int tid = be16(header, 0);
    const int protocol = be16(header, 2);
    const int length = be16(header, 4);
    const int unit = header[6];
    if (protocol != 0 || length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX) {
      // The stream has lost its frames: what follows is thrown away with this header.
      transport_->read_to_silence(0.2);
      throw FrameError("Not a Modbus TCP reply (protocol " + std::to_string(protocol) + ", length " +
                           std::to_string(length) + ").",
                       "Is this an RTU-over-TCP gateway? Pick 'RTU over TCP' instead.", header);
    }
    const Bytes pdu = transport_->read(static_cast<std::size_t>(length - 1), rest_allowed());
    Bytes frame = joined(header, pdu);
    if (pdu.size() < static_cast<std::size_t>(length - 1)) throw FrameError("The reply was cut short.", "", frame);
    const auto at = Clock::now();
    if (tid != tid_) {
      // Ids within half the range behind the current one were sent; the others never were.
      const bool sent_before = ((tid_ - tid) & 0xFFFF) < 0x8000;
      log_->add("info",
                sent_before ? "Ignored a late reply to transaction " + std::to_string(tid)
                            : "Ignored a reply to transaction " + std::to_string(tid) + ", which was never sent",
                frame);
      continue;
    }
    // Unit 255 means "whoever is there" on Modbus TCP, and a device may answer it with its own ID.
    if (unit != request.slave && request.slave != 255) {
      throw FrameError("The reply came from unit " + std::to_string(unit) + ", not " + std::to_string(request.slave) + ".",
                       "The gateway may have passed the request to another device, or the device answers with "
                       "its own unit ID whatever it is asked: try unit 255 or the ID it answers with.",
                       frame);
    }
    _refuse_run_on(frame, _run_on());
    return {std::move(frame), pdu, at};
  }
}

Result Master::send_raw(ByteView frame, std::optional<double> timeout) {
  const double wait = timeout.value_or(timeout_);
  const bool tcp = framing_ == "tcp";
  Result result;
  result.request = raw_frame_request(frame, tcp);
  std::lock_guard guard(lock_);
  _settle();
  MarkDone done(last_done_);
  try {
    _discard_stray();
    try {
      _reconnect_if_ended();
    } catch (const TransportError& error) {
      return transport_failure(error, std::move(result), false);
    }
    transport_->write(frame);
    const auto started = Clock::now();
    ++stats_->requests;
    log_->add("tx", "Raw frame", frame);
    result.tx = hexdump(frame);
    if (!tcp && echo_) _swallow_echo(Bytes(frame.begin(), frame.end()));

    const double first_wait = wait + static_cast<double>(frame.size()) * transport_->char_time();
    Bytes answer = transport_->read(1, first_wait);
    if (answer.empty()) {
      ++stats_->timeouts;
      const std::string text = "No reply within " + whole_ms(wait) + " ms";
      log_->add("error", text, {}, {std::nullopt, std::nullopt, std::nullopt, "timeout"});
      result.kind = "timeout";
      result.error = text + ".";
      result.hint = TIMEOUT_HINT;
      return result;
    }
    unanswered_reconnect_ = false;
    const Bytes rest_of_it = transport_->read_to_silence(1.0);
    answer.insert(answer.end(), rest_of_it.begin(), rest_of_it.end());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    stats_->reply(ms);
    log_->add("rx", "Reply", answer, {std::nullopt, std::nullopt, ms, std::nullopt});
    result.ok = true;
    result.ms = ms;
    result.rx = hexdump(answer);
    Json bytes = Json::array();
    for (std::uint8_t b : answer) bytes.push_back(b);
    result.data = Json{{"bytes", std::move(bytes)}};
    return result;
  } catch (const TransportError& error) {
    return transport_failure(error, std::move(result));
  }
}

}  // namespace tolvane
