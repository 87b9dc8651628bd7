#include "server/answer.hpp"

#include "protocol/crc.hpp"
#include "protocol/framing.hpp"

namespace tolvane {

namespace {

void report(const EventCallback& on_event, const std::string& kind, const std::string& text, ByteView data) {
  if (on_event) on_event(kind, text, data);
}

}  // namespace

Delivery answer_rtu(Bus& bus, ByteView frame, const EventCallback& on_event) {
  if (frame.size() < 4 || !crc_ok(frame)) {
    report(on_event, "error", "Ignored a request with a bad CRC", frame);
    return {};
  }
  // A request for another slave on the same line is none of our business.
  if (frame[0] != 0 && !bus.device_for(frame[0])) return {};
  report(on_event, "rx", "Request", frame);
  return bus.respond(Framing::rtu, frame, frame[0]);
}

Delivery answer_mbap(Bus& bus, ByteView request, const EventCallback& on_event) {
  const int protocol = request[2] << 8 | request[3];
  if (protocol != 0) return {};  // not Modbus TCP: dropped, no resynchronising
  // Unit 0 and 255 mean "whoever you are" to a single device behind a TCP address.
  int target = request[6];
  if (target == 0 || target == 255) {
    if (const std::optional<int> only = bus.only_unit()) target = *only;
  }
  report(on_event, "rx", "Request", request);
  return bus.respond(Framing::mbap, request, target);
}

void report_sent(const Delivery& delivery, const EventCallback& on_event) {
  if (!on_event || delivery.pieces.empty()) return;
  const std::size_t parts = delivery.pieces.size();
  if (parts == 1) {
    on_event("tx", "Reply", delivery.pieces.front().bytes);
  } else {
    on_event("tx", "Reply in " + std::to_string(parts) + " parts", delivery.all_bytes());
  }
}

bool deliver(ByteStream& stream, const Delivery& delivery, const std::atomic<bool>& stop,
             const EventCallback& on_event) {
  for (const Piece& piece : delivery.pieces) {
    // A master that went away during the wait is owed nothing; the next read ends the run.
    if (piece.wait_s > 0 && !stream.pause(piece.wait_s, stop)) return false;
    stream.write(piece.bytes);
  }
  report_sent(delivery, on_event);
  if (delivery.ending == Ending::keep) return true;
  return !stream.end(delivery.ending);
}

}  // namespace tolvane
