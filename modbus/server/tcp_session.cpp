#include "server/tcp_session.hpp"

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <chrono>

#include "protocol/framing.hpp"
#include "server/answer.hpp"
#include "server/mbap_responder.hpp"

namespace tolvane {

namespace {

// Room for many requests read ahead at once: a master that pipelines is read in one go, and a
// flood during a long delivery stops being read once this is full.
constexpr std::size_t BUFFER_SIZE = 8192;
// The longest request: the header and a PDU of MBAP_LENGTH_MAX - 1 bytes.
constexpr std::size_t LONGEST_REQUEST = MBAP_HEADER_SIZE + MBAP_LENGTH_MAX - 1;
// How long a header may wait for the first byte of its PDU before it is dropped.
constexpr std::chrono::seconds PDU_WAIT{1};
// The silence that ends an RTU frame over TCP. A TCP stream keeps no character times, and a
// gateway forwarding a serial frame may split it by a few milliseconds: 20 ms stays clear of
// both, as the serial responder's floor does.
constexpr std::chrono::milliseconds RTU_SILENCE{20};

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

TcpSession::TcpSession(std::shared_ptr<SessionHost> host, asio::ip::tcp::socket socket, std::uint64_t id)
    : host_(std::move(host)),
      id_(id),
      accepted_(monotonic_ns()),
      heard_(accepted_),
      socket_(std::move(socket)),
      delivery_timer_(socket_.get_executor()),
      framing_timer_(socket_.get_executor()),
      buffer_(BUFFER_SIZE),
      cutter_(host_->on_event) {}

template <class Step>
void TcpSession::guarded(Step step) {
  try {
    step();
  } catch (const std::exception&) {
    // No memory left, or a callback that failed: this connection ends, the others go on.
    finish(Close::drop);
  }
}

void TcpSession::start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->guarded([&] { self->read_more(); }); });
}

void TcpSession::end() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->finish(Close::in_order); });
}

void TcpSession::taken(std::size_t n) {
  begin_ += n;
  if (begin_ == end_ && !reading_) begin_ = end_ = 0;
}

void TcpSession::read_more() {
  if (reading_ || ended_ || peer_gone_) return;
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < LONGEST_REQUEST && begin_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_),
              buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) return;  // full: read again once requests are taken out
  reading_ = true;
  socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                          [self = shared_from_this()](const std::error_code& error, std::size_t got) {
                            self->guarded([&] { self->on_read(error, got); });
                          });
}

void TcpSession::on_read(const std::error_code& error, std::size_t got) {
  reading_ = false;
  if (ended_) return;
  if (error == asio::error::eof) {
    // A master that has stopped talking is taken to be gone: what it asked for before is still
    // answered where no wait comes first, and then the connection ends.
    peer_gone_ = true;
    if (!delivering_ || waiting_piece_) {
      finish(Close::drop);
    } else {
      proceed();
    }
    return;
  }
  if (error) {
    finish(Close::drop);
    return;
  }
  end_ += got;
  heard_.store(monotonic_ns(), std::memory_order_relaxed);
  proceed();
  read_more();
}

void TcpSession::proceed() {
  while (!ended_ && !delivering_) {
    std::optional<Delivery> next = host_->framing == Framing::rtu ? next_rtu(false) : next_mbap();
    if (!next) {
      if (peer_gone_) finish(Close::drop);
      return;
    }
    start_delivery(std::move(*next));
  }
}

std::optional<Delivery> TcpSession::next_mbap() {
  if (waiting() < MBAP_HEADER_SIZE) return std::nullopt;
  const std::uint8_t* header = buffer_.data() + begin_;
  const int length = header[4] << 8 | header[5];
  if (length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX) {
    if (host_->on_event) host_->on_event("error", impossible_length_text(length), ByteView(header, MBAP_HEADER_SIZE));
    finish(Close::drop);
    return std::nullopt;
  }
  const std::size_t size = MBAP_HEADER_SIZE + static_cast<std::size_t>(length) - 1;
  if (waiting() < size) {
    // A header alone is given PDU_WAIT for its PDU to begin; one that has begun is waited for
    // as long as the connection lives.
    if (waiting() == MBAP_HEADER_SIZE) {
      arm_pdu_wait();
    } else {
      disarm(framing_timer_, framing_generation_);
    }
    return std::nullopt;
  }
  disarm(framing_timer_, framing_generation_);
  const ByteView request(buffer_.data() + begin_, size);
  Delivery delivery = answer_mbap(*host_->bus, request, host_->on_event);
  taken(size);
  return delivery;
}

std::optional<Delivery> TcpSession::next_rtu(bool quiet) {
  if (waiting() > 0) {
    cutter_.add(ByteView(buffer_.data() + begin_, waiting()));
    taken(waiting());
  }
  if (std::optional<Bytes> frame = cutter_.take(quiet)) {
    disarm(framing_timer_, framing_generation_);
    return answer_rtu(*host_->bus, *frame, host_->on_event);
  }
  if (!quiet && !cutter_.empty()) arm_silence();
  return std::nullopt;
}

void TcpSession::start_delivery(Delivery delivery) {
  if (delivery.pieces.empty()) {
    if (delivery.ending == Ending::reset) finish(Close::reset);
    if (delivery.ending == Ending::close) finish(Close::in_order);
    return;
  }
  delivery_ = std::move(delivery);
  piece_ = 0;
  delivering_ = true;
  run_piece();
}

void TcpSession::run_piece() {
  if (piece_ == delivery_.pieces.size()) {
    delivered();
    return;
  }
  const double wait_s = delivery_.pieces[piece_].wait_s;
  if (wait_s <= 0) {
    write_piece();
    return;
  }
  if (peer_gone_) {
    finish(Close::drop);  // a master that went away is owed nothing more
    return;
  }
  waiting_piece_ = true;
  delivery_timer_.expires_after(seconds(wait_s));
  delivery_timer_.async_wait([self = shared_from_this(), generation = delivery_generation_](const std::error_code& error) {
    if (error || self->ended_ || generation != self->delivery_generation_) return;
    self->waiting_piece_ = false;
    self->guarded([&] { self->write_piece(); });
  });
}

void TcpSession::write_piece() {
  asio::async_write(socket_, asio::buffer(delivery_.pieces[piece_].bytes),
                    [self = shared_from_this()](const std::error_code& error, std::size_t) {
                      if (self->ended_) return;
                      if (error) {
                        self->finish(Close::drop);
                        return;
                      }
                      ++self->piece_;
                      self->guarded([&] { self->run_piece(); });
                    });
}

void TcpSession::delivered() {
  report_sent(delivery_, host_->on_event);
  const Ending ending = delivery_.ending;
  delivering_ = false;
  delivery_ = {};
  if (ending == Ending::reset) {
    finish(Close::reset);
  } else if (ending == Ending::close) {
    finish(Close::in_order);
  } else {
    proceed();
    read_more();
  }
}

void TcpSession::arm_pdu_wait() {
  if (framing_armed_) return;
  framing_armed_ = true;
  framing_timer_.expires_after(PDU_WAIT);
  framing_timer_.async_wait([self = shared_from_this(), generation = framing_generation_](const std::error_code& error) {
    if (error) return;
    self->guarded([&] { self->pdu_wait_over(generation); });
  });
}

void TcpSession::pdu_wait_over(std::uint64_t generation) {
  if (ended_ || generation != framing_generation_) return;
  framing_armed_ = false;
  ++framing_generation_;
  if (delivering_ || waiting() != MBAP_HEADER_SIZE) return;
  taken(MBAP_HEADER_SIZE);  // nothing came after the header: an empty PDU, dropped
  proceed();
  read_more();
}

void TcpSession::arm_silence() {
  // Every call starts the silence afresh: it counts from the last bytes, or from the end of
  // the delivery that kept them waiting.
  ++framing_generation_;
  framing_armed_ = true;
  framing_timer_.expires_after(RTU_SILENCE);
  framing_timer_.async_wait([self = shared_from_this(), generation = framing_generation_](const std::error_code& error) {
    if (error) return;
    self->guarded([&] { self->silence_came(generation); });
  });
}

void TcpSession::silence_came(std::uint64_t generation) {
  if (ended_ || generation != framing_generation_ || delivering_) return;
  framing_armed_ = false;
  if (std::optional<Delivery> next = next_rtu(true)) {
    // After a frame cut by silence, whatever follows waits for the next silence.
    start_delivery(std::move(*next));
    if (!delivering_ && !ended_ && !cutter_.empty()) arm_silence();
  }
  if (!delivering_) read_more();
}

void TcpSession::disarm(asio::steady_timer& timer, std::uint64_t& generation) {
  if (&timer == &framing_timer_) {
    if (!framing_armed_) return;
    framing_armed_ = false;
  }
  ++generation;
  timer.cancel();
}

void TcpSession::finish(Close how) {
  if (ended_) return;
  ended_ = true;
  ++delivery_generation_;
  ++framing_generation_;
  delivery_timer_.cancel();
  framing_timer_.cancel();
  std::error_code ignored;
  if (how == Close::reset) {
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  } else if (how == Close::in_order) {
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  }
  socket_.close(ignored);
  host_->session_ended(id_);
}

}  // namespace tolvane
