/*
 * Reads Modbus TCP requests from a blocking stream into a fixed buffer, answers each through the
 * bus and writes the reply before reading on. serve() asks need() first for a header, then for the
 * whole request its length field announces. need() moves the waiting bytes to the front whenever
 * less than LONGEST_REQUEST of room is left, so one read can always take a full request.
 */
#include "server/mbap_responder.hpp"

#include <cstring>

#include "protocol/framing.hpp"
#include "server/answer.hpp"

namespace tolvane {

namespace {

constexpr double HEADER_WAIT = 0.2;  // bounds how long a stop takes to be noticed
constexpr double PDU_WAIT = 1.0;
// The longest request: the header and a PDU of MBAP_LENGTH_MAX - 1 bytes.
constexpr std::size_t LONGEST_REQUEST = MBAP_HEADER_SIZE + MBAP_LENGTH_MAX - 1;

}  // namespace

std::string impossible_length_text(int length) {
  return "Closed the connection: a header announced " + std::to_string(length) +
         " bytes, and Modbus TCP requests have 2 to 254";
}

MbapResponder::MbapResponder(ByteStream& stream, Bus& bus, EventCallback on_event)
    : stream_(stream), bus_(bus), on_event_(std::move(on_event)) {}

void MbapResponder::event(const std::string& kind, const std::string& text, ByteView data) const {
  if (on_event_) on_event_(kind, text, data);
}

bool MbapResponder::need(std::size_t n, std::size_t had, double per_read, const std::atomic<bool>& stop) {
  while (waiting() < n) {
    if (stop) return false;
    if (buffer_.size() - end_ < LONGEST_REQUEST) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, waiting());
      end_ -= begin_;
      begin_ = 0;
    }
    const std::size_t got = stream_.read_some_into(buffer_.data() + end_, buffer_.size() - end_, per_read);
    // A read that brings nothing fails only while no more than `had` bytes wait: with had = 0, a
    // timeout on an empty buffer sends serve() back to check `stop`, but half a header keeps it
    // waiting.
    if (got == 0 && waiting() <= had) return false;
    end_ += got;
  }
  return true;
}

void MbapResponder::serve(const std::atomic<bool>& stop) {
  while (!stop) {
    if (!need(MBAP_HEADER_SIZE, 0, HEADER_WAIT, stop)) continue;
    const std::uint8_t* header = buffer_.data() + begin_;
    const int length = header[4] << 8 | header[5];
    if (length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX) {
      event("error", impossible_length_text(length), ByteView(header, MBAP_HEADER_SIZE));
      return;
    }
    // The length field counts the unit id, the header's last byte, and the PDU, so the request is
    // the header plus length - 1 bytes.
    const std::size_t size = MBAP_HEADER_SIZE + static_cast<std::size_t>(length) - 1;
    if (!need(size, MBAP_HEADER_SIZE, PDU_WAIT, stop)) {
      begin_ += MBAP_HEADER_SIZE;  // nothing came after the header: an empty PDU, dropped
      continue;
    }
    // Valid until the next read into the buffer.
    const ByteView request(buffer_.data() + begin_, size);
    begin_ += size;
    // With everything taken, both ends go back to the start, so the next need() has nothing to
    // move.
    if (begin_ == end_) begin_ = end_ = 0;
    if (!deliver(stream_, answer_mbap(bus_, request, on_event_), stop, on_event_)) return;
  }
}

}  // namespace tolvane
