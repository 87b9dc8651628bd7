#include "server/mbap_responder.hpp"

#include <cstring>

#include "protocol/framing.hpp"

namespace tolvane {

namespace {

constexpr double HEADER_WAIT = 0.2;  // bounds how long a stop takes to be noticed
constexpr double PDU_WAIT = 1.0;
constexpr std::uint8_t GATEWAY_TARGET_FAILED = 0x0B;
// The longest request: the header and a PDU of MBAP_LENGTH_MAX - 1 bytes.
constexpr std::size_t LONGEST_REQUEST = MBAP_HEADER_SIZE + MBAP_LENGTH_MAX - 1;

}  // namespace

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
    if (got == 0 && waiting() <= had) return false;
    end_ += got;
  }
  return true;
}

void MbapResponder::serve(const std::atomic<bool>& stop) {
  while (!stop) {
    if (!need(MBAP_HEADER_SIZE, 0, HEADER_WAIT, stop)) continue;
    const std::uint8_t* header = buffer_.data() + begin_;
    const int protocol = header[2] << 8 | header[3];
    const int length = header[4] << 8 | header[5];
    const std::uint8_t unit = header[6];
    if (length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX) {
      // No request has such a length, and with the stream's framing lost nothing after it can
      // be trusted: this connection is done.
      event("error",
            "Closed the connection: a header announced " + std::to_string(length) +
                " bytes, and Modbus TCP requests have 2 to 254",
            ByteView(header, MBAP_HEADER_SIZE));
      return;
    }
    const std::size_t size = MBAP_HEADER_SIZE + static_cast<std::size_t>(length) - 1;
    if (!need(size, MBAP_HEADER_SIZE, PDU_WAIT, stop)) {
      begin_ += MBAP_HEADER_SIZE;  // nothing came after the header: an empty PDU, dropped
      continue;
    }
    // Valid until the next read into the buffer.
    const ByteView request(buffer_.data() + begin_, size);
    begin_ += size;
    if (begin_ == end_) begin_ = end_ = 0;
    if (protocol != 0) continue;  // not Modbus TCP: dropped, no resynchronising
    const ByteView pdu = request.subspan(MBAP_HEADER_SIZE);

    // Unit 0 and 255 mean "whoever you are" to a single device behind a TCP address.
    int target = unit;
    if (unit == 0 || unit == 255) {
      if (const std::optional<int> only = bus_.only_unit()) target = *only;
    }
    event("rx", "Request", request);

    std::optional<Bytes> reply = bus_.handle_pdu(target, pdu);
    if (!reply) {
      // A broadcast is owed nothing, nor a request the device chose to leave unanswered; an
      // absent unit gets the gateway's exception only from a gateway.
      if (target == 0 || bus_.device_for(target) || !bus_.gateway()) continue;
      reply = Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), GATEWAY_TARGET_FAILED};
    }
    // A master that went away during the delay is owed nothing; the next read ends the run.
    if (const double delay = bus_.reply_delay_for(target); delay > 0 && !stream_.pause(delay, stop)) continue;
    reply_.assign({request[0], request[1], 0, 0});
    put_be16(reply_, static_cast<int>(reply->size() + 1));
    reply_.push_back(unit);
    reply_.insert(reply_.end(), reply->begin(), reply->end());
    stream_.write(reply_);
    event("tx", "Reply", reply_);
  }
}

}  // namespace tolvane
